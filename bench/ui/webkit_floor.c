/* The floor for the page benchmarks: an empty WebKitGTK window that reports when its page first
 * renders. Prints "first_render_ms <ms since process start>" once the page has painted a frame,
 * then keeps running until killed so its resident memory can be measured. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static double process_start_ms(void) {
  /* Field 22 of /proc/self/stat: start time in clock ticks since boot. */
  FILE *f = fopen("/proc/self/stat", "r");
  if (!f) return 0;
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char *p = strrchr(buf, ')');
  unsigned long long start = 0;
  int field = 2;
  for (char *tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
    if (++field == 22) {
      start = strtoull(tok, NULL, 10);
      break;
    }
  }
  return start * 1000.0 / sysconf(_SC_CLK_TCK);
}

static double uptime_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void on_rendered(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
  (void)m;
  (void)r;
  (void)data;
  printf("first_render_ms %.0f\n", uptime_ms() - process_start_ms());
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 350, 60);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_rendered), NULL);
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><div id=root></div><script>"
                            "requestAnimationFrame(()=>requestAnimationFrame(()=>"
                            "webkit.messageHandlers.bench.postMessage('render')));"
                            "</script></body></html>",
                            "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
