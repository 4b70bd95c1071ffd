// The GTK side of the page's bridge: the script-message handler that takes a page's calls and
// returns their answers, the key that tells the page's own frames from others, and the delivery
// of events to the pages.
#include "shell/gtk_shell_impl.h"

#include "shell/navigation.h"

#include <functional>
#include <random>
#include <string_view>

namespace shell {

using core::json;

namespace {

std::string js_string(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// GVariant strings must be valid UTF-8: invalid bytes become U+FFFD, in the name as in the payload.
PageEvent page_event(const std::string& name, const json& payload) {
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  PageEvent ev{valid, payload.dump(-1, ' ', false, json::error_handler_t::replace)};
  g_free(valid);
  return ev;
}

std::string random_key() {
  std::random_device rd;
  char buf[33];
  for (int i = 0; i < 4; ++i) std::snprintf(buf + i * 8, 9, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

// Run at document start in every frame of the page's own origin (and only there): the frame's
// bridge handler wraps each call with the key, in a closure no other frame can reach.
std::string frame_key_script(const std::string& key) {
  return "(() => { const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;"
         " if (!h) return; const p = Object.getPrototypeOf(h), post = p.postMessage, key = " + js_string(key) + ";"
         " Object.defineProperty(p, 'postMessage', {value: function (call) { return post.call(this, {key, call}); }}); })();";
}

// The level readings come ten times a second and change only the heights of meters and a canvas,
// never which element lies under the pointer: a fresh hit test after each made WebKit find the
// pointer's element, and lay the page out for it, ten times a second while the pointer rested on
// a window (about half a percent of a core in the dashboard's web process while recording).
bool moves_nothing_under_pointer(std::string_view event) { return event == "audio-levels"; }
// Likewise the status read every window makes once a second: its answer changes the page only
// when the status changed, and a change comes with its own event. A motion event after each made
// an idle window's process hit-test its page once a second while the pointer rested on it.
bool answer_moves_nothing_under_pointer(std::string_view cmd) { return cmd == "get_recording_status"; }

// Past this length an answer's text does not go through the reply: WebKit makes a string from UTF-8
// through a buffer of twice its length and hands it to the page's process at several times its
// size again, so a notes file of hundreds of megabytes cost the program five times that at once.
// The reply says {"ok":true,"long":"<key>"} instead, and the page fetches the text from
// app://localhost/__reply/<key> (serve_long_reply), which streams it from where it lies, once.
constexpr std::size_t kLongReply = 1 << 20;
// How long a long answer waits for its page (which may have gone meanwhile).
constexpr guint kLongReplyWaitS = 60;

// The user messages of the web process extension's calls (web_extension.c) and their answers.
constexpr const char* kCallMessage = "ostrel-call";
constexpr const char* kAnswerMessage = "ostrel-answer";

std::string hold_long_reply(GtkShell::Impl& d, const std::string& view_id, std::string text) {
  std::string key = random_key() + random_key();
  d.long_replies[key] = {std::make_shared<std::string>(std::move(text)), view_id};
  struct Expiry {
    GtkShell::Impl* d;
    std::string key;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kLongReplyWaitS,
      +[](gpointer p) -> gboolean {
        auto* e = static_cast<Expiry*>(p);
        e->d->long_replies.erase(e->key);
        return G_SOURCE_REMOVE;
      },
      new Expiry{&d, key}, +[](gpointer p) { delete static_cast<Expiry*>(p); });
  return R"({"ok":true,"long":")" + key + "\"}";
}

// Sends a call's answer text back the way the call came; called once, on the main thread.
using SendAnswer = std::function<void(const std::string& text)>;

// One call of a page, whichever way it came: its JSON text, and whether the frame that sent it
// shows the page's own origin. `keyed`: the text comes from the script-message handler, where a
// frame of the page's own origin wraps its call as {key, call} with the view's key and any other
// frame sends it bare; otherwise the text is the extension's {call} and `own_frame` says whose.
void take_call(MessageContext* mc, const std::string& body, bool keyed, bool own_frame, SendAnswer send) {
  auto* d = mc->d;
  View* v = d->by_id(mc->id);
  std::string cmd;
  json args = json::object();
  bool from_own_frame = own_frame;
  core::KeyPath duplicate;
  try {
    // The wrapper and the call's object add two levels around the arguments.
    json msg = body.empty() ? json() : core::parse_limited(body, dispatch::kMaxArgsDepth + 2, &duplicate);
    if (keyed)
      from_own_frame = v && !v->frame_key.empty() && msg.is_object() && msg.value("key", json()) == v->frame_key;
    if (from_own_frame || !keyed) {
      msg = msg.value("call", json());
      if (!duplicate.empty() && duplicate[0] == "call") duplicate.erase(duplicate.begin());
    }
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) throw core::Error("malformed call");
    cmd = msg["cmd"].get<std::string>();
    if (msg.contains("args")) args = msg["args"];
  } catch (const std::exception& e) {
    const bool deep = dynamic_cast<const core::TooDeep*>(&e) != nullptr;
    send(Bridge::reply_text(
        dispatch::Reply::failure(deep ? "Malformed command call: " + core::error_text(e) : "Malformed command call")));
    return;
  }
  if (!duplicate.empty()) {
    send(Bridge::reply_text(Bridge::duplicate_key_reply(cmd, duplicate)));
    return;
  }
  const bool own = from_own_frame && v && v->bridge && is_app_origin(webkit_web_view_get_uri(v->web));
  auto done = std::make_shared<std::atomic<bool>>(false);
  const bool hover = !answer_moves_nothing_under_pointer(cmd);
  d->bridge->call(mc->label, own, mc->id, cmd, std::move(args),
                  [d, id = mc->id, send = std::move(send), done, hover](dispatch::Reply r) {
                    if (done->exchange(true)) return;
                    // The answer text is moved along, never copied: it can be hundreds of megabytes
                    // (a notes file).
                    auto finish = [d, id, send, text = Bridge::reply_text(std::move(r)), hover]() mutable {
                      if (text.size() > kLongReply && d->by_id(id)) text = hold_long_reply(*d, id, std::move(text));
                      send(text);
                      if (View* v = d->by_id(id); v && hover) d->refresh_hover(*v);
                    };
                    // Sync commands answer inside this call, on the main thread; the rest arrive from the runtime.
                    d->app->run_on_main(std::move(finish));
                  });
}

// A page's call: {cmd, args} posted to the "ostrel" handler; the reply is the JSON answer text.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  char* text = jsc_value_to_json(value, 0);
  std::string body = text ? text : "";
  g_free(text);
  // The answer is built in the context WebKit handed the call's value in, held until then: WebKit
  // drops that shared context about a second after its last use, and an answer can come later (an
  // asynchronous command). A context of the shell's own, a second JavaScript machine on this
  // thread beside WebKit's, corrupted WebKit's heap under bursts of calls and events. The hold
  // ends from the main loop, never inside WebKit's handler, as the machine's last owner may go.
  auto* jctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  take_call(static_cast<MessageContext*>(data), body, true, false, [reply, jctx](const std::string& t) {
    JSCValue* val = jsc_value_new_string(jctx, t.c_str());
    webkit_script_message_reply_return_value(reply, val);
    g_object_unref(val);
    webkit_script_message_reply_unref(reply);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer c) -> gboolean {
          g_object_unref(c);
          return G_SOURCE_REMOVE;
        },
        jctx, nullptr);
  });
  return TRUE;
}

