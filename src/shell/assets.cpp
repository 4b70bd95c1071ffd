/*
 * Keeps the page's files as Brotli bytes in a map from request path to stream, filled either from
 * the table linked into the program or by compressing a folder. Both sources end in the same form,
 * so reading works alike for both: look up the path, then decompress on that call, with nothing
 * cached. A finished bundle is handed out as a pointer to const, so its map no longer changes. The
 * content type and the content-security policy are worked out separately, from the path and from
 * the environment.
 */
#include "shell/assets.h"

#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/text.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <fstream>
#include <sstream>

// Provided by the generated embedding source of the build.
extern const shell::EmbeddedFile ostrel_embedded_page_files[];
extern const std::size_t ostrel_embedded_page_count;

namespace shell {

std::string mime_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"icns", "image/icns"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain; charset=utf-8"}, {"md", "text/markdown; charset=utf-8"},
      {"wav", "audio/wav"}, {"m4a", "audio/mp4"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"},
      {"srt", "text/plain; charset=utf-8"}, {"vtt", "text/vtt; charset=utf-8"},
  };
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "/v1.2/readme" gives "readme" and the default type, while "/a/app.min.JS" gives "js".
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = core::text::ascii_lower(name.substr(dot + 1));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, to which the
  // buffer is then cut.
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    throw core::Error("Brotli compression failed");
  out.resize(n);
  return out;
}

std::string brotli_decompress(std::string_view data) {
  auto* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t avail_in = data.size();
  BrotliDecoderResult r;
  // The whole input is offered at once and the output is drained in pieces of 64 KiB, so 150,000
  // bytes need at least three rounds. A stream that is cut short asks for more input, which ends
  // the loop and fails the check below.
  do {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is checked, so that the throw does not leak the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) throw core::Error("The page file is no valid Brotli stream");
  return out;
}

std::shared_ptr<const PageBundle> PageBundle::embedded() {
  // Built on the first call, and once even when threads race for it; later calls share the same
  // bundle.
  static const auto bundle = [] {
    auto b = std::make_shared<PageBundle>();
    for (std::size_t i = 0; i < ostrel_embedded_page_count; ++i) {
      const auto& f = ostrel_embedded_page_files[i];
      // The bytes are compressed already and are copied as they are. Should a path occur twice,
      // emplace keeps the first.
      b->files_.emplace(f.path, std::string(reinterpret_cast<const char*>(f.data), f.size));
    }
    return std::shared_ptr<const PageBundle>(std::move(b));
  }();
  return bundle;
}

std::shared_ptr<const PageBundle> PageBundle::from_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw core::Error("The page folder " + dir.string() + " does not exist");
  auto b = std::make_shared<PageBundle>();
  // An error while stepping also ends the loop, so ec has to be looked at afterwards to tell a
  // failed walk from a complete one.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // The key takes the form of a request path: "assets/app.js" below the folder becomes
    // "/assets/app.js".
    b->files_.emplace("/" + fs::relative(it->path(), dir).generic_string(), brotli_compress(s.str()));
  }
  if (ec) throw core::Error("Cannot read the page folder " + dir.string() + ": " + ec.message());
  return b;
}

std::optional<std::string> PageBundle::read(std::string_view path) const {
  std::string key(path.empty() || path == "/" ? "/index.html" : path);
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

std::size_t PageBundle::compressed_size(std::string_view path) const {
  // Unlike read, this does not turn "/" into "/index.html"; a path that is not a key gives 0.
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second.size();
}

// The analytics service may be configured at an address that is not https (a local collector);
// its origin, from OSTREL_ANALYTICS_HOST, is then allowed as a connection target too.
std::string content_security_policy(std::string_view media_origin) {
  // The environment is read on the first call only; a later change of the variable has no effect.
  static const std::string connect = [] {
    std::string c = "connect-src 'self' asset: https:";
    if (const char* host = std::getenv("OSTREL_ANALYTICS_HOST"); host && *host) {
      std::string h = host;
      auto scheme = h.find("://");
      auto end = scheme == std::string::npos ? std::string::npos : h.find('/', scheme + 3);
      std::string origin = h.substr(0, end);
      // A space or semicolon in the value would add further sources or directives to the policy,
      // so such a value is left out, as is one without a scheme.
      bool plain = scheme != std::string::npos && origin.find_first_of(" ;'\"\\") == std::string::npos;
      if (plain) c += " " + origin;
    }
    return c;
  }();
  std::string media = "media-src 'self' asset: blob:";
  if (!media_origin.empty()) (media += ' ') += media_origin;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' asset: data: blob: https:; " +
         media + "; font-src 'self' data:; " + connect +
         "; object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'none'";
}

}  // namespace shell
