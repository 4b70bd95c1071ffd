/* A WebKitGTK window for the page benchmarks: loads the address given on the command line in a
 * window of the given size, then runs each line read from standard input as the body of an async
 * JavaScript function in the page and prints one line per script, in order:
 *   ok <the function's result as JSON>      or      error <message>
 * A body may await (the page's own promises, timers, animation frames). "ready" is printed once
 * the page has loaded. The program ends at the end of its input.
 *   bench_webkit_page <url> <width> <height> [<invoke-url> <label>]
 * With an invoke address the page gets the program's own bridge: the script-message handler
 * "ostrel" with replies and the window's label, as the program's windows have, and each command
 * is passed on to the test bridge's /invoke as the window <label>; its answer (the JSON text) is
 * the reply. The web context is ephemeral (nothing stored between runs) and the view keeps
 * WebKitGTK's default settings but for the one the program's windows change: where pages would be
 * composited with software GL, they are drawn without compositing.
 * OSTREL_PAGE_EVENTS_MS=<ms> delivers a level event to the page every <ms> as the program's shell
 * delivers native events (one function body, window.__ostrelDispatchEvent(name,
 * JSON.parse(payload)), with the event's name and JSON text as its arguments; here "audio-levels"
 * {mic, speaker, elapsedSec}, levels that change on each one), for the floors of the live
 * benchmark; the input line "#stop-events" ends them (as a recording's stop does) and
 * "#event <name> <json>" delivers one event the same way; both are answered "ok null".
 * OSTREL_PAGE_ANSWER=<json text> without an invoke address gives the page the handler "ostrel"
 * all the same, answering every command with that text at once (a page's polls, natively free).
 * When the view's web process ends, the program prints "error the web process ended (<why>)"
 * and exits with status 3. */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "shell/software_gl.h"
#include "shell/web_heap.h"

typedef struct {
  WebKitWebView *view;
  GQueue pending; /* script lines not yet run */
  gboolean running;
  gboolean loaded;
  guint ticks; /* the level events' timer, 0 once stopped */
} Driver;

static void run_next(Driver *d);
static void dispatch_event(Driver *d, const char *name, const char *payload);

/* Passing commands on to the test bridge. */
typedef struct {
  SoupSession *session;
  const char *url;
  const char *label;
  const char *answer; /* without a bridge: the reply to every command */
} Bridge;

typedef struct {
  JSCContext *ctx;
  WebKitScriptMessageReply *reply;
} Pending;

static void answer(Pending *p, const char *text) {
  JSCValue *v = jsc_value_new_string(p->ctx, text);
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->ctx);
  g_free(p);
}

static void on_answer(GObject *source, GAsyncResult *res, gpointer data) {
  Pending *p = data;
  GError *err = NULL;
  GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &err);
  if (!body) {
    char *text = g_strdup_printf("{\"ok\":false,\"error\":\"bridge: %s\"}", err->message);
    answer(p, text);
    g_free(text);
    g_error_free(err);
    return;
  }
  gsize n = 0;
  const char *bytes = g_bytes_get_data(body, &n);
  char *text = g_strndup(bytes, n);
  answer(p, text);
  g_free(text);
  g_bytes_unref(body);
}

/* A command from the page, {cmd, args}: the bridge's answer becomes the reply. The page's ready
 * call is answered here (the bridge takes it on its event socket, which this window has not). */