// A call from the web process extension's `__ostrelCall`: the message "ostrel-call" with the
// sending frame's address and the call's JSON text; the reply carries the answer's text.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  std::string body;
  bool own_frame = false;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
    const char* frame_uri = nullptr;
    const char* text = nullptr;
    g_variant_get(params, "(&s&s)", &frame_uri, &text);
    own_frame = is_app_origin(frame_uri);
    body = text;
  }
  g_object_ref(message);
  take_call(static_cast<MessageContext*>(data), body, false, own_frame, [message](const std::string& t) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kAnswerMessage, g_variant_new_string(t.c_str())));
    g_object_unref(message);
  });
  return TRUE;
}

}  // namespace

void connect_bridge(GtkShell::Impl& d, View& v, MessageContext* mc) {
  v.frame_key = random_key();
  std::string boot = "window.__OSTREL_LABEL__ = " + js_string(v.label) + ";";
  if (d.media) boot += "window.__OSTREL_MEDIA_BASE__ = " + js_string(d.media->base()) + ";";
  boot += frame_key_script(v.frame_key);
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(v.ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(v.ucm, "ostrel", nullptr);
  g_signal_connect(v.ucm, "script-message-with-reply-received::ostrel", G_CALLBACK(on_message), mc);
}

void connect_view_calls(View& v, MessageContext* mc) {
  g_signal_connect(v.web, "user-message-received", G_CALLBACK(on_user_message), mc);
}

// Every event runs the same function body, its name and payload passed as arguments: WebKit keeps
// what it compiled for each distinct script, so a script per event with the payload written into
// its text (a new one for every transcript line and level reading) grew the page's memory without
// end. The payload travels as JSON text and is parsed in the page.
constexpr const char* kDispatchBody = "window.__ostrelDispatchEvent(name, JSON.parse(payload))";

// What the page's handler returned (nothing): taken and dropped as soon as the call ends.
static void drop_event_result(GObject* web, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
}

void GtkShell::Impl::deliver(View& v, const PageEvent& ev) {
  if (!v.bridge) return;
  if (!v.ready) {
    // A page that never becomes ready must not make the queue grow without end.
    if (v.queued.size() >= kMaxQueuedEvents) v.queued.erase(v.queued.begin());
    v.queued.push_back(ev);
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(ev.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(ev.payload.c_str()));
  // WebKit only borrows the arguments and never sinks their floating reference: left floating,
  // every event's name and payload stayed in the heap for good (about 240 bytes an event).
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(v.web, kDispatchBody, -1, arguments, nullptr, nullptr, nullptr,
                                                 drop_event_result, nullptr);
  g_variant_unref(arguments);
  if (!moves_nothing_under_pointer(ev.name)) refresh_hover(v);
}

// WebKit finds the element under the pointer, and so its tooltip and hover state, only when the
// pointer moves: a page that redraws itself under a still pointer (a start button that becomes
// a stop button) keeps showing the old element's tooltip. After an event or a command's answer,
// which is when the page changes, the view gets a motion event at the pointer's place once the
// page has had time to draw.
void GtkShell::Impl::refresh_hover(View& v) {
  if (v.hover_pending) return;
  v.hover_pending = true;
  struct Hover {
    Impl* d;
    std::string id;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kHoverRefreshMs,
      +[](gpointer p) -> gboolean {
        auto* h = static_cast<Hover*>(p);
        if (View* v = h->d->by_id(h->id)) {
          v->hover_pending = false;
          resend_pointer_motion(GTK_WIDGET(v->web));
        }
        return G_SOURCE_REMOVE;
      },
      new Hover{this, v.id}, +[](gpointer p) { delete static_cast<Hover*>(p); });
}

void GtkShell::Impl::resend_pointer_motion(GtkWidget* web) {
  GdkWindow* win = gtk_widget_get_window(web);
  if (!win || !gtk_widget_get_mapped(web)) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(web)));
  if (!pointer) return;
  int wx = 0, wy = 0;
  if (gdk_device_get_window_at_position(pointer, &wx, &wy) != win) return;  // not over this view
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(win, pointer, &x, &y, &mask);
  // A held button is a drag or a selection: its own motion events follow.
  if (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) return;
  GdkEvent* ev = gdk_event_new(GDK_MOTION_NOTIFY);
  ev->motion.window = GDK_WINDOW(g_object_ref(win));
  ev->motion.send_event = TRUE;
  ev->motion.time = GDK_CURRENT_TIME;
  ev->motion.x = x;
  ev->motion.y = y;
  int ox = 0, oy = 0;
  gdk_window_get_origin(win, &ox, &oy);
  ev->motion.x_root = ox + x;
  ev->motion.y_root = oy + y;
  ev->motion.state = mask;
  gdk_event_set_device(ev, pointer);
  gdk_event_set_source_device(ev, pointer);
  gtk_widget_event(web, ev);
  gdk_event_free(ev);
}

