// The shell on a real X server (Xvfb) with real WebKit views showing the fallback page.
#include "auth/oauth/auth_state.h"
#include "core/paths.h"
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "shell/gtk_shell.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/proc_status.h"
#include "support/test_app.h"
#include "window/window.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>

#include "shell/call_and_pump.h"
#include "shell/pump_until.h"
#include "shell/web_eval.h"
#include "shell/web_heap.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using core::json;

namespace {

using testsupport::pump_until;

// A window's geometry as the X server has it: size, and position on the root window.
struct XGeom {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool operator==(const XGeom&) const = default;
};
std::ostream& operator<<(std::ostream& o, const XGeom& g) {
  return o << g.width << "x" << g.height << "+" << g.x << "+" << g.y << (g.viewable ? "" : " (not viewable)");
}
Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
Window xid_of(GtkWidget* w) { return GDK_WINDOW_XID(gtk_widget_get_window(w)); }
XGeom x_geometry(GtkWidget* w) {
  XWindowAttributes a;
  XGetWindowAttributes(xdisplay(), xid_of(w), &a);
  Window child;
  XGeom g;
  XTranslateCoordinates(xdisplay(), xid_of(w), DefaultRootWindow(xdisplay()), 0, 0, &g.x, &g.y, &child);
  g.width = a.width;
  g.height = a.height;
  g.viewable = a.map_state == IsViewable;
  return g;
}
// The atom names of a window property (such as _NET_WM_STATE), or its text for a string property.
std::vector<std::string> x_atoms(GtkWidget* w, const char* property) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  XGetWindowProperty(xdisplay(), xid_of(w), XInternAtom(xdisplay(), property, False), 0, 1024, False, AnyPropertyType,
                     &type, &format, &n, &after, &data);
  if (data && format == 32 && type == XA_ATOM) {
    for (unsigned long i = 0; i < n; ++i) {
      char* name = XGetAtomName(xdisplay(), reinterpret_cast<Atom*>(data)[i]);
      out.emplace_back(name);
      XFree(name);
    }
  } else if (data && format == 8) {
    out.emplace_back(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return out;
}

// Moves the real pointer onto the middle of `g` (through a pixel beside it, so that the view sees a
// motion even when the pointer was there already), or off every window to the screen's corner.
void rest_pointer_on(const XGeom& g) {
  XWarpPointer(xdisplay(), None, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, g.x + g.width / 2 - 1, g.y + g.height / 2);
  XWarpPointer(xdisplay(), None, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, g.x + g.width / 2, g.y + g.height / 2);
  XSync(xdisplay(), False);
}
void move_pointer_away() {
  XWarpPointer(xdisplay(), None, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, 0, 1079);
  XSync(xdisplay(), False);
}

// The text of the tooltip GTK shows now, "" when none is shown.
std::string shown_tooltip() {
  std::string text;
  GList* tops = gtk_window_list_toplevels();
  for (GList* i = tops; i; i = i->next) {
    GtkWidget* w = GTK_WIDGET(i->data);
    if (!gtk_widget_get_visible(w) || std::strcmp(G_OBJECT_TYPE_NAME(w), "GtkTooltipWindow") != 0) continue;
    std::function<void(GtkWidget*)> find = [&](GtkWidget* c) {
      if (GTK_IS_LABEL(c) && gtk_widget_get_visible(c)) text = gtk_label_get_text(GTK_LABEL(c));
      if (GTK_IS_CONTAINER(c))
        gtk_container_forall(GTK_CONTAINER(c), +[](GtkWidget* k, gpointer f) {
          (*static_cast<std::function<void(GtkWidget*)>*>(f))(k);
        }, &find);
    };
    find(w);
  }
  g_list_free(tops);
  return text;
}

class IdleMachine : public state::SessionMachine {
 public:
  runtime::Awaitable<void> handle(state::SessionEvent) override { co_return; }
  state::SessionState state() const override { return state::SessionState::Idle; }
};

// One application with the GTK shell for the whole test program, as in the real program.
struct Env {
  testsupport::TempDir dir;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2);
  std::shared_ptr<shell::GtkShell> gtk;
  core::AppHandle app;
  std::shared_ptr<dispatch::Dispatcher> d;
  std::filesystem::path app_data;

  explicit Env(std::filesystem::path data_home = {}) {
    auto home = data_home.empty() ? dir.path() : data_home;
    app_data = home / "appdata";
    shell::ShellOptions o;
    o.page = shell::PageBundle::from_dir(OSTREL_TEST_PAGE_DIR);
    o.single_instance = false;
    gtk = std::make_shared<shell::GtkShell>(o);
    auto data = app_data;
    app = core::App::create({rt, gtk, [data] { return data; }});
    d = std::make_shared<dispatch::Dispatcher>(app);
    ostrel::register_commands(*d);
    app->manage(d);
    app->manage<window::WindowSystem>(gtk);
    gtk->attach(app, d);
  }

  // Evaluates a JavaScript expression in a window's page and returns its JSON value.
  json js(const std::string& label, const std::string& expr) { return testsupport::eval_js(gtk->web_view(label), expr); }
  // Waits until a page expression is truthy.
  bool wait_js(const std::string& label, const std::string& expr, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (js(label, "!!(" + expr + ")") == json(true)) return true;
      pump_until([] { return false; }, 50ms);
    }
    return false;
  }
  dispatch::Reply call(const std::string& name, json args = json::object(), const std::string& label = "main") {
    return testsupport::call_and_pump(*d, name, std::move(args), label);
  }
};

Env* env = nullptr;

struct ShellTest : ::testing::Test {
  Env& e = *env;
};