static gboolean on_message(WebKitUserContentManager *m, JSCValue *call, WebKitScriptMessageReply *reply, gpointer data) {
  (void)m;
  Bridge *b = data;
  Pending *p = g_new0(Pending, 1);
  p->ctx = g_object_ref(jsc_value_get_context(call));
  p->reply = webkit_script_message_reply_ref(reply);
  JSCValue *cmd = jsc_value_object_get_property(call, "cmd");
  char *name = jsc_value_to_string(cmd);
  g_object_unref(cmd);
  if (g_strcmp0(name, "plugin:event|ready") == 0) {
    g_free(name);
    answer(p, "{\"ok\":true,\"value\":null}");
    return TRUE;
  }
  g_free(name);
  if (!b->url) {
    answer(p, b->answer);
    return TRUE;
  }
  char *json = jsc_value_to_json(call, 0);
  /* {"cmd":…,"args":…} with the window's label first. */
  char *body = g_strdup_printf("{\"label\":\"%s\",%s", b->label, json + 1);
  g_free(json);
  SoupMessage *msg = soup_message_new("POST", b->url);
  /* The test bridge answers only calls that carry its secret (the harness exports it). */
  const char *token = g_getenv("OSTREL_BRIDGE_TOKEN");
  if (token) soup_message_headers_append(soup_message_get_request_headers(msg), "X-Ostrel-Token", token);
  GBytes *bytes = g_bytes_new_take(body, strlen(body));
  soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
  g_bytes_unref(bytes);
  soup_session_send_and_read_async(b->session, msg, G_PRIORITY_DEFAULT, NULL, on_answer, p);
  g_object_unref(msg);
  return TRUE;
}

static void on_result(GObject *source, GAsyncResult *res, gpointer data) {
  Driver *d = data;
  GError *err = NULL;
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    /* One line per answer: a message with line breaks would break the reader's framing. */
    for (char *c = err->message; *c; c++)
      if (*c == '\n') *c = ' ';
    printf("error %s\n", err->message);
    g_error_free(err);
  } else {
    char *json = jsc_value_is_undefined(v) ? NULL : jsc_value_to_json(v, 0);
    printf("ok %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(v);
  }
  fflush(stdout);
  d->running = FALSE;
  run_next(d);
}

/* Answers a line the driver handled itself, and goes on with the next. */
static void answer_ok(Driver *d, char *body) {
  g_free(body);
  printf("ok null\n");
  fflush(stdout);
  run_next(d);
}

static void run_next(Driver *d) {
  if (d->running || !d->loaded || g_queue_is_empty(&d->pending)) return;
  char *body = g_queue_pop_head(&d->pending);
  if (strcmp(body, "#stop-events") == 0) {
    if (d->ticks) g_source_remove(d->ticks);
    d->ticks = 0;
    answer_ok(d, body);
    return;
  }
  if (strncmp(body, "#event ", 7) == 0) {
    char *name = body + 7, *payload = strchr(name, ' ');
    if (payload) {
      *payload++ = '\0';
      dispatch_event(d, name, payload);
    }
    answer_ok(d, body);
    return;
  }
  d->running = TRUE;
  webkit_web_view_call_async_javascript_function(d->view, body, -1, NULL, NULL, NULL, NULL, on_result, d);
  g_free(body);
}

static gboolean on_input(GIOChannel *ch, GIOCondition cond, gpointer data) {
  Driver *d = data;
  (void)cond;
  char *line = NULL;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, &len, NULL, NULL);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line) {
    g_strchomp(line);
    if (*line) g_queue_push_tail(&d->pending, line);
    else g_free(line);
  }
  run_next(d);
  return G_SOURCE_CONTINUE;
}

/* One event, as the shell delivers it: the same body each time, the event as its arguments. */
static void dispatch_event(Driver *d, const char *name, const char *payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload));
  /* WebKit only borrows the arguments: sunk here and given back after the call. */
  GVariant *arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      d->view, "window.__ostrelDispatchEvent && window.__ostrelDispatchEvent(name, JSON.parse(payload))", -1,
      arguments, NULL, NULL, NULL, NULL, NULL);
  g_variant_unref(arguments);
}

/* One level event, as the shell delivers "audio-levels". */
static gboolean on_level_tick(gpointer data) {
  Driver *d = data;
  static unsigned n;
  n++;
  char payload[128];
  g_snprintf(payload, sizeof payload, "{\"mic\":%.6f,\"speaker\":%.6f,\"elapsedSec\":%u}",
             0.02 + 0.015 * ((n * 7) % 11) / 10.0, 0.01 + 0.02 * ((n * 3) % 7) / 6.0, n / 10);
  dispatch_event(d, "audio-levels", payload);
  return G_SOURCE_CONTINUE;
}

