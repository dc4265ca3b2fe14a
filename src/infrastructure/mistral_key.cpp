/*
 * Seals the API key for the user settings and opens it again. Saving trims the text, derives the
 * device key, encrypts under a new nonce and writes the ciphertext with its tag and the hint in
 * one settings update. Loading goes the other way and hands out the plain text only after the tag
 * has been verified. Both directions must agree on the label, the nonce and tag sizes and the
 * tag's place at the end. A save that fails before its last step leaves the settings untouched.
 */
#include "infrastructure/mistral_key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "infrastructure/base64.hpp"
#include "infrastructure/device_fingerprint.hpp"
#include "infrastructure/unicode_text.hpp"

namespace nimbrel {
namespace {

// This is GCM's default nonce length in OpenSSL, so neither direction sets a length on the
// context.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Frees the context on the early returns too, which both directions have many of.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Wipes the device key when it goes out of scope; it is never kept.
struct ScopedKey {
  DeviceKey key{};
  ~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Derives the device key into `out`, wiping the intermediate copy.
AppResult<void> derive_scoped_key(std::string_view device_id, ScopedKey& out) {
  auto derived = derive_device_key(device_id);
  if (!derived)
    return std::move(derived).error();
  // The copy has to come before the wipe, or `out` would receive zeros. When derivation fails,
  // `out` keeps its initial zeros and the callers return without using it.
  out.key = *derived;
  OPENSSL_cleanse(derived->data(), derived->size());
  return {};
}

// OpenSSL takes unsigned bytes without a terminator, so callers pass the label's size beside this
// pointer.
const unsigned char* label_bytes() {
  return reinterpret_cast<const unsigned char*>(kMistralKeyLabel.data());
}

// The last four characters (code points) of `text`.
std::string hint_of(std::string_view text) {
  // Byte offsets at which the code points start, so the cut never falls inside a multi-byte
  // character. For "sk-ключ" they are 0, 1, 2, 3, 5, 7, 9; the fourth from the end is 3, which
  // leaves "ключ".
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    unicode::next_code_point(text, pos);
  }
  // A text of four code points or fewer is its own hint: "ab" gives "ab".
  const std::size_t first = starts.size() > 4 ? starts[starts.size() - 4] : 0;
  return std::string(text.substr(first));
}

}  // namespace

RandomSource system_random_source() {
  return [](unsigned char* out, std::size_t length) {
    // RAND_bytes reports failure as 0 or -1, so only a comparison with 1 is right; -1 would pass
    // as true.
    return RAND_bytes(out, static_cast<int>(length)) == 1;
  };
}

AppResult<DeviceKey> derive_device_key(std::string_view device_id) {
  DeviceKey key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr)
    return AppError::internal("Failed to derive local encryption key");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, before the
  // null check, and no path leaks it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr)
    return AppError::internal("Failed to derive local encryption key");
  // The parameters below keep pointers into these three strings instead of copies, so the strings
  // must live until the derivation has run. They are mutable because the construct functions take
  // non-const pointers.
  std::string digest = "SHA256";
  std::string ikm(device_id);
  std::string info(kMistralKeyLabel);
  // No salt: HKDF then uses a string of zero bytes of the hash's length.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int derived = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  // Wiped before the result is examined, so the failure path clears the copy of the identity as
  // well.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (derived != 1)
    return AppError::internal("Failed to derive local encryption key");
  return key;
}