TEST_F(ShellTest, StartupCreatesMainWithItsFlagsRunsSetupAndBuildsTheTray) {
  // Menu-bar mode stored as on: the setup hides "main" before the first command.
  core::paths::write_file_atomic(e.app_data / "settings.json", R"({"menu_bar_mode": true})");
  testsupport::LogCapture tray_log("tray");
  testsupport::LogCapture shell_log("shell");
  e.gtk->build(window::main_window_spec());
  ostrel::setup(e.app, [](const core::AppHandle&) { return std::make_unique<IdleMachine>(); },
                ostrel::shell_setup_hooks(e.gtk, [&] { e.gtk->build_tray(); }));

  ASSERT_TRUE(e.gtk->exists("main"));
  GtkWindow* w = GTK_WINDOW(e.gtk->gtk_window("main"));
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_FALSE(gtk_window_get_resizable(w));
  // No tray host runs here: the bar stays in the window list, the keyboard's only way back to it.
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(w));
  EXPECT_EQ(e.gtk->level("main"), window::Level::Floating);
  EXPECT_TRUE(e.gtk->sticky("main"));
  EXPECT_EQ(e.gtk->outer_position("main").x, (1920 - 350) / 2);
  EXPECT_EQ(e.gtk->outer_position("main").y, 60);
  EXPECT_FALSE(e.gtk->is_visible("main"));
  EXPECT_TRUE(tray_log.contains("[Tray] Menu bar mode enabled, hiding main window on startup"));

  // No StatusNotifierWatcher runs on the test's session bus: the log says the icon cannot be seen.
  EXPECT_TRUE(shell_log.contains("[Tray] No system tray host is running"));
  EXPECT_FALSE(shell_log.contains("created successfully"));
  // The icon the indicator shows has light and dark parts, so it reads on light and dark panels.
  const char* rt = g_get_user_runtime_dir();
  auto icon = std::filesystem::path(rt && *rt ? rt : g_get_tmp_dir()) /
              ("ostrel-recorder-" + std::to_string(getuid())) / "icons" / "ostrel-tray.png";
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_TRUE(pix) << icon;
  int light = 0, dark = 0;
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < gdk_pixbuf_get_height(pix); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pix); ++x) {
      const guchar* q = px + y * gdk_pixbuf_get_rowstride(pix) + x * gdk_pixbuf_get_n_channels(pix);
      if (gdk_pixbuf_get_has_alpha(pix) && q[3] < 250) continue;
      const double lum = (0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2]) / 255;
      light += lum > 0.8;
      dark += lum < 0.2;
    }
  g_object_unref(pix);
  EXPECT_GT(light, 200);
  EXPECT_GT(dark, 200);

  EXPECT_TRUE(e.app->try_state<state::StateMutex>());
  EXPECT_TRUE(e.app->try_state<auth::oauth::AuthSlot>());
  ASSERT_TRUE(e.gtk->tray_menu());
  GList* items = gtk_container_get_children(GTK_CONTAINER(e.gtk->tray_menu()));
  EXPECT_EQ(g_list_length(items), 10u);

  // The tray's first entry shows the hidden bar and announces it; its text names what the next
  // click does, however the bar was shown or hidden.
  auto* first = GTK_MENU_ITEM(items->data);
  EXPECT_STREQ(gtk_menu_item_get_label(first), "Show Recorder");
  gtk_menu_item_activate(first);
  EXPECT_TRUE(e.gtk->is_visible("main"));
  EXPECT_STREQ(gtk_menu_item_get_label(first), "Hide Ostrel");
  EXPECT_TRUE(e.call("hide_main_window").ok);
  EXPECT_STREQ(gtk_menu_item_get_label(first), "Show Recorder");
  EXPECT_TRUE(e.call("show_main_window").ok);
  EXPECT_STREQ(gtk_menu_item_get_label(first), "Hide Ostrel");
  g_list_free(items);

  // Without a database, commands that need none still answer.
  EXPECT_EQ(e.call("test_command").value, "Test successful!");
  EXPECT_EQ(e.call("get_menu_bar_mode").value, true);
  EXPECT_EQ(e.call("is_main_window_visible").value, true);
}

TEST_F(ShellTest, APageInEveryLabelCallsACommandAndReceivesEvents) {
  const std::vector<std::string> labels = {"main", "dashboard", "notes", "recordings", "transcript", "setup"};
  for (auto& l : labels) {
    if (l == "main") continue;
    ASSERT_TRUE(e.call("open_" + l + "_window").ok) << l;
  }
  // Each window is named on the X server, so task bars do not show "Unnamed Window".
  for (auto& l : labels) {
    const auto want = l == "main" ? window::main_window_spec().title : window::secondary_window_spec(l).title;
    EXPECT_EQ(x_atoms(e.gtk->gtk_window(l), "_NET_WM_NAME"), std::vector<std::string>{want}) << l;
  }
  for (auto& l : labels) {
    ASSERT_TRUE(e.wait_js(l, "window.__result")) << l;
    EXPECT_EQ(e.js(l, "window.__result"), "Test successful!") << l;
    EXPECT_EQ(e.js(l, "document.getElementById('label').textContent"), l);
  }
  e.app->emit("shell-test-event", {{"n", 1}, {"text", "</script>\u2028"}});
  for (auto& l : labels) {
    ASSERT_TRUE(e.wait_js(l, "window.__events.some(x => x.name === 'shell-test-event')")) << l;
    EXPECT_EQ(e.js(l, "window.__events.find(x => x.name === 'shell-test-event').payload"),
              (json{{"n", 1}, {"text", "</script>\u2028"}}));
  }
  // A page emits to every window through the event plug-in.
  e.js("notes", "(window.ostrel.invoke('plugin:event|emit', {event: 'from-notes', payload: 7}), 1)");
  ASSERT_TRUE(e.wait_js("dashboard", "window.__events.some(x => x.name === 'from-notes' && x.payload === 7)"));
  // Plug-in permissions are checked per label.
  e.js("notes", "window.ostrel.invoke('plugin:process|exit', {}).catch(x => window.__refused = x.message)");
  ASSERT_TRUE(e.wait_js("notes", "window.__refused"));
  EXPECT_EQ(e.js("notes", "window.__refused"), "plugin:process|exit not allowed on window \"notes\"");
  e.js("main", "window.ostrel.invoke('plugin:app|version', {}).then(v => window.__version = v)");
  ASSERT_TRUE(e.wait_js("main", "window.__version"));
  EXPECT_EQ(e.js("main", "window.__version"), "0.1.38");
}

TEST_F(ShellTest, TheBarWindowTakesEverySizeOnTheXServer) {
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  GtkWidget* w = e.gtk->gtk_window("main");
  auto settles_at = [&](XGeom want) {
    pump_until([&] { return x_geometry(w) == want; }, 3s);
    return x_geometry(w);
  };
  window::setup_main_window(*e.gtk);
  const XGeom bar{(1920 - 350) / 2, 60, 350, 60, true};
  EXPECT_EQ(settles_at(bar), bar);
  struct Case {
    const char* cmd;
    json args;
    XGeom want;
  };
  for (const auto& c : std::vector<Case>{
           // Collapsing and hovering keep the bar's centre.
           {"set_window_width", {{"width", 60}}, {bar.x + 145, 60, 60, 60, true}},
           {"set_window_width", {{"width", 100}}, {bar.x + 125, 60, 100, 60, true}},
           {"set_notch_mode", {{"enabled", true}}, {(1920 - 300) / 2, 0, 300, 38, true}},
           {"set_notch_expanded", {{"expanded", true}}, {(1920 - 640) / 2, 0, 640, 190, true}},
           {"set_notch_expanded", {{"expanded", false}}, {(1920 - 300) / 2, 0, 300, 38, true}},
           {"set_notch_mode", {{"enabled", false}}, bar},
       }) {
    ASSERT_TRUE(e.call(c.cmd, c.args).ok) << c.cmd << " " << c.args;
    EXPECT_EQ(settles_at(c.want), c.want) << c.cmd << " " << c.args;
  }
}

