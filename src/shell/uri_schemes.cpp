// The web context all windows share, with its two URI schemes: app://localhost/ serves the page's
// files with their content-security policy, asset://localhost/ the recordings folder to the
// application's own page; and the media server that audio elements read recordings from.
#include "shell/gtk_shell_impl.h"

#include "core/paths.h"
#include "shell/asset_protocol.h"
#include "shell/navigation.h"
#include "shell/software_gl.h"
#include "shell/web_scavenger.h"

#include <libsoup/soup.h>

#include <cstdlib>

namespace shell {

namespace {

// Answers 200 with `bytes` (taken over) of `type`, nosniff and the `extra` headers.
void finish_with_bytes(WebKitURISchemeRequest* req, GBytes* bytes, const std::string& type,
                       std::initializer_list<std::pair<const char*, const char*>> extra) {
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(h, name, value);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* req, GIOErrorEnum code, const char* why) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, why);
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

// app://localhost/__reply/<key>: a long answer, once, to the view that called for it (see
// gtk_bridge.cpp), streamed from the text where it lies.
void serve_long_reply(GtkShell::Impl& d, WebKitURISchemeRequest* req, const std::string& key) {
  auto it = d.long_replies.find(key);
  View* v = it == d.long_replies.end() ? nullptr : d.by_id(it->second.view_id);
  if (!v || v->web != webkit_uri_scheme_request_get_web_view(req)) {
    fail_request(req, G_IO_ERROR_NOT_FOUND, "No such answer");
    return;
  }
  auto* text = new std::shared_ptr<std::string>(std::move(it->second.text));
  d.long_replies.erase(it);
  GBytes* bytes = g_bytes_new_with_free_func((*text)->data(), (*text)->size(),
                                             +[](gpointer p) { delete static_cast<std::shared_ptr<std::string>*>(p); }, text);
  finish_with_bytes(req, bytes, "application/json; charset=utf-8", {{"Cache-Control", "no-store"}});
}

}  // namespace

// app://localhost/<path>: the page's files from the bundle, with the content-security policy.
void serve_page(WebKitURISchemeRequest* req, gpointer data) {
  auto* d = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_app_origin(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Unknown host");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (constexpr std::string_view reply = "/__reply/"; path.starts_with(reply)) {
    serve_long_reply(*d, req, path.substr(reply.size()));
    return;
  }
  auto body = d->opts.page->read(path);
  if (!body) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  finish_with_bytes(req, g_bytes_new(body->data(), body->size()),
                    mime_for(path.empty() || path == "/" ? "/index.html" : path),
                    {{"Content-Security-Policy", d->csp.c_str()}});
}

// asset://localhost/<absolute path>: files inside the recordings folder only, with Range.
void serve_asset(WebKitURISchemeRequest* req, gpointer data) {
  auto* d = static_cast<GtkShell::Impl*>(data);
  // Only the application's own page may read recordings; the sign-in window's page may not.
  WebKitWebView* asker = webkit_uri_scheme_request_get_web_view(req);
  bool own = asker && is_app_origin(webkit_web_view_get_uri(asker));
  for (auto& [label, v] : d->views)
    if (v->web == asker && !v->bridge) own = false;
  serve_asset_request(req, own, own ? core::paths::recordings_dir(d->app->app_data_dir()) : std::filesystem::path(),
                      kOrigin);
}

// How often a web process of the program's windows measures its memory (see ensure_context).
constexpr double kMemoryCheckSeconds = 120;

void GtkShell::Impl::ensure_context() {
  if (ctx) return;
  auto data = opts.web_data_dir.empty() ? app->app_data_dir() / "webview" : opts.web_data_dir;
  auto cache = data / "cache";
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // Each web process measures its own memory every so often against the engine's limits, reading
  // the whole of /proc/self/smaps (WebKit's mappings number in the thousands): every 30 s by
  // default, the largest part of what an idle window costs. The program's pages hold a few MiB;
  // every two minutes is soon enough to find one beyond the limits.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
  ctx = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(mgr);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The allocator's scavenger at a calmer pace, here and in the web processes (see web_scavenger.h).
  if (!ostrel_pace_web_scavenger()) log()->debug("[Window] WebKit's allocator has no scavenger period to set");
  webkit_web_context_set_web_extensions_directory(ctx, OSTREL_WEB_EXTENSIONS_DIR);
  software_gl = ostrel_software_gl(std::getenv("LIBGL_ALWAYS_SOFTWARE"), "/dev/dri") != 0;
  if (software_gl) log()->info("[Window] No GPU to draw with: pages are drawn without compositing");
  webkit_web_context_register_uri_scheme(ctx, "app", serve_page, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "asset", serve_asset, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (const char* s : {"app", "asset"}) webkit_security_manager_register_uri_scheme_as_secure(sm, s);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "asset");
  // The media player loads only http(s): audio elements read recordings from the media server.
  try {
    media = std::make_unique<MediaServer>(core::paths::recordings_dir(app->app_data_dir()), kOrigin);
    log()->info("[Media] Recordings are played from {}", media->origin());
  } catch (const std::exception& e) {
    log()->error("[Media] No media server, recordings cannot be played: {}", e.what());
  }
  csp = content_security_policy(media ? media->origin() : "");
}

WebKitWebContext* GtkShell::Impl::ensure_sign_in_context() {
  if (!sign_in_ctx) {
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new_ephemeral();
    sign_in_ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
  }
  return sign_in_ctx;
}

}  // namespace shell
