/*
 * Parses minisign public keys and signatures and checks a file against them with OpenSSL. The
 * parsers check lengths and markers before copying decoded bytes into fixed-size arrays, so later
 * steps can rely on their sizes. verify_file chooses between the file's digest and its raw bytes
 * according to the signature's algorithm, and check then tests the key id and two Ed25519
 * signatures. Refusal is reported by throwing core::Error; a normal return from verify_file means
 * the file was accepted.
 */
#include "updater/minisign.h"

#include "core/error.h"
#include "core/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace updater::minisign {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for a character outside the alphabet. Padding counts as outside, so
// base64_decode must deal with '=' first.
int sextet(char c) {
  auto p = kAlphabet.find(c);
  return p == std::string_view::npos ? -1 : int(p);
}

// The results are views into the given text, which must outlive them. Empty lines at the end are
// dropped but inner ones stay, so "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Copies exactly N bytes without checking the source, so callers must establish its length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& dst, std::string_view src) {
  std::copy(src.begin(), src.begin() + N, dst.begin());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Returns false for a signature that does not match and throws when the check cannot be set up.
// The pointer must lead to 64 bytes.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) throw core::Error("the update public key is not a valid Ed25519 key");
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here and the message has to be passed in a
  // single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    throw core::Error("signature check could not start");
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// BLAKE2b-512 of a stream, read in pieces.
std::string blake2b_512(std::istream& in) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = EVP_blake2b512();
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw core::Error("BLAKE2b is not available");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last short read sets the stream's fail state but still delivers bytes, hence the test of
    // gcount. A file of 70000 bytes arrives as 65536 and then 4464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(in.gcount()));
  }
  if (in.bad()) throw core::Error("the update package could not be read");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The key id comparison comes first to give a clearer message for a wrong key; the proof lies in
// the signatures. The second one covers the 64 bytes of the first followed by the comment text,
// which ties that comment to this signature.
void check(const PublicKey& key, const Signature& sig, std::string_view signed_message) {
  if (sig.key_id != key.key_id) throw core::Error("the signature was made with another key (key id mismatch)");
  if (!ed25519_verify(key, sig.signature.data(), signed_message))
    throw core::Error("the signature does not match the update package");
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), global))
    throw core::Error("the signature's trusted comment is not signed by the update key");
}

}  // namespace

// Strict decoding: white space is refused, and padding may stand only in the last two places of
// the final group. Empty input gives empty output.
std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw core::Error("invalid base64 text");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once a padding character has been seen, another character in the group is an error, so
      // "QQ=A" is refused.
      if (pad || (v[j] = sextet(c)) < 0) throw core::Error("invalid base64 text");
    }
    // Four 6-bit values form 24 bits. For "QQ==" the values are 16, 16, 0 and 0, the top byte is
    // 65, and the two padded bytes are left out, giving "A".
    const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char(n >> 8 & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended over the
    // other bits.
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

PublicKey parse_public_key(std::string_view text) {
  text = core::text::trim(text);
  // Declared at this level because text, and later the line views, point into it.
  std::string decoded;
  // The key's 42 bytes take 56 base64 characters, so a longer single line cannot be a bare key and
  // is decoded as a whole file.
  if (text.find('\n') == std::string_view::npos && text.size() > 56) {
    // The configuration's form: the whole key file in base64.
    decoded = base64_decode(text);
    text = decoded;
  }
  auto ls = lines(text);
  if (ls.empty()) throw core::Error("the update public key is empty");
  std::string_view key_line = core::text::trim(ls.back());
  // The comment line is optional: a bare key line is accepted, and with two lines the first must
  // be the comment.
  if (ls.size() > 2 || (ls.size() == 2 && !ls[0].starts_with("untrusted comment:")))
    throw core::Error("the update public key is not a minisign public key");
  std::string raw;
  try {
    raw = base64_decode(key_line);
  } catch (const core::Error&) {
    throw core::Error("the update public key is not a minisign public key");
  }
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key.
  if (raw.size() != 42 || raw.substr(0, 2) != "Ed") throw core::Error("the update public key is not a minisign Ed25519 key");
  PublicKey k;
  copy_into(k.key_id, std::string_view(raw).substr(2, 8));
  copy_into(k.key, std::string_view(raw).substr(10, 32));
  return k;
}

Signature parse_signature(std::string_view text) {
  text = core::text::trim(text);
  std::string decoded;
  // Text that does not open with the comment marker is taken as the whole signature file in
  // base64.
  if (!text.starts_with("untrusted comment:")) {
    try {
      decoded = base64_decode(text);
    } catch (const core::Error&) {
      throw core::Error("the update signature is not a minisign signature");
    }
    text = decoded;
  }
  auto ls = lines(text);
  constexpr std::string_view tc = "trusted comment: ";
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, in that order.
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(tc))
    throw core::Error("the update signature is not a minisign signature");
  std::string sig, global;
  try {
    sig = base64_decode(core::text::trim(ls[1]));
    global = base64_decode(core::text::trim(ls[3]));
  } catch (const core::Error&) {
    throw core::Error("the update signature is not a minisign signature");
  }
  // The first blob holds 2 bytes of algorithm, 8 of key id and 64 of signature; the copies below
  // depend on these lengths.
  if (sig.size() != 74 || global.size() != 64) throw core::Error("the update signature is not a minisign signature");
  Signature s;
  const std::string alg = sig.substr(0, 2);
  // The case of the second letter decides what was signed: "ED" means the file's BLAKE2b-512
  // digest, "Ed" the file's own bytes.
  if (alg == "ED")
    s.prehashed = true;
  else if (alg == "Ed")
    s.prehashed = false;
  else
    throw core::Error("the update signature uses an unknown algorithm");
  copy_into(s.key_id, std::string_view(sig).substr(2, 8));
  copy_into(s.signature, std::string_view(sig).substr(10, 64));
  // Kept without its prefix and not trimmed by itself, since check needs the very bytes that were
  // signed.
  s.trusted_comment = std::string(ls[2].substr(tc.size()));
  copy_into(s.global_signature, std::string_view(global));
  return s;
}

void verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw core::Error("the update package could not be read");
  if (sig.prehashed) {
    check(key, sig, blake2b_512(in));
    return;
  }
  // Ed25519 over the raw bytes needs them all at once: the file is mapped rather than copied into
  // memory (its size is bounded by the download).
  in.close();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Only a regular file is accepted, as its reported size is what the mapping relies on.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw core::Error("the update package could not be read");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file skips it and is checked as an empty message.
  void* map = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw core::Error("the update package could not be read");
  // Releases the mapping when check throws as well as on a normal return. The mapping does not
  // need the descriptor, which is already closed.
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { if (p) ::munmap(p, n); }
  } unmap{map, size};
  check(key, sig, std::string_view(static_cast<const char*>(map), size));
}

}  // namespace updater::minisign