// The bar stays on every workspace across hide and show, as the X window's _NET_WM_DESKTOP
// (0xFFFFFFFF: all desktops) shows. A window manager removes the desktop and the state of a
// withdrawn window; none runs under Xvfb, so the test removes them itself while the bar is hidden.
TEST_F(ShellTest, TheBarStaysOnAllWorkspacesAcrossHideAndShow) {
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  GtkWidget* w = e.gtk->gtk_window("main");
  auto desktop = [&]() -> std::optional<unsigned long> {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(xdisplay(), xid_of(w), XInternAtom(xdisplay(), "_NET_WM_DESKTOP", False), 0, 1, False,
                       XA_CARDINAL, &type, &format, &n, &after, &data);
    std::optional<unsigned long> v;
    // Xlib hands 32-bit items over as longs, sign-extended.
    if (data && format == 32 && n == 1) v = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
    if (data) XFree(data);
    return v;
  };
  const std::optional<unsigned long> all = 0xFFFFFFFFul;
  // Leaving notch mode (the setup wizard and the settings do so) keeps the bar on every workspace.
  ASSERT_TRUE(e.call("set_notch_mode", {{"enabled", true}}).ok);
  ASSERT_TRUE(e.call("set_notch_mode", {{"enabled", false}}).ok);
  EXPECT_TRUE(pump_until([&] { return desktop() == all; }, 3s));
  for (int round = 0; round < 2; ++round) {
    e.gtk->hide("main");
    pump_until([&] { return !x_geometry(w).viewable; }, 3s);
    XDeleteProperty(xdisplay(), xid_of(w), XInternAtom(xdisplay(), "_NET_WM_DESKTOP", False));
    XDeleteProperty(xdisplay(), xid_of(w), XInternAtom(xdisplay(), "_NET_WM_STATE", False));
    XSync(xdisplay(), False);
    pump_until([] { return false; }, 300ms);  // GDK reads the property changes
    e.gtk->show("main");
    EXPECT_TRUE(pump_until([&] { return x_geometry(w).viewable && desktop() == all; }, 3s)) << "round " << round;
    EXPECT_EQ(desktop(), all);
    auto state = x_atoms(w, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_STICKY"), state.end());
  }
}

TEST_F(ShellTest, AlertsAndConfirmationsOfTheBarOpenADialogWindowOfTheirOwn) {
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  ASSERT_TRUE(e.wait_js("main", "window.__result"));
  auto dialog = []() -> GtkWidget* {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
  };
  struct Case {
    std::string script;
    std::string text;
    int response;
    json result;
  };
  for (const auto& c : std::vector<Case>{
           {"alert('Failed to start recording: no microphone'), true", "Failed to start recording: no microphone",
            GTK_RESPONSE_OK, true},
           {"confirm('Discard this recording?')", "Discard this recording?", GTK_RESPONSE_CANCEL, false},
           {"confirm('Discard this recording?')", "Discard this recording?", GTK_RESPONSE_OK, true},
       }) {
    e.js("main", "(window.__answer = undefined, setTimeout(() => window.__answer = (" + c.script + "), 0), 1)");
    ASSERT_TRUE(pump_until([&] { return dialog() != nullptr; }, 10s)) << c.text;
    GtkWidget* d = dialog();
    gchar* text = nullptr;
    g_object_get(d, "text", &text, nullptr);
    EXPECT_EQ(std::string(text ? text : ""), c.text);
    g_free(text);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(e.gtk->gtk_window("main")));
    // A top-level window of its own on the X server, taller than the 60 px bar.
    pump_until([&] { return x_geometry(d).viewable; }, 3s);
    const auto g = x_geometry(d);
    EXPECT_TRUE(g.viewable);
    EXPECT_NE(xid_of(d), xid_of(e.gtk->gtk_window("main")));
    EXPECT_GT(g.height, 60);
    gtk_dialog_response(GTK_DIALOG(d), c.response);
    ASSERT_TRUE(e.wait_js("main", "window.__answer !== undefined", 5s)) << c.text;
    EXPECT_EQ(e.js("main", "window.__answer"), c.result) << c.text;
  }
}

TEST_F(ShellTest, AClosedWindowLeavesNoContentManagerBehind) {
  if (e.gtk->exists("transcript")) e.gtk->destroy("transcript");
  pump_until([&] { return !e.gtk->exists("transcript"); });
  ASSERT_TRUE(e.call("open_transcript_window").ok);
  ASSERT_TRUE(e.wait_js("transcript", "window.__result"));
  gpointer ucm = webkit_web_view_get_user_content_manager(e.gtk->web_view("transcript"));
  g_object_add_weak_pointer(G_OBJECT(ucm), &ucm);
  e.gtk->destroy("transcript");
  EXPECT_TRUE(pump_until([&] { return ucm == nullptr; }, 5s));
  if (ucm) g_object_remove_weak_pointer(G_OBJECT(ucm), &ucm);
}

// A local HTTP server that answers every request with one page.
struct HttpPage {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  explicit HttpPage(std::string body) {
    t = std::thread([this, body] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io);
        acc.accept(s, ec);
        if (ec || stop) return;
        ++requests;
        char buf[4096];
        s.read_some(boost::asio::buffer(buf), ec);
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        boost::asio::write(s, boost::asio::buffer(resp), ec);
      }
    });
  }
  ~HttpPage() {
    // A blocking accept does not wake on close: connect once to let the thread see `stop`.
    stop = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io);
    s.connect(acc.local_endpoint(), ec);
    t.join();
  }
  int port() const { return acc.local_endpoint().port(); }
};

TEST_F(ShellTest, AppWindowsStayOnTheirOriginAndOnlyItsFramesReachTheBridge) {
  HttpPage page("<html><body>foreign</body></html>");
  const std::string foreign = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  // A window asked to show another origin never loads it.
  auto spec = window::secondary_window_spec("recordings");
  spec.url = foreign;
  if (e.gtk->exists("recordings")) e.gtk->destroy("recordings");
  pump_until([&] { return !e.gtk->exists("recordings"); });
  e.gtk->build(spec);
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(page.requests.load(), 0);
  const char* uri = webkit_web_view_get_uri(e.gtk->web_view("recordings"));
  EXPECT_FALSE(uri && std::string(uri).rfind("http", 0) == 0) << uri;
  e.gtk->destroy("recordings");

  // The page's own navigations to another origin or to a dropped file are refused.
  ASSERT_TRUE(e.call("open_notes_window").ok);
  ASSERT_TRUE(e.wait_js("notes", "window.__result"));
  e.js("notes", "(window.__stay = 'same document', 1)");
  for (const std::string& to : {foreign, std::string("file:///etc/hostname")}) {
    e.js("notes", "(location.href = " + json(to).dump() + ", 1)");
    pump_until([] { return false; }, 700ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(e.gtk->web_view("notes"))).rfind("app://localhost/", 0), 0u) << to;
    EXPECT_EQ(e.js("notes", "window.__stay"), "same document") << to;
  }
  EXPECT_EQ(page.requests.load(), 0);

  // A frame whose document is not the page's own origin gets no answer, though the window is.
  e.js("notes", R"((() => {
    const f = document.createElement('iframe');
    document.body.appendChild(f);
    f.contentWindow.webkit.messageHandlers.ostrel.postMessage({cmd: 'test_command', args: {}})
      .then(t => window.__frame = JSON.parse(t)).catch(x => window.__frame = {error: String(x)});
    return 1; })())");
  ASSERT_TRUE(e.wait_js("notes", "window.__frame"));
  EXPECT_EQ(e.js("notes", "window.__frame"),
            (json{{"ok", false}, {"error", "Commands are only available to the application's own page"}}));
  // Nor does the web process extension give such a frame its way of calling.
  EXPECT_EQ(e.js("notes", "typeof document.querySelector('iframe').contentWindow.__ostrelCall"), "undefined");
  // The top frame still calls commands.
  e.js("notes", "(window.ostrel.invoke('test_command', {}).then(v => window.__again = v), 1)");
  ASSERT_TRUE(e.wait_js("notes", "window.__again"));
  EXPECT_EQ(e.js("notes", "window.__again"), "Test successful!");

  // The sign-in window has no bridge at all, even on the application's own page.
  auto auth = window::secondary_window_spec("notes");
  auth.label = "auth";
  e.gtk->build(auth);
  ASSERT_TRUE(e.wait_js("auth", "document.readyState === 'complete'"));
  EXPECT_EQ(e.js("auth", "!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel)"),
            false);
  EXPECT_EQ(e.js("auth", "typeof window.__ostrelCall"), "undefined");
  // Nor does it learn the media server's secret, or read recordings through the asset protocol.
  EXPECT_EQ(e.js("auth", "typeof window.__OSTREL_MEDIA_BASE__"), "undefined");
  auto rec = e.app_data / "recordings" / "recording_auth";
  std::filesystem::create_directories(rec);
  { std::ofstream(rec / "mixed_audio.wav") << "RIFF"; }
  e.js("auth", "(window.__s = null, fetch('asset://localhost' + " + json((rec / "mixed_audio.wav").string()).dump() +
                   ").then(r => window.__s = r.status).catch(() => window.__s = -1), 1)");
  ASSERT_TRUE(e.wait_js("auth", "window.__s !== null"));
  EXPECT_NE(e.js("auth", "window.__s"), 200);
  e.gtk->destroy("auth");
}

