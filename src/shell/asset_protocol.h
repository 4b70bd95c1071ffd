// The asset protocol's transport in WebKitGTK: the answer is worked out and the file opened on a
// worker thread, and its bytes reach WebKit through a stream read off the main thread, so a long
// recording is never held in memory or read on the GTK loop.
#pragma once

#include <filesystem>
#include <string>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace shell {

// Answers one asset:// request (main thread). `allowed` false answers 403 at once; otherwise the
// request path is served from `root` with the scope and Range rules of answer_asset.
void serve_asset_request(WebKitURISchemeRequest* req, bool allowed, std::filesystem::path root,
                         const char* allow_origin);

}  // namespace shell
