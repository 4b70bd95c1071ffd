/* The program's web process extension, which WebKit loads into each web process of the program's
 * windows before their pages. It paces the allocator's scavenger there as the program does in its
 * own process, and gives each frame of the page's own origin the function
 * `window.__ostrelCall(call)`: the call (any value) goes to the web view as JSON text in a user
 * message, {"call":<call>} with the frame's address, and the promise it returns resolves to the
 * answer's text.
 * The script-message handler carries the same calls, but WebKit turns each of them into
 * JavaScript values in a context of the program's own process and its answer back again; a user
 * message is a string each way, read by no JavaScript machine on the program's side. */
#include "shell/web_scavenger.h"

#include <string.h>
#include <webkit2/webkit-web-extension.h>

#define OSTREL_CALL_MESSAGE "ostrel-call"
#define OSTREL_APP_ORIGIN "app://localhost/"

/* What a frame's function knows: its page, by id (looked up at each call, as the page may have
 * gone), and its frame, held weakly. */
typedef struct {
  WebKitWebExtension* extension;
  guint64 page_id;
  WebKitFrame* frame; /* NULL once the frame is gone */
} FrameCalls;

/* One call waiting for its answer: the promise's two ends. */
typedef struct {
  JSCValue* resolve;
  JSCValue* reject;
} Pending;

static void settle_with_error(Pending* p, const char* text) {
  JSCValue* error = jsc_value_new_string(jsc_value_get_context(p->reject), text);
  JSCValue* r = jsc_value_function_call(p->reject, JSC_TYPE_VALUE, error, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(error);
}

static void pending_free(Pending* p) {
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  g_free(p);
}

static void on_answer(GObject* page, GAsyncResult* result, gpointer data) {
  Pending* p = data;
  GError* error = NULL;
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  GVariant* text = answer ? webkit_user_message_get_parameters(answer) : NULL;
  if (text && g_variant_is_of_type(text, G_VARIANT_TYPE_STRING)) {
    JSCValue* r = jsc_value_function_call(p->resolve, G_TYPE_STRING, g_variant_get_string(text, NULL), G_TYPE_NONE);
    if (r) g_object_unref(r);
  } else {
    settle_with_error(p, error ? error->message : "The native side gave no answer");
  }
  if (answer) g_object_unref(answer);
  if (error) g_error_free(error);
  pending_free(p);
}

typedef struct {
  FrameCalls* fc;
  char* body; /* {"call":<the call as JSON>}, valid UTF-8; NULL when the call has no JSON form */
} CallStart;

static void start_call(JSCValue* resolve, JSCValue* reject, gpointer data) {
  CallStart* c = data;
  Pending* p = g_new0(Pending, 1);
  p->resolve = g_object_ref(resolve);
  p->reject = g_object_ref(reject);
  WebKitWebPage* page = webkit_web_extension_get_page(c->fc->extension, c->fc->page_id);
  if (!page || !c->fc->frame) {
    settle_with_error(p, "The page is gone");
    pending_free(p);
    return;
  }
  const char* uri = webkit_frame_get_uri(c->fc->frame);
  gchar* frame_uri = g_utf8_make_valid(uri ? uri : "", -1);
  GVariant* params = g_variant_new("(ss)", frame_uri, c->body ? c->body : "");
  g_free(frame_uri);
  WebKitUserMessage* message = webkit_user_message_new(OSTREL_CALL_MESSAGE, params);
  webkit_web_page_send_message_to_view(page, message, NULL, on_answer, p);
}

/* window.__ostrelCall(call): the call's JSON text to the view; a promise of the answer. */
static JSCValue* call(JSCValue* value, gpointer data) {
  CallStart c = {data, NULL};
  char* json = jsc_value_to_json(value, 0);
  JSCContext* ctx = jsc_value_get_context(value);
  /* A value that cannot be written as JSON (a cycle) throws here: the call goes as empty text,
   * which the native side answers as a malformed call. */
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  if (json) {
    gchar* valid = g_utf8_validate(json, -1, NULL) ? NULL : g_utf8_make_valid(json, -1);
    c.body = g_strconcat("{\"call\":", valid ? valid : json, "}", NULL);
    g_free(valid);
    g_free(json);
  }
  JSCValue* promise = jsc_value_new_promise(ctx, start_call, &c);
  g_free(c.body);
  return promise;
}

static void frame_calls_free(gpointer data) {
  FrameCalls* fc = data;
  if (fc->frame) g_object_remove_weak_pointer(G_OBJECT(fc->frame), (gpointer*)&fc->frame);
  g_free(fc);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || strncmp(uri, OSTREL_APP_ORIGIN, strlen(OSTREL_APP_ORIGIN)) != 0) return;
  FrameCalls* fc = g_new0(FrameCalls, 1);
  fc->extension = data;
  fc->page_id = webkit_web_page_get_id(page);
  fc->frame = frame;
  g_object_add_weak_pointer(G_OBJECT(frame), (gpointer*)&fc->frame);
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function(ctx, "__ostrelCall", G_CALLBACK(call), fc, frame_calls_free, JSC_TYPE_VALUE,
                                        1, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, "__ostrelCall", JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  ostrel_pace_web_scavenger();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   extension);
}
