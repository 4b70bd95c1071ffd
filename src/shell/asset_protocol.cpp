/*
 * Turns an asset request into status, headers and a body stream. A request that is not allowed or
 * has another URI prefix is refused at once on the calling thread. Otherwise a Job goes through a
 * GTask: prepare does the blocking lookup, open and seek on a worker, then the task's callback
 * hands the filled Job to finish, which builds the WebKit response. The two threads use the Job in
 * turn, so it needs no lock. RangeStream ends the body after the answer's length even when the
 * file goes on.
 */
#include "shell/asset_protocol.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

namespace {

// A stream that passes on at most `remaining` bytes of another one: the range of a file.
struct RangeStream {
  // Must stay the first member: GObject casts between the parent and this struct by address.
  GInputStream parent;
  GInputStream* base;
  guint64 remaining;
};
struct RangeStreamClass {
  GInputStreamClass parent_class;
};

// Generates range_stream_get_type and range_stream_parent_class, and expects functions named
// range_stream_init and range_stream_class_init.
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* s, void* buf, gsize count, GCancellable* c, GError** e) {
  auto* r = reinterpret_cast<RangeStream*>(s);
  // With 100 bytes remaining and a 4096-byte buffer this asks for 100; the next call gets n = 0
  // and returns 0, which GInputStream takes as end of stream.
  const gsize n = static_cast<gsize>(std::min<guint64>(count, r->remaining));
  if (n == 0) return 0;
  const gssize got = g_input_stream_read(r->base, buf, n, c, e);
  // An error (-1) or an early end of the file leaves the count as it was; short reads subtract
  // just what arrived.
  if (got > 0) r->remaining -= static_cast<guint64>(got);
  return got;
}

gboolean range_stream_close(GInputStream* s, GCancellable* c, GError** e) {
  auto* base = reinterpret_cast<RangeStream*>(s)->base;
  return base ? g_input_stream_close(base, c, e) : TRUE;
}

// The parent's dispose closes a stream left open, so the file is let go only after it.
void range_stream_dispose(GObject* o) {
  G_OBJECT_CLASS(range_stream_parent_class)->dispose(o);
  // Dispose may run more than once; clearing the pointer makes a repeat harmless.
  g_clear_object(&reinterpret_cast<RangeStream*>(o)->base);
}

void range_stream_class_init(RangeStreamClass* k) {
  G_OBJECT_CLASS(k)->dispose = range_stream_dispose;
  // No read_async of its own: GInputStream runs the blocking read on a worker thread.
  G_INPUT_STREAM_CLASS(k)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(k)->close_fn = range_stream_close;
}

void range_stream_init(RangeStream* r) {
  r->base = nullptr;
  r->remaining = 0;
}

// Takes over the caller's reference to `base`, which must already stand at the first byte to
// deliver.
GInputStream* range_stream_new(GInputStream* base, guint64 length) {
  auto* r = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  r->base = base;
  r->remaining = length;
  return G_INPUT_STREAM(r);
}

// Inputs and result of one request. They are held by value because the worker runs after
// serve_asset_request has returned.
struct Job {
  std::filesystem::path root;
  std::string path;
  std::string range;
  std::string allow_origin;
  shell::AssetReply reply;
};

// Worker thread: the answer, and for 200/206 the file opened at the range's start.
void prepare(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* j = static_cast<Job*>(data);
  shell::prepare_asset_reply(j->reply, true, j->root, j->path, j->range);
  // Always TRUE: a refusal or a failed open is already described in the reply, so the callback
  // reads the task data and not the task's result.
  g_task_return_boolean(task, TRUE);
}