// The page's calls go through the web process extension as user messages: each is answered exactly
// as the script-message handler answers it.
TEST_F(ShellTest, ACallThroughTheWebProcessExtensionIsAnsweredAsThroughTheMessageHandler) {
  ASSERT_TRUE(e.call("open_notes_window").ok);
  ASSERT_TRUE(e.wait_js("notes", "window.__result"));
  ASSERT_EQ(e.js("notes", "typeof window.__ostrelCall"), "function");
  const std::vector<std::string> calls = {
      "{cmd: 'test_command', args: {}}",
      "{cmd: 'test_command'}",
      "{cmd: 'no_such_command', args: {}}",
      "{cmd: 'get_recording', args: {recordingId: '../up'}}",
      "{cmd: 'plugin:process|exit', args: {}}",
      "{cmd: 'plugin:app|version', args: {}}",
      "{cmd: 'test_command', args: {a: undefined, b: [1, 'two', null]}}",
      "{cmd: 7}",
      "5",
      "undefined",
      // Arguments as deep as allowed, and one level deeper.
      "{cmd: 'test_command', args: JSON.parse('{\"a\":'.repeat(255) + '1' + '}'.repeat(255))}",
      "{cmd: 'test_command', args: JSON.parse('{\"a\":'.repeat(257) + '1' + '}'.repeat(257))}",
  };
  std::string list;
  for (const auto& c : calls) list += (list.empty() ? "" : ", ") + c;
  e.js("notes", "(window.__both = null, (async () => { const calls = [" + list + R"js(];
    const native = Promise.all(calls.map((c) => window.__ostrelCall(c)));
    const handler = Promise.all(calls.map((c) => window.webkit.messageHandlers.ostrel.postMessage(c)));
    window.__both = { native: await native, handler: await handler };
  })().catch((x) => (window.__both = { failed: String(x) })), 1))js");
  ASSERT_TRUE(e.wait_js("notes", "window.__both"));
  const json both = e.js("notes", "window.__both");
  ASSERT_FALSE(both.contains("failed")) << both;
  ASSERT_EQ(both["native"].size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(both["native"][i], both["handler"][i]) << calls[i];
  EXPECT_EQ(json::parse(both["native"][0].get<std::string>()), (json{{"ok", true}, {"value", "Test successful!"}}));
  EXPECT_EQ(json::parse(both["native"][8].get<std::string>()), (json{{"ok", false}, {"error", "Malformed command call"}}));
  EXPECT_EQ(json::parse(both["native"][11].get<std::string>())["error"],
            "Malformed command call: JSON nested deeper than 258 levels");
}

TEST_F(ShellTest, ClosingMainAndDashboardHidesThemAndOtherWindowsGo) {
  for (const char* c : {"open_dashboard_window", "open_notes_window"}) ASSERT_TRUE(e.call(c).ok);
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  ASSERT_TRUE(e.wait_js("dashboard", "window.__result"));
  e.js("dashboard", "(window.__kept = 'still here')");
  for (const char* l : {"main", "dashboard", "notes"}) {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(e.gtk->gtk_window(l))));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  pump_until([&] { return !e.gtk->exists("notes"); });
  EXPECT_FALSE(e.gtk->exists("notes"));
  EXPECT_FALSE(e.gtk->is_visible("main"));
  EXPECT_FALSE(e.gtk->is_visible("dashboard"));
  // Open-or-focus shows the same dashboard with its page state.
  ASSERT_TRUE(e.call("open_dashboard_window").ok);
  EXPECT_TRUE(e.gtk->is_visible("dashboard"));
  EXPECT_EQ(e.js("dashboard", "window.__kept"), "still here");
  ASSERT_TRUE(e.call("open_dashboard_window").ok);
  int dashboards = 0;
  for (auto& l : e.gtk->labels()) dashboards += l == "dashboard";
  EXPECT_EQ(dashboards, 1);
  e.gtk->show("main");
}

// Whether a menu of the toolkit is on the screen (a web view's own context menu is one).
bool toolkit_menu_shown() {
  bool shown = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* i = tops; i; i = i->next) {
    GtkWidget* w = GTK_WIDGET(i->data);
    if (!gtk_widget_get_visible(w) || !GTK_IS_BIN(w)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    shown |= child && (GTK_IS_MENU(child) || GTK_IS_POPOVER(child));
  }
  g_list_free(tops);
  return shown;
}

TEST_F(ShellTest, TheMenuKeyReachesThePageAndTheWebViewsOwnMenuNeverShows) {
  for (const char* c : {"open_dashboard_window", "open_notes_window", "open_transcript_window"}) ASSERT_TRUE(e.call(c).ok);
  if (!e.gtk->exists("main")) e.gtk->build(window::main_window_spec());
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  for (const std::string l : {"main", "dashboard", "notes", "transcript"}) {
    ASSERT_TRUE(e.wait_js(l, "window.__result")) << l;
    e.js(l, "(document.addEventListener('contextmenu', () => window.__menus = (window.__menus || 0) + 1), 1)");
    // Asked after the shell's own handler: only runs when that one lets WebKit show its menu.
    bool asked = false;
    auto* web = e.gtk->web_view(l);
    const gulong id = g_signal_connect(web, "context-menu",
                                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                                      gpointer p) -> gboolean {
                                         *static_cast<bool*>(p) = true;
                                         return FALSE;
                                       }),
                                       &asked);
    // The toolkit's menu key (Shift+F10, the Menu key) on the web view.
    gboolean handled = FALSE;
    g_signal_emit_by_name(web, "popup-menu", &handled);
    EXPECT_TRUE(e.wait_js(l, "window.__menus >= 1")) << l << ": the page saw no contextmenu event";
    pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(asked) << l;
    EXPECT_FALSE(toolkit_menu_shown()) << l;
    g_signal_handler_disconnect(web, id);
  }
}

// The WebKitWebProcess children of this program.
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state != 'Z') out.insert(std::stoi(name));
  }
  return out;
}

// The web processes that are not in `before`, once there is exactly one (at most 5 s).
std::set<pid_t> new_web_processes(const std::set<pid_t>& before) {
  std::set<pid_t> mine;
  pump_until(
      [&] {
        mine.clear();
        for (pid_t p : web_processes())
          if (!before.count(p)) mine.insert(p);
        return mine.size() == 1;
      },
      5s);
  return mine;
}