void GtkShell::Impl::set_ready(const std::string& id) {
  View* v = by_id(id);
  if (!v) return;
  v->ready = true;
  auto q = std::move(v->queued);
  v->queued.clear();
  for (auto& s : q) deliver(*v, s);
}

void GtkShell::attach(const core::AppHandle& app, std::shared_ptr<dispatch::Dispatcher> dispatcher) {
  d_->app = app;
  Impl* d = d_.get();
  Bridge::Hooks hooks;
  hooks.ready = [d](const std::string& id) { d->app->run_on_main([d, id] { d->set_ready(id); }); };
  hooks.emit_to = [d](const std::string& label, const std::string& event, const json& payload) {
    d->app->run_on_main([d, label, ev = page_event(event, payload)] {
      auto it = d->views.find(label);
      if (it != d->views.end()) d->deliver(*it->second, ev);
    });
  };
  d_->bridge = std::make_unique<Bridge>(app, std::move(dispatcher), hooks);
}

Bridge& GtkShell::bridge() { return *d_->bridge; }

void GtkShell::emit(const std::string& event, const json& payload) {
  Impl* d = d_.get();
  run_on_main([d, ev = page_event(event, payload)] {
    for (auto& [k, v] : d->views) d->deliver(*v, ev);
  });
}

}  // namespace shell