AppResult<std::string> store_mistral_api_key(UserSettingsState& state, std::string_view api_key,
                                             const RandomSource& random) {
  // The emptiness check works on the trimmed text, so input of nothing but white space is refused
  // before the device identity is read.
  const std::string_view trimmed = unicode::trim(api_key);
  if (trimmed.empty())
    return AppError::bad_request("Mistral API key is required");

  auto device_id = get_or_create_device_id();
  if (!device_id)
    return AppError::internal(device_id.error().display());

  ScopedKey device_key;
  if (auto derived = derive_scoped_key(*device_id, device_key); !derived)
    return std::move(derived).error();

  // The cipher and key are set first and the nonce later, in a second init call on the same
  // context.
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, device_key.key.data(),
                                 nullptr) != 1)
    return AppError::internal("Failed to initialize local encryption");

  // A fresh nonce for every save; without one there is no save at all, since
  // a repeated GCM nonce under the same key gives the cipher away.
  std::array<unsigned char, kNonceBytes> nonce{};
  if (!random || !random(nonce.data(), nonce.size()))
    return AppError::internal("Failed to generate a nonce for the Mistral API key");

  // Room for the ciphertext followed by the tag. GCM adds no padding, so a key of 13 bytes gives
  // 13 + 16 = 29 bytes.
  std::string sealed(trimmed.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int length = 0;
  int total = 0;
  // The order is fixed: nonce, label as associated data (null output), plain text, final, and only
  // then the tag. The first failing step stops the chain. The label call also writes `length`,
  // which is why `total` starts from the value left by the plain text call.
  const bool encrypted =
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, label_bytes(),
                        static_cast<int>(kMistralKeyLabel.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &length,
                        reinterpret_cast<const unsigned char*>(trimmed.data()),
                        static_cast<int>(trimmed.size())) == 1 &&
      (total = length, EVP_EncryptFinal_ex(ctx.get(), out + total, &length) == 1) &&
      (total += length, static_cast<std::size_t>(total) == trimmed.size()) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + total) == 1;
  if (!encrypted)
    return AppError::internal("Failed to encrypt Mistral API key");

  EncryptedSecret secret;
  secret.version = 1;
  secret.algorithm = std::string(kMistralKeyAlgorithm);
  secret.nonce_base64 =
      base64::encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  secret.ciphertext_base64 = base64::encode(sealed);
  // Taken from the trimmed text, so trailing white space never shows up in the hint.
  std::string hint = hint_of(trimmed);

  // Ciphertext and hint change in the same update, so the stored hint belongs to the stored key.
  auto saved = state.update([&](UserSettings& settings) {
    settings.mistral_api_key_encrypted = secret;
    settings.mistral_api_key_hint = hint;
  });
  if (!saved)
    return std::move(saved).error();
  return hint;
}

AppResult<std::optional<std::string>> load_mistral_api_key(const UserSettingsState& state) {
  const std::optional<EncryptedSecret> secret = state.snapshot().mistral_api_key_encrypted;
  if (!secret)
    return std::optional<std::string>();

  // Comes before the format checks, so a failing device identity is reported ahead of a damaged
  // stored value.
  auto device_id = get_or_create_device_id();
  if (!device_id)
    return AppError::internal(device_id.error().display());

  if (secret->version != 1 || secret->algorithm != kMistralKeyAlgorithm)
    return AppError::parse("Unsupported Mistral API key format");
  // The length must be checked here, because the decryption below gets a bare pointer and reads 12
  // bytes from it.
  const auto nonce = base64::decode_strict(secret->nonce_base64);
  if (!nonce || nonce->size() != kNonceBytes)
    return AppError::parse("Stored Mistral API key nonce is invalid");
  const auto sealed = base64::decode_strict(secret->ciphertext_base64);
  if (!sealed)
    return AppError::parse("Stored Mistral API key ciphertext is invalid");

  ScopedKey device_key;
  if (auto derived = derive_scoped_key(*device_id, device_key); !derived)
    return std::move(derived).error();
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, device_key.key.data(),
                                 nullptr) != 1)
    return AppError::internal("Failed to initialize local decryption");

  // One answer for a value too short to hold a tag and for a failed tag check: GCM cannot tell a
  // different device key from altered bytes.
  const AppError undecryptable = AppError::authentication(
      "The saved Mistral API key cannot be decrypted on this device. Enter it again.");
  if (sealed->size() < kTagBytes)
    return undecryptable;
  // Cannot wrap below zero after the check above. Exactly 16 bytes would mean an empty ciphertext
  // with only a tag.
  const std::size_t cipher_length = sealed->size() - kTagBytes;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  std::string plain(cipher_length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(in + cipher_length, in + sealed->size(), tag.begin());
  int length = 0;
  // The label must be fed in as it was when encrypting, and the tag set before the final call,
  // which succeeds only if the tag matches. Until then `plain` holds unverified bytes, hence the
  // wipe on failure.
  const bool opened =
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, label_bytes(),
                        static_cast<int>(kMistralKeyLabel.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &length, in, static_cast<int>(cipher_length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + length, &length) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return undecryptable;
  }
  // A matching tag proves only that the bytes are those that were stored. Saving does not check
  // the encoding, so it is checked here.
  if (!unicode::is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return AppError::parse("Stored Mistral API key is not valid UTF-8");
  }
  return std::optional<std::string>(std::move(plain));
}

// Both fields go in one update, so no hint is left behind for a key that is gone.
AppResult<void> clear_mistral_api_key(UserSettingsState& state) {
  return state.update([](UserSettings& settings) {
    settings.mistral_api_key_encrypted.reset();
    settings.mistral_api_key_hint.reset();
  });
}

}  // namespace nimbrel