TEST_F(ShellTest, AWindowWhoseWebProcessDiesReloadsItsPageAndOneThatKeepsDyingSaysSo) {
  if (e.gtk->exists("recordings")) e.gtk->destroy("recordings");
  pump_until([&] { return !e.gtk->exists("recordings"); });
  testsupport::LogCapture logs("shell");
  // The window's own web process: the one that appears with it.
  auto before = web_processes();
  ASSERT_TRUE(e.call("open_recordings_window").ok);
  ASSERT_TRUE(e.wait_js("recordings", "window.__result"));
  auto kill_its_process = [&] {
    const auto mine = new_web_processes(before);
    ASSERT_EQ(mine.size(), 1u) << "the window's web process was not found";
    ::kill(*mine.begin(), SIGKILL);
    before = web_processes();
    before.erase(*mine.begin());
  };
  for (int crash = 1; crash <= 2; ++crash) {
    e.js("recordings", "(window.__before_crash = 1)");
    kill_its_process();
    // A fresh page: the old one's state is gone and its command ran again.
    EXPECT_TRUE(e.wait_js("recordings", "window.__result && !window.__before_crash", 30s)) << "crash " << crash;
  }
  EXPECT_TRUE(logs.contains("error [Window] The web process of 'recordings' crashed: reloading its page"));
  // A third end within two minutes: a message in place of the page, not a blank window.
  kill_its_process();
  EXPECT_TRUE(e.wait_js("recordings", "document.body.textContent.includes('This window stopped working')", 30s));
  EXPECT_TRUE(logs.contains("(3 times in 2 minutes): showing a message instead of its page"));
  // Opened again, the window tries its page once more.
  e.gtk->hide("recordings");
  ASSERT_TRUE(e.call("open_recordings_window").ok);
  EXPECT_TRUE(e.wait_js("recordings", "window.__result && document.getElementById('label').textContent === 'recordings'", 30s));
  e.gtk->destroy("recordings");
}

// Opens the "recordings" window anew, in a web process of its own: that process's id, "" when it
// cannot be told from the others.
std::string open_recordings_in_a_process_of_its_own(Env& e) {
  if (e.gtk->exists("recordings")) e.gtk->destroy("recordings");
  pump_until([&] { return !e.gtk->exists("recordings"); });
  const auto before = web_processes();
  if (!e.call("open_recordings_window").ok || !e.wait_js("recordings", "window.__result")) return "";
  const auto mine = new_web_processes(before);
  return mine.size() == 1 ? std::to_string(*mine.begin()) : "";
}

// A live recording sends a page thousands of events, each with its own payload (every transcript
// line, every level reading): the page's process must not keep something for each one.
// A long answer (a notes file of tens of megabytes) reaches the page whole, and the program holds
// at most three times the file at its peak on the way (the file, its answer, one copy: handed to
// WebKit as the reply's string, it cost five times the file). The page fetches it once by the
// key the reply gives; a short one comes in the reply itself.
TEST_F(ShellTest, ALongFileReachesThePageWholeAndCostsAtMostThreeTimesItsSize) {
  ASSERT_TRUE(e.call("open_notes_window").ok);
  ASSERT_TRUE(e.wait_js("notes", "window.__result"));
  const std::string line = "- Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \"quoted\" \\ and\ta tab\n";
  const struct {
    const char* id;
    std::size_t lines;
  } files[] = {{"r_long", 32'000'000 / line.size()}, {"r_short", 1}};
  for (const auto& f : files) {
    const auto folder = e.app_data / "recordings" / f.id;
    std::filesystem::create_directories(folder);
    {
      std::ofstream out(folder / "notes.md", std::ios::binary);
      for (std::size_t i = 0; i < f.lines; ++i) out << line;
    }
    const double file_kib = double(line.size() * f.lines) / 1024;
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = testsupport::proc_status_kib("VmRSS", "self");
    e.js("notes", std::string("(window.__notes = undefined, window.ostrel.invoke('load_recording_notes_file', "
                              "{recordingId: '") + f.id + "'}).then(t => window.__notes = t === " +
                              json(line).dump() + ".repeat(" + std::to_string(f.lines) + ") ? 'same' : "
                              "'differs: ' + t.length, x => window.__notes = 'failed: ' + x.message), 1)");
    ASSERT_TRUE(e.wait_js("notes", "window.__notes !== undefined", 60s)) << f.id;
    const long peak = testsupport::proc_status_kib("VmHWM", "self") - before;
    EXPECT_EQ(e.js("notes", "window.__notes"), "same") << f.id;
    if (f.lines > 1) {
      EXPECT_LT(double(peak), 3 * file_kib) << "the program's peak grew by " << peak << " KiB";
    }
  }
}

TEST_F(ShellTest, ThousandsOfEventsLeaveThePagesMemoryWhereItWas) {
  const std::string web = open_recordings_in_a_process_of_its_own(e);
  ASSERT_FALSE(web.empty()) << "the window's web process was not found";
  // The test page keeps every event; only the last is kept here, so the page's own data stays small.
  e.js("recordings", "(window.__events.length = 0, 1)");
  // As a recording sends them: a hundred at a time at most before the page has run them. (All at
  // once, a busy page's process held thousands of them waiting at a time, memory its allocator
  // kept afterwards.)
  auto deliver = [&](int from, int to) {
    for (int batch = from; batch < to; batch += 100) {
      const int end = std::min(to, batch + 100);
      for (int i = batch; i < end; ++i)
        e.app->emit("shell-test-line", {{"n", i}, {"text", "line " + std::to_string(i) + " of the meeting: the figures"}});
      const std::string last = std::to_string(end - 1);
      EXPECT_TRUE(e.wait_js("recordings", "window.__events.some(x => x.payload.n === " + last + ")", 60s));
      e.js("recordings", "(window.__events.length = 0, 1)");
    }
  };
  deliver(0, 200);  // what the first events bring once (the code that handles them)
  pump_until([] { return false; }, 1s);
  const long start = testsupport::proc_status_kib("RssAnon", web);
  deliver(200, 7400);  // twelve minutes of level readings, ten a second
  ASSERT_GE(start, 0);
  // A script per event kept about 3 KiB for each (20-22 MiB for these, growing with every event);
  // one script with the event as its argument stays within what the page's heap holds between
  // collections (3-10 MiB, whatever the number of events). Garbage goes at the page's next
  // collection, which its timer brings about 10 s after the last events at the latest; what is
  // kept for each event never goes.
  const long limit = 14 * 1024;
  long grown = 0;
  pump_until(
      [&] {
        grown = testsupport::proc_status_kib("RssAnon", web) - start;
        return grown < limit;
      },
      15s);
  EXPECT_LT(grown, limit) << "the page's process grew by " << grown << " KiB over 7,200 events";
  e.gtk->destroy("recordings");
}

// The same events seen from this side: delivering an event to a page must leave nothing behind in
// the program's heap once the page has run it.
TEST_F(ShellTest, DeliveredEventsLeaveNothingInTheProgramsHeap) {
  ASSERT_FALSE(open_recordings_in_a_process_of_its_own(e).empty());
  // Only this window gets them: the others earlier tests left open go (later tests open them anew).
  for (const auto& label : e.gtk->labels())
    if (label != "recordings") e.gtk->destroy(label);
  pump_until([&] { return e.gtk->labels().size() == 1; });
  auto deliver = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      e.app->emit("shell-test-line",
                  {{"n", i}, {"text", "line " + std::to_string(i) + " of the meeting: the figures"}});
      // As a recording sends them: a few at a time, each batch run before the next.
      if (i % 50 == 49) pump_until([] { return false; }, 5ms);
    }
    const std::string last = std::to_string(to - 1);
    EXPECT_TRUE(e.wait_js("recordings", "window.__events.some(x => x.payload.n === " + last + ")", 60s));
    e.js("recordings", "(window.__events.length = 0, 1)");
    pump_until([] { return false; }, 1s);
  };
  deliver(0, 500);
  const size_t start = mallinfo2().uordblks;
  deliver(500, 10500);
  const long grown = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(start);
  // Each event's arguments left live cost about 240 bytes a window (2.4 MB for these in one).
  EXPECT_LT(grown, 400 * 1024) << "the program's heap grew by " << grown << " bytes over 10,000 events";
  e.gtk->destroy("recordings");
}

