// Minisign signatures checked with OpenSSL: Ed25519 over the BLAKE2b-512 digest of the file for
// "ED" signatures, over the raw file for the legacy "Ed" form; the key id must match and the
// trusted comment's global signature must verify too.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 (padding required); throws core::Error.
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// A public key given as the base64 text of a minisign public-key file (the configuration's
// form), or as the file's text itself, or as its bare key line. Throws core::Error.
PublicKey parse_public_key(std::string_view text);
// A signature given as the text of a ".minisig" file or as that text in base64 (the update
// manifest's form). Throws core::Error.
Signature parse_signature(std::string_view text);

// Throws core::Error unless `sig` is a valid signature of the file's bytes by `key`.
void verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace updater::minisign
