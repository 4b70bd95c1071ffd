// The asset protocol's answer in GLib terms, shared by its two transports: the asset:// scheme of
// WebKitGTK and the loopback media server (the media player takes only http). The answer is
// worked out and the file opened off the GTK loop, and its bytes are read from a stream, so a long
// recording is never held in memory.
#pragma once

#include "shell/asset_scope.h"

#include <filesystem>
#include <string>
#include <string_view>

typedef struct _GInputStream GInputStream;
typedef struct _SoupMessageHeaders SoupMessageHeaders;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace shell {

// One answer and the stream of its body (owned; `length` bytes). A refusal's body is its reason
// as text.
struct AssetReply {
  AssetAnswer answer;
  GInputStream* body = nullptr;
  AssetReply() = default;
  AssetReply(const AssetReply&) = delete;
  AssetReply& operator=(const AssetReply&) = delete;
  ~AssetReply();
};

// The answer to a request for `url_path` (percent-encoded, absolute) with its Range header, and
// for 200/206 the file opened at the range's start (blocking: call off the GTK loop). `allowed`
// false answers 403 without looking at the path.
void prepare_asset_reply(AssetReply& out, bool allowed, const std::filesystem::path& root,
                         std::string_view url_path, std::string_view range_header);

// The answer's headers: its type, length and range headers, and the CORS headers for `allow_origin`.
void set_asset_headers(SoupMessageHeaders* h, const AssetAnswer& a, const char* allow_origin);

// Answers one asset:// request (main thread). `allowed` false answers 403 at once; otherwise the
// request path is served from `root` with the scope and Range rules of answer_asset.
void serve_asset_request(WebKitURISchemeRequest* req, bool allowed, std::filesystem::path root,
                         const char* allow_origin);

}  // namespace shell