// A page makes garbage all through a recording (every event it is sent) and keeps all of it until
// a collection, and a window that goes quiet (the recording stopped) may see none for as long as
// it stays open: the garbage its process may hold is capped at a few MiB.
TEST_F(ShellTest, APageHoldsOnlyAFewMiBOfGarbage) {
  const std::string web = open_recordings_in_a_process_of_its_own(e);
  ASSERT_FALSE(web.empty()) << "the window's web process was not found";
  pump_until([] { return false; }, 1s);
  const long start = testsupport::proc_status_kib("RssAnon", web);
  ASSERT_GE(start, 0);
  // About 24 MiB of short-lived objects in one go, one of every 4,000 kept.
  e.js("recordings", R"((() => {
    const kept = [];
    for (let j = 0; j < 50; j++) {
      const made = [];
      for (let i = 0; i < 4000; i++) made.push({ n: i, text: "line " + i + " of the meeting: the figures" });
      kept.push(made[j]);
    }
    window.__kept = kept;
    return 1;
  })())");
  const long held = testsupport::proc_status_kib("RssAnon", web) - start;
  // With WebKit's own limit (a heap of 32 MiB before a collection) it held 25 MiB; capped, 14 MiB.
  EXPECT_LT(held, 20 * 1024) << "the page's process holds " << held << " KiB more than before";
  e.gtk->destroy("recordings");
}

// Voluntary context switches of each unnamed thread of `pid` (named as the process), but its main one.
std::map<pid_t, long> unnamed_thread_wakes(const std::string& pid) {
  std::map<pid_t, long> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    const auto tid = t.path().filename().string();
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm") >> std::ws, comm);
    if (tid == pid || comm != "WebKitWebProces") continue;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[std::stoi(tid)] = std::stol(line.substr(24));
  }
  return out;
}

// A page that calls the native side every second (the status read) keeps WebKit's allocator busy
// giving memory back; its scavenger thread must not wake ten times a second for it.
TEST_F(ShellTest, APagePollingTheNativeSideLeavesTheAllocatorsScavengerAtEaseInItsProcess) {
  const std::string web = open_recordings_in_a_process_of_its_own(e);
  ASSERT_FALSE(web.empty()) << "the window's web process was not found";
  e.js("recordings", R"js((window.__reads = 0, window.__poll = setInterval(() => {
    window.ostrel.invoke('get_recording_status', {}).then(() => window.__reads++, () => window.__reads++);
    const garbage = []; for (let i = 0; i < 2000; i++) garbage.push({ i, text: 'x' + i }); }, 250), 1))js");
  pump_until([] { return false; }, 2s);
  const auto before = unnamed_thread_wakes(web);
  const auto t0 = std::chrono::steady_clock::now();
  pump_until([] { return false; }, 6s);
  const auto after = unnamed_thread_wakes(web);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(e.js("recordings", "window.__reads").get<int>(), 10);
  // At WebKit's own pace (every 100 ms) its thread woke 9-10 times a second; at the program's, once.
  double busiest = 0;
  for (const auto& [tid, woke] : after)
    if (before.count(tid)) busiest = std::max(busiest, static_cast<double>(woke - before.at(tid)) / seconds);
  EXPECT_LT(busiest, 4.0) << "an unnamed thread of the page's process woke " << busiest << " times a second";
  e.js("recordings", "(clearInterval(window.__poll), 1)");
  e.gtk->destroy("recordings");
}

TEST_F(ShellTest, TheDashboardHasOneTitleBarThePagesWithTheWindowButtonsOverIt) {
  ASSERT_TRUE(e.call("open_dashboard_window").ok);
  ASSERT_TRUE(e.wait_js("dashboard", "window.__result"));
  GtkWidget* w = e.gtk->gtk_window("dashboard");
  // No title bar of the toolkit is shown, and none of a window manager is asked for.
  GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(w));
  ASSERT_TRUE(bar);
  EXPECT_FALSE(gtk_widget_get_visible(bar));
  EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(w)));
  // The page starts at the window's top left, and its viewport is the window's size.
  GtkWidget* web = GTK_WIDGET(e.gtk->web_view("dashboard"));
  int wx = -1, wy = -1;
  ASSERT_TRUE(gtk_widget_translate_coordinates(web, w, 0, 0, &wx, &wy));
  EXPECT_EQ(wx, 0);
  EXPECT_EQ(wy, 0);
  EXPECT_EQ(e.js("dashboard", "[window.innerWidth, window.innerHeight]"), (json{900, 650}));
  // Close, minimise and maximise float over the page's bar, 14 px from the left and 20 from the top.
  GtkWidget* buttons = nullptr;
  for (GtkWidget* p = gtk_widget_get_parent(web); p && !buttons; p = gtk_widget_get_parent(p))
    if (GTK_IS_OVERLAY(p)) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(p));
      for (GList* k = kids; k; k = k->next)
        if (GTK_IS_BOX(k->data)) buttons = GTK_WIDGET(k->data);
      g_list_free(kids);
    }
  ASSERT_TRUE(buttons);
  std::map<std::string, GtkWidget*> named;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(buttons));
  for (GList* k = kids; k; k = k->next) named[gtk_widget_get_name(GTK_WIDGET(k->data))] = GTK_WIDGET(k->data);
  g_list_free(kids);
  ASSERT_EQ(named.size(), 3u);
  int bx = -1, by = -1;
  ASSERT_TRUE(gtk_widget_translate_coordinates(named["close"], web, 0, 0, &bx, &by));
  EXPECT_EQ(bx, 14);
  EXPECT_EQ(by, 20);
  // The close button goes through the window-event handler: the dashboard hides, its page stays.
  e.js("dashboard", "(window.__kept = 'yes')");
  testsupport::LogCapture logs("window");
  gtk_button_clicked(GTK_BUTTON(named["close"]));
  EXPECT_TRUE(pump_until([&] { return !e.gtk->is_visible("dashboard"); }, 3s));
  EXPECT_TRUE(logs.contains("[Window] Close requested for 'dashboard', hiding instead"));
  ASSERT_TRUE(e.call("open_dashboard_window").ok);
  EXPECT_EQ(e.js("dashboard", "window.__kept"), "yes");
}