void finish(WebKitURISchemeRequest* req, Job& j) {
  const auto& a = j.reply.answer;
  // The response holds its own reference to the body, so the stream outlives the Job.
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(j.reply.body, static_cast<gint64>(a.length));
  // Drops parameters: "text/html; charset=utf-8" becomes "text/html". Without a semicolon find
  // gives npos and the whole type is kept.
  webkit_uri_scheme_response_set_content_type(resp, a.content_type.substr(0, a.content_type.find(';')).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  shell::set_asset_headers(h, a, j.allow_origin.c_str());
  // The response takes ownership of `h`, hence no unref here.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), a.reason.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace

namespace shell {

AssetReply::~AssetReply() { g_clear_object(&body); }

void prepare_asset_reply(AssetReply& out, bool allowed, const std::filesystem::path& root, std::string_view url_path,
                         std::string_view range_header) {
  auto& a = out.answer;
  // Lets go of an earlier body, so the same reply can be filled again.
  g_clear_object(&out.body);
  a = {};
  try {
    if (allowed) a = answer_asset(root, url_path, range_header);
  } catch (const std::exception&) {
    allowed = false;
  }
  if (!allowed) {
    a = {};
    a.status = 403;
    a.reason = "Forbidden";
  }
  if (a.status == 200 || a.status == 206) {
    GFile* f = g_file_new_for_path(a.file.c_str());
    GFileInputStream* in = g_file_read(f, nullptr, nullptr);
    g_object_unref(f);
    // On success RangeStream inherits the reference to `in`; if the seek fails it is dropped below
    // and the answer turns into 404.
    if (in && g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(a.offset), G_SEEK_SET, nullptr, nullptr)) {
      out.body = range_stream_new(G_INPUT_STREAM(in), a.length);
      return;
    }
    if (in) g_object_unref(in);
    a.status = 404;
    a.reason = "Not Found";
  }
  // A refusal carries its reason as text.
  a.content_type = "text/plain";
  // Replaces any file length, so a 416 announces the 21 bytes of "Range Not Satisfiable".
  a.length = a.reason.size();
  a.headers["Content-Length"] = std::to_string(a.length);
  // The stream gets its own copy, freed with g_free, because it can outlive the reply's string.
  out.body = g_memory_input_stream_new_from_data(g_memdup2(a.reason.data(), a.reason.size()),
                                                 static_cast<gssize>(a.reason.size()), g_free);
}

void set_asset_headers(SoupMessageHeaders* h, const AssetAnswer& a, const char* allow_origin) {
  soup_message_headers_replace(h, "Content-Type", a.content_type.c_str());
  for (auto& [k, v] : a.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  soup_message_headers_replace(h, "Access-Control-Allow-Origin", allow_origin);
  // Page scripts on another origin can read these headers only when they are listed here.
  soup_message_headers_replace(h, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
}

void serve_asset_request(WebKitURISchemeRequest* req, bool allowed, std::filesystem::path root,
                         const char* allow_origin) {
  auto job = std::make_unique<Job>();
  job->allow_origin = allow_origin;
  constexpr std::string_view prefix = "asset://localhost/";
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (!allowed || uri.rfind(prefix, 0) != 0) {
    prepare_asset_reply(job->reply, false, {}, {}, {});
    finish(req, *job);
    return;
  }
  std::string path = uri.substr(prefix.size() - 1);
  job->path = path.substr(0, path.find_first_of("?#"));
  if (auto* h = webkit_uri_scheme_request_get_http_headers(req))
    if (const char* range = soup_message_headers_get_one(h, "Range")) job->range = range;
  job->root = std::move(root);
  GTask* task = g_task_new(
      nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer r) {
        auto* request = static_cast<WebKitURISchemeRequest*>(r);
        finish(request, *static_cast<Job*>(g_task_get_task_data(G_TASK(res))));
        g_object_unref(request);
      },
      g_object_ref(req));
  // The task now owns the Job and deletes it when the task itself is freed, after the callback has
  // used it.
  g_task_set_task_data(task, job.release(), +[](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, prepare);
  // The running task keeps its own reference until the callback is done.
  g_object_unref(task);
}

}  // namespace shell
