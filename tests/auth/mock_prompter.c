/* A keyring prompter for tests: gcr's mock prompter on the session bus, with gnome-keyring's
 * Secret Service started to ask it (GNOME_KEYRING_TEST_PROMPTER). It runs as a process of its own
 * so that its key exchange uses a libgcrypt that nothing else in the process set up. Commands, one
 * a line on standard input: "delay MS" (the time each answer takes), "cancel" (the next prompt is
 * dismissed), "password TEXT" (the next prompt is answered), "expecting" (answers "1" while a
 * queued answer has not been used yet, else "0"). It writes "ready" once the Secret Service is on
 * the bus and "ok" after each other command, and ends the daemon when its input ends. */
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static gboolean service_up(GDBusConnection* bus) {
  for (int i = 0; i < 200; i++) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, NULL, NULL);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    if (has) return TRUE;
    g_usleep(50000);
  }
  return FALSE;
}

int main(void) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  g_setenv("GNOME_KEYRING_TEST_PROMPTER", gcr_mock_prompter_start(), TRUE);
  gchar* argv[] = {"gnome-keyring-daemon", "--foreground", "--components=secrets", NULL};
  GPid pid = 0;
  GError* err = NULL;
  if (!g_spawn_async(NULL, argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &pid, &err)) {
    fprintf(stderr, "gnome-keyring-daemon: %s\n", err->message);
    return 1;
  }
  if (!service_up(bus)) {
    fprintf(stderr, "the Secret Service did not start\n");
    kill(pid, SIGTERM);
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  puts("ready");
  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    if (strncmp(line, "delay ", 6) == 0) {
      gcr_mock_prompter_set_delay_msec((guint)atoi(line + 6));
    } else if (strcmp(line, "cancel") == 0) {
      gcr_mock_prompter_expect_password_cancel();
    } else if (strncmp(line, "password ", 9) == 0) {
      gcr_mock_prompter_expect_password_ok(line + 9, NULL);
    } else if (strcmp(line, "expecting") == 0) {
      puts(gcr_mock_prompter_is_expecting() ? "1" : "0");
      continue;
    }
    puts("ok");
  }
  kill(pid, SIGTERM);
  gcr_mock_prompter_stop();
  return 0;
}
