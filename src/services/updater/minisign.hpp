#pragma once
// minisign public keys and signatures, checked with libsodium. A signature
// file holds the Ed25519 signature of the package (of its BLAKE2b-512 hash
// for the prehashed "ED" algorithm, minisign's default; of the bytes
// themselves for the legacy "Ed"), and a global signature over that
// signature and the trusted comment, so an edited comment is caught too.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "infrastructure/result.hpp"

namespace nimbrel::updater {

using KeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// `base64_file`: the base64 text of the whole public-key file (a comment line,
// then the key line). Its length varies: the comment writes the key id
// without leading zeros.
Result<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_file);

// `base64_file`: the base64 text of the whole .minisig file.
Result<MinisignSignature, std::string> parse_signature(std::string_view base64_file);

// The hash the prehashed algorithm signs, fed piece by piece.
class PackageHash {
 public:
  PackageHash();
  void update(std::string_view bytes);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> finish();

 private:
  crypto_generichash_state state_{};
};

// Checks the key id, the package's signature (`package_hash` for "ED"; the
// file read whole for "Ed") and the global signature.
Result<void, std::string> verify_signature(const MinisignPublicKey& key,
                                           const MinisignSignature& signature,
                                           const std::array<unsigned char, 64>& package_hash,
                                           const std::filesystem::path& package);

}  // namespace nimbrel::updater
