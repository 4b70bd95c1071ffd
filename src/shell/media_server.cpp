/*
 * Answers GET and HEAD requests for files under a root from a loopback HTTP server with its own
 * thread and main context. The constructor makes the secret, starts the thread and waits on a
 * future for the port, so the addresses are set before a caller can ask for them. handle checks
 * the secret segment and gets status, headers and stream from prepare_asset_reply; append_next
 * then feeds the body piece by piece. The destructor ends the loop and joins the thread before
 * releasing what it uses.
 */
#include "shell/media_server.h"

#include "core/error.h"
#include "shell/asset_protocol.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <string_view>
#include <thread>

namespace shell {

// Apart from thread, the fields are set before the thread starts and not reassigned, so they need
// no lock.
struct MediaServer::Impl {
  std::filesystem::path root;
  std::string allow_origin;
  std::string secret;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

namespace {

constexpr gsize kChunk = 64 * 1024;

// Compares the whole of both texts whatever they hold, so the time taken does not tell how much of
// a guessed secret was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A reply being written: its body is read one chunk at a time, each when the last one has gone out.
struct Streaming {
  AssetReply reply;
  std::uint64_t left = 0;
  bool complete = false;
};

// handle calls this for the first piece, wrote-chunk for the rest. With 150000 bytes left, full
// reads give 65536, 65536 and 18928, and the call that appends the last one also completes the
// body. A short read only means more rounds; with nothing left at the start, reply.body is not
// read.
void append_next(SoupServerMessage* msg, Streaming& s) {
  if (s.complete) return;
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (s.left > 0) {
    GBytes* b = g_input_stream_read_bytes(s.reply.body, static_cast<gsize>(std::min<std::uint64_t>(s.left, kChunk)),
                                          nullptr, nullptr);
    const gsize n = b ? g_bytes_get_size(b) : 0;
    if (n > 0) {
      s.left -= n;
      soup_message_body_append_bytes(body, b);
    } else {
      s.left = 0;  // the file failed or got shorter: end here, and the client sees the body cut short
    }
    if (b) g_bytes_unref(b);
  }
  if (s.left == 0) {
    s.complete = true;
    soup_message_body_complete(body);
  }
}

// Server thread: "/<secret>/<percent-encoded absolute path>" answers as asset://localhost/<path>;
// any other path as the asset protocol answers a page that may not read recordings.
void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* d = static_cast<MediaServer::Impl*>(data);
  const char* method = soup_server_message_get_method(msg);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  // libsoup interns method names, so comparing the pointers is enough.
  const bool head = method == SOUP_METHOD_HEAD;
  if (!head && method != SOUP_METHOD_GET) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    soup_message_headers_replace(out, "Allow", "GET, HEAD");
    return;
  }
  const std::string_view p = path ? path : "";
  const std::size_t n = d->secret.size();
  // The length test comes first so that p[n + 1] exists. With the 32-digit secret the slashes sit
  // at 0 and 33, and substr(33) keeps the one that starts the file's path.
  const bool allowed = p.size() > n + 1 && p[0] == '/' && p[n + 1] == '/' && same_secret(p.substr(1, n), d->secret);
  const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
  auto s = std::make_unique<Streaming>();
  prepare_asset_reply(s->reply, allowed, d->root, allowed ? p.substr(n + 1) : std::string_view(), range ? range : "");
  const auto& a = s->reply.answer;
  soup_server_message_set_status(msg, static_cast<guint>(a.status), a.reason.c_str());
  set_asset_headers(out, a, d->allow_origin.c_str());
  soup_message_headers_set_content_length(out, static_cast<goffset>(a.length));
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (head) {
    soup_message_body_complete(body);
    return;
  }
  // Otherwise the body would keep the pieces already sent, and a long recording would pile up in
  // memory.
  soup_message_body_set_accumulate(body, FALSE);
  s->left = a.length;
  auto* raw = s.release();
  // The message owns the state from here, so it is freed with the message even when the client
  // leaves midway.
  g_object_set_data_full(G_OBJECT(msg), "ostrel-streaming", raw, +[](gpointer p) { delete static_cast<Streaming*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer p) {
                     append_next(m, *static_cast<Streaming*>(p));
                   }),
                   raw);
  // wrote-chunk comes only after something was written, so the first piece is appended here.
  append_next(msg, *raw);
}

}  // namespace

std::string random_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it is called until all 16
  // are filled.
  while (got < sizeof bytes) {
    const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw core::Error(std::string("No random numbers for the media server: ") + std::strerror(errno));
    got += static_cast<std::size_t>(r);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

MediaServer::MediaServer(std::filesystem::path root, std::string allow_origin) : d_(std::make_unique<Impl>()) {
  Impl* d = d_.get();
  d->root = std::move(root);
  d->allow_origin = std::move(allow_origin);
  d->secret = random_secret();
  d->ctx = g_main_context_new();
  d->loop = g_main_loop_new(d->ctx, FALSE);
  std::promise<guint> listening;
  auto port = listening.get_future();
  d->thread = std::thread([d, &listening] {
    // Must come before the server is made: libsoup attaches its sources to the thread's default
    // context, which makes handle run on this thread.
    g_main_context_push_thread_default(d->ctx);
    // Raw paths: the request path reaches the handler still percent-encoded, decoded once by the
    // asset scope as an asset:// path is.
    SoupServer* server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr));
    soup_server_add_handler(server, nullptr, handle, d, nullptr);
    GError* err = nullptr;
    int p = -1;
    if (soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      GSList* uris = soup_server_get_uris(server);
      if (uris) p = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    if (p > 0) {
      // The port is handed over before the loop runs, since g_main_loop_run returns only when the
      // destructor quits it.
      listening.set_value(static_cast<guint>(p));
      g_main_loop_run(d->loop);
    } else {
      listening.set_exception(std::make_exception_ptr(core::Error(
          std::string("The media server cannot listen on 127.0.0.1: ") + (err ? err->message : "no port"))));
    }
    g_clear_error(&err);
    soup_server_disconnect(server);
    g_object_unref(server);
    while (g_main_context_iteration(d->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(d->ctx);
  });
  guint p = 0;
  try {
    p = port.get();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a thread that was not
    // joined would end the process.
    d->thread.join();
    g_main_loop_unref(d->loop);
    g_main_context_unref(d->ctx);
    throw;
  }
  origin_ = "http://127.0.0.1:" + std::to_string(p);
  base_ = origin_ + "/" + d->secret;
}

MediaServer::~MediaServer() {
  // The quit is sent as a source on the loop's own context. Called directly, it could come between
  // set_value and g_main_loop_run and be lost, and the join below would then wait forever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      d_->loop, nullptr);
  g_source_attach(quit, d_->ctx);
  g_source_unref(quit);
  d_->thread.join();
  g_main_loop_unref(d_->loop);
  g_main_context_unref(d_->ctx);
}

}  // namespace shell