TEST_F(ShellTest, AudioInTheRecordingsFolderIsServedWithRangesAndNothingElse) {
  auto rec = e.app_data / "recordings" / "recording_1";
  std::filesystem::create_directories(rec);
  { std::ofstream(rec / "mixed_audio.wav", std::ios::binary) << std::string(1000, 'A') << std::string(1000, 'B'); }
  { std::ofstream(e.app_data / "settings.json.secret") << "token"; }
  ASSERT_TRUE(e.call("open_dashboard_window").ok);
  ASSERT_TRUE(e.wait_js("dashboard", "window.__result"));
  auto fetch = [&](const std::string& path, const std::string& range) {
    e.js("dashboard", "(window.__f = null, fetch('asset://localhost' + " + json(path).dump() + ", {headers: " +
                          (range.empty() ? "{}" : "{Range: " + json(range).dump() + "}") +
                          "}).then(async r => window.__f = {status: r.status, body: await r.text(), range: "
                          "r.headers.get('Content-Range')}).catch(x => window.__f = {status: 0, body: String(x)}))");
    e.wait_js("dashboard", "window.__f");
    return e.js("dashboard", "window.__f");
  };
  auto ok = fetch((rec / "mixed_audio.wav").string(), "bytes=998-1001");
  EXPECT_EQ(ok["status"], 206);
  EXPECT_EQ(ok["body"], "AABB");
  EXPECT_EQ(ok["range"], "bytes 998-1001/2000");
  EXPECT_EQ(fetch((rec / "mixed_audio.wav").string(), "")["status"], 200);
  EXPECT_EQ(fetch((e.app_data / "settings.json.secret").string(), "")["status"], 403);
  EXPECT_EQ(fetch((rec / ".." / ".." / "settings.json.secret").string(), "")["status"], 403);
  // Outside the folder a missing file answers as an existing one.
  EXPECT_EQ(fetch((e.app_data / "no-such-file").string(), "")["status"], 403);
  EXPECT_EQ(fetch((rec / "missing.wav").string(), "")["status"], 404);

  // A large file: the range's bytes and the whole file arrive intact, streamed.
  const auto big = rec / "big.wav";
  constexpr std::uint64_t kBig = 40u << 20;
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t mib = 0; mib < kBig >> 20; ++mib) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>('a' + (mib + i / 4096) % 26);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto expected = [](std::uint64_t pos) { return pos % 4096 ? 0 : 'a' + ((pos >> 20) + (pos % (1 << 20)) / 4096) % 26; };
  auto sample = [&](const std::string& range) {
    e.js("dashboard", "(window.__f = null, fetch('asset://localhost' + " + json(big.string()).dump() + ", {headers: " +
                          (range.empty() ? "{}" : "{Range: " + json(range).dump() + "}") +
                          "}).then(async r => { const b = new Uint8Array(await r.arrayBuffer()); const at = [];"
                          " for (let i = 0; i < b.length; i += 4096) at.push(b[i]);"
                          " window.__f = {status: r.status, size: b.length, at, range: r.headers.get('Content-Range'),"
                          " length: r.headers.get('Content-Length')}; }).catch(x => window.__f = {status: 0}))");
    e.wait_js("dashboard", "window.__f", 60s);
    return e.js("dashboard", "window.__f");
  };
  const std::uint64_t from = (20u << 20) + 4096 * 3;
  auto part = sample("bytes=" + std::to_string(from) + "-");
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["size"], 8u << 20);
  EXPECT_EQ(part["length"], std::to_string(8u << 20));
  EXPECT_EQ(part["range"], "bytes " + std::to_string(from) + "-" + std::to_string(from + (8u << 20) - 1) + "/" +
                               std::to_string(kBig));
  bool same = part["at"].size() == (8u << 20) / 4096;
  for (std::size_t i = 0; same && i < part["at"].size(); ++i) same = part["at"][i] == expected(from + i * 4096);
  EXPECT_TRUE(same);
  auto whole = sample("");
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["size"], kBig);
  same = whole["at"].size() == kBig / 4096;
  for (std::size_t i = 0; same && i < whole["at"].size(); ++i) same = whole["at"][i] == expected(i * 4096);
  EXPECT_TRUE(same);
}

// A 16-bit mono PCM WAV file of a 440 Hz tone.
std::string wav_tone(int rate, double seconds) {
  const auto samples = static_cast<std::uint32_t>(rate * seconds);
  std::string out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  out += "RIFF";
  put(36 + samples * 2, 4);
  out += "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(static_cast<std::uint32_t>(rate), 4);
  put(static_cast<std::uint32_t>(rate) * 2, 4), put(2, 2), put(16, 2);
  out += "data";
  put(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i)
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))), 2);
  return out;
}

// One HTTP/1.1 exchange over a real socket: the status, the headers (names in lower case) and the body.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
RawAnswer raw_http(int port, const std::string& method, const std::string& target, const std::string& range = "") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string all;
  boost::system::error_code ec;
  char buf[65536];
  for (std::size_t n; (n = s.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) all.append(buf, n);
  RawAnswer a;
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(all.substr(0, end));
  std::string line;
  std::getline(head, line);
  a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  a.body = all.substr(end + 4);
  return a;
}

// Percent-encodes each segment of a path, as the page does.
std::string encode_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.!~*'()", c))
      out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(ShellTest, ARealWavPlaysFromTheMediaServerWhichServesOnlyTheRecordingsToItsSecret) {
  auto rec = e.app_data / "recordings" / "recording_media";
  std::filesystem::create_directories(rec);
  const auto wav_path = rec / "mixed audio 100%.wav";
  const std::string wav = wav_tone(16000, 2.0);
  { std::ofstream(wav_path, std::ios::binary) << wav; }
  { std::ofstream(e.app_data / "settings.json.secret") << "token"; }
  ASSERT_TRUE(e.call("open_dashboard_window").ok);
  ASSERT_TRUE(e.wait_js("dashboard", "window.__result"));
  const auto base = e.js("dashboard", "window.__OSTREL_MEDIA_BASE__");
  ASSERT_TRUE(base.is_string()) << base;
  std::smatch m;
  const std::string b = base.get<std::string>();
  ASSERT_TRUE(std::regex_match(b, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/([0-9a-f]{32})"))) << b;
  const int port = std::stoi(m[1]);
  const std::string secret = m[2];

  // The page plays the file through an audio element, under the page's content-security policy.
  e.js("dashboard", "(() => { const a = window.__a = new Audio(window.__OSTREL_MEDIA_BASE__ + " +
                        json(wav_path.string()).dump() + ".split('/').map(encodeURIComponent).join('/'));"
                        " window.__err = null; a.onerror = () => window.__err = 'media error ' + (a.error && a.error.code);"
                        " a.play().catch(x => window.__err = String(x)); return 1; })()");
  ASSERT_TRUE(e.wait_js("dashboard", "window.__err || window.__a.currentTime > 0.3"));
  EXPECT_EQ(e.js("dashboard", "window.__err"), nullptr);
  EXPECT_NEAR(e.js("dashboard", "window.__a.duration").get<double>(), 2.0, 0.05);
  const double t1 = e.js("dashboard", "window.__a.currentTime").get<double>();
  pump_until([] { return false; }, 400ms);
  EXPECT_GT(e.js("dashboard", "window.__a.currentTime").get<double>(), t1);
  e.js("dashboard", "(window.__a.pause(), 1)");

  // The policy lets media come from the media server only, not from another loopback port.
  {
    HttpPage other(wav);
    e.js("dashboard", "(() => { const a = new Audio('http://127.0.0.1:" + std::to_string(other.port()) +
                          "/x.wav'); window.__other = null; a.onerror = () => window.__other = 'refused';"
                          " a.onloadedmetadata = () => window.__other = 'loaded'; a.load(); return 1; })()");
    ASSERT_TRUE(e.wait_js("dashboard", "window.__other"));
    EXPECT_EQ(e.js("dashboard", "window.__other"), "refused");
    EXPECT_EQ(other.requests.load(), 0);
  }

  // Over a socket, as another process would ask: the secret and the scope decide, as for asset://.
  const std::string file = "/" + secret + encode_path(wav_path.string());
  auto part = raw_http(port, "GET", file, "bytes=40-47");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], "bytes 40-47/" + std::to_string(wav.size()));
  EXPECT_EQ(part.body, wav.substr(40, 8));
  auto head = raw_http(port, "HEAD", file);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(wav.size()));
  EXPECT_EQ(head.headers["accept-ranges"], "bytes");
  EXPECT_EQ(head.body, "");
  std::string wrong = secret;
  wrong[7] = wrong[7] == '0' ? '1' : '0';
  const std::string outside = encode_path((e.app_data / "settings.json.secret").string());
  struct Case {
    std::string method, target, range;
    int status;
  } cases[] = {
      {"GET", "/" + wrong + encode_path(wav_path.string()), "", 403},
      {"GET", encode_path(wav_path.string()), "", 403},
      {"GET", "/" + secret.substr(0, 31) + encode_path(wav_path.string()), "", 403},
      {"GET", "/" + secret + outside, "", 403},
      {"GET", "/" + secret + encode_path(rec.string()) + "/../../settings.json.secret", "", 403},
      {"GET", "/" + secret + encode_path(rec.string()) + "/%2e%2e/%2e%2e/settings.json.secret", "", 403},
      {"GET", "/" + secret + encode_path((e.app_data / "no-such-file").string()), "", 403},
      {"GET", "/" + secret + encode_path((rec / "missing.wav").string()), "", 404},
      {"GET", file, "bytes=999999-", 416},
      {"POST", file, "", 405},
  };
  for (const auto& c : cases) {
    auto a = raw_http(port, c.method, c.target, c.range);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body.find("token"), std::string::npos);
  }

  // A file of many chunks arrives whole, with its length announced.
  const auto big = rec / "big.wav";
  std::string pattern;
  for (int i = 0; i < (1 << 20) + 7; ++i) pattern += static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  { std::ofstream(big, std::ios::binary) << pattern; }
  auto whole = raw_http(port, "GET", "/" + secret + encode_path(big.string()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], std::to_string(pattern.size()));
  EXPECT_TRUE(whole.body == pattern) << whole.body.size();
}