/* A web process that ends takes the page with it: say so and end, so that whoever drives the
 * window sees the end instead of waiting for answers that cannot come. */
static void on_web_process_terminated(WebKitWebView *view, WebKitWebProcessTerminationReason reason, gpointer data) {
  (void)view;
  (void)data;
  printf("error the web process ended (%s)\n", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                                                     : "terminated");
  fflush(stdout);
  exit(3);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent ev, gpointer data) {
  Driver *d = data;
  (void)view;
  if (ev != WEBKIT_LOAD_FINISHED || d->loaded) return;
  d->loaded = TRUE;
  printf("ready\n");
  fflush(stdout);
  run_next(d);
}

int main(int argc, char **argv) {
  ostrel_limit_web_garbage();
  gtk_init(&argc, &argv);
  if (argc != 4 && argc != 6) {
    fprintf(stderr, "usage: %s <url> <width> <height> [<invoke-url> <label>]\n", argv[0]);
    return 2;
  }
  int width = atoi(argv[2]), height = atoi(argv[3]);
  Driver d = {0};
  g_queue_init(&d.pending);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  WebKitWebContext *ctx = webkit_web_context_new_ephemeral();
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  Bridge bridge = {0};
  bridge.answer = getenv("OSTREL_PAGE_ANSWER");
  if (argc == 6 || bridge.answer) {
    bridge.label = argc == 6 ? argv[5] : "main";
    if (argc == 6) {
      bridge.session = soup_session_new();
      bridge.url = argv[4];
    }
    char *boot = g_strdup_printf("window.__OSTREL_LABEL__ = \"%s\";", bridge.label);
    WebKitUserScript *us = webkit_user_script_new(boot, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    g_free(boot);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ostrel", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), &bridge);
  }
  d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, NULL));
  g_object_unref(ctx);
  g_object_unref(ucm);
  /* OSTREL_PAGE_FEATURES: WebKit features to switch, "+Name" on and "-Name" off, comma-separated. */
  const char *features = getenv("OSTREL_PAGE_FEATURES");
  if (features && *features) {
    WebKitSettings *settings = webkit_web_view_get_settings(d.view);
    WebKitFeatureList *all = webkit_settings_get_all_features();
    char **wanted = g_strsplit(features, ",", -1);
    for (char **w = wanted; *w; w++) {
      gboolean found = FALSE;
      for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
        WebKitFeature *f = webkit_feature_list_get(all, i);
        if ((**w == '+' || **w == '-') && g_strcmp0(webkit_feature_get_identifier(f), *w + 1) == 0) {
          webkit_settings_set_feature_enabled(settings, f, **w == '+');
          found = TRUE;
        }
      }
      if (!found) fprintf(stderr, "no WebKit feature %s\n", *w);
    }
    g_strfreev(wanted);
    webkit_feature_list_unref(all);
  }
  /* As the program's windows: no compositing where it would be done with software GL, unless
   * OSTREL_PAGE_COMPOSITING=1 asks for WebKitGTK's default. */
  const char *compositing = getenv("OSTREL_PAGE_COMPOSITING");
  if (!(compositing && strcmp(compositing, "1") == 0) && ostrel_software_gl(getenv("LIBGL_ALWAYS_SOFTWARE"), "/dev/dri"))
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(d.view), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(d.view));
  g_signal_connect(d.view, "load-changed", G_CALLBACK(on_load_changed), &d);
  g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(d.view, argv[1]);
  gtk_widget_show_all(win);
  const char *events = getenv("OSTREL_PAGE_EVENTS_MS");
  if (events && atoi(events) > 0) d.ticks = g_timeout_add(atoi(events), on_level_tick, &d);
  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, &d);
  gtk_main();
  g_io_channel_unref(in);
  if (bridge.session) g_object_unref(bridge.session);
  return 0;
}