TEST_F(ShellTest, LocalStorageIsSharedByWindowsAndSurvivesARestart) {
  for (const char* c : {"open_dashboard_window", "open_notes_window"}) ASSERT_TRUE(e.call(c).ok);
  ASSERT_TRUE(e.wait_js("notes", "window.__result"));
  e.js("dashboard", "(localStorage.setItem('ostrel-test', 'shared-' + 42), 1)");
  EXPECT_TRUE(e.wait_js("notes", "localStorage.getItem('ostrel-test') === 'shared-42'", 5s));

  // A new process on a new data folder writes, ends, and a third one reads the value back.
  testsupport::TempDir home;
  auto child = [&](const char* mode) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("OSTREL_TEST_CHILD", mode, 1);
      setenv("OSTREL_TEST_CHILD_HOME", home.path().c_str(), 1);
      execl("/proc/self/exe", "shell_gtk_tests", "--gtest_filter=Child.LocalStorage", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(child("write"), 0);
  EXPECT_EQ(child("read"), 0);
}

// A button that becomes another under a still pointer (the bar's start button becoming its stop
// button when the recording starts) shows the new button's tooltip, as GTK shows it on the screen.
TEST_F(ShellTest, TheTooltipUnderAStillPointerFollowsThePage) {
  if (!e.gtk->exists("main")) e.gtk->build(window::main_window_spec());
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  ASSERT_TRUE(e.wait_js("main", "window.__result"));
  e.js("main", R"js((() => {
    const put = (title) => {
      document.getElementById('hover-test')?.remove();
      const b = document.createElement('button');
      b.id = 'hover-test';
      b.title = title;
      b.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:9';
      document.body.append(b);
    };
    put('Start Recording');
    window.ostrel.listen('hover-test-state', (p) => put(p.title));
    return 1;
  })())js");
  GtkWidget* w = e.gtk->gtk_window("main");
  pump_until([] { return false; }, 300ms);
  const XGeom g = x_geometry(w);
  ASSERT_TRUE(g.viewable);
  rest_pointer_on(g);
  ASSERT_TRUE(pump_until([] { return shown_tooltip() == "Start Recording"; }, 15s)) << shown_tooltip();
  // The recording starts: the page gets its event and draws the stop button; the pointer stays.
  e.app->emit("hover-test-state", {{"title", "Stop recording"}});
  EXPECT_TRUE(pump_until([] { return shown_tooltip() == "Stop recording"; }, 10s)) << shown_tooltip();
  move_pointer_away();
  e.js("main", "(document.getElementById('hover-test').remove(), 1)");
}

// The level readings, ten a second, and the status reads, once a second, leave the element under a
// still pointer alone: no motion event follows them (each made WebKit hit-test the page again), while any other event
// still refreshes what the pointer is over.
TEST_F(ShellTest, LevelEventsAndStatusReadsDoNotMakeThePageFindThePointerAgain) {
  if (!e.gtk->exists("main")) e.gtk->build(window::main_window_spec());
  if (!e.gtk->is_visible("main")) e.gtk->show("main");
  ASSERT_TRUE(e.wait_js("main", "window.__result"));
  e.js("main", R"js((() => {
    window.__moves = 0;
    window.__levels = 0;
    document.addEventListener('mousemove', () => window.__moves++);
    window.ostrel.listen('audio-levels', () => window.__levels++);
    return 1;
  })())js");
  const XGeom g = x_geometry(e.gtk->gtk_window("main"));
  ASSERT_TRUE(g.viewable);
  rest_pointer_on(g);
  ASSERT_TRUE(e.wait_js("main", "window.__moves > 0", 10s));
  pump_until([] { return false; }, 500ms);
  const int before = e.js("main", "window.__moves").get<int>();

  for (int i = 0; i < 20; i++) {
    e.app->emit("audio-levels", {{"mic", 0.01 * i}, {"speaker", 0.02}});
    pump_until([] { return false; }, 50ms);
  }
  ASSERT_TRUE(e.wait_js("main", "window.__levels === 20", 10s));
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(e.js("main", "window.__moves").get<int>(), before);
  // Nor do the answers of the status read that every window makes once a second.
  e.js("main", R"js((window.__reads = 0, (async () => { for (let i = 0; i < 5; i++) {
    await window.ostrel.invoke('get_recording_status', {}).catch((e) => (window.__readError = String(e))); window.__reads++;
    await new Promise((r) => setTimeout(r, 200)); } })(), 1))js");
  ASSERT_TRUE(e.wait_js("main", "window.__reads === 5", 10s)) << e.js("main", "window.__readError || window.__reads");
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(e.js("main", "window.__moves").get<int>(), before);

  // Another event is followed by one, so the count above would have seen them.
  e.app->emit("hover-test-state", {{"title", "Stop recording"}});
  EXPECT_TRUE(e.wait_js("main", "window.__moves > " + std::to_string(before), 10s));
  move_pointer_away();
}

// Runs only inside the child processes of the local storage test.
TEST(Child, LocalStorage) {
  const char* mode = std::getenv("OSTREL_TEST_CHILD");
  if (!mode) GTEST_SKIP() << "runs as a child process";
}

}  // namespace

int main(int argc, char** argv) {
  ostrel_limit_web_garbage();  // as the program does first
  ::testing::InitGoogleTest(&argc, argv);
  gtk_init(&argc, &argv);
  core::init_logging();
  if (const char* mode = std::getenv("OSTREL_TEST_CHILD")) {
    Env child(std::getenv("OSTREL_TEST_CHILD_HOME"));
    child.gtk->build(window::secondary_window_spec("dashboard"));
    if (!child.wait_js("dashboard", "window.__result")) return 3;
    if (std::string(mode) == "write") {
      child.js("dashboard", "(localStorage.setItem('ostrel-restart', 'kept'), 1)");
      pump_until([] { return false; }, 1500ms);  // let the storage reach its file
      child.gtk->destroy("dashboard");
      pump_until([] { return false; }, 1500ms);
      return 0;
    }
    return child.js("dashboard", "localStorage.getItem('ostrel-restart')") == json("kept") ? 0 : 4;
  }
  Env e;
  env = &e;
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);  // WebKit's helper processes and the shared runtime go with the process
}
