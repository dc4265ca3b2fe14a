/*
 * Exercises the conversion slot and the reading of the stored OCR key. The slot tests drive one
 * controller through begin, cancel, job id and release; a release is the end of a guard, so block
 * scopes and an optional decide when the slot empties. The key test seals chosen bytes under this
 * device's key, writes them into the settings and reads them back through resolve_ocr_api_key.
 */
#include "infrastructure/concurrency.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "infrastructure/base64.hpp"
#include "infrastructure/device_fingerprint.hpp"
#include "infrastructure/mistral_key.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {

// Breaks the lock the only way it breaks: an exception escaping under it.
struct ConcurrencyControllerTestAccess {
  // with_slot marks the controller broken and rethrows; the exception is swallowed here so that
  // the test can go on with the broken controller.
  static void throw_under_lock(ConcurrencyController& controller) {
    try {
      controller.with_slot([](auto&) { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

TEST(ConversionSlot, OneConversionAtATimeAndReleasedByTheGuard) {
  auto controller = std::make_shared<ConcurrencyController>();
  {
    auto first = begin_conversion(controller);
    ASSERT_TRUE(first);
    auto second = begin_conversion(controller);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "A PDF conversion is already running");
    // The refused second attempt must leave the running conversion alone, so its token is still
    // unfired.
    EXPECT_FALSE(first->token().stop_requested());
  }
  auto third = begin_conversion(controller);
  ASSERT_TRUE(third);
  // A new conversion never sees an earlier one's cancellation.
  EXPECT_FALSE(third->token().stop_requested());
}

TEST(ConversionSlot, CancelFiresTheGuardsTokenAndReturnsTheJob) {
  auto controller = std::make_shared<ConcurrencyController>();
  EXPECT_EQ(cancel_conversion(*controller).value(), std::nullopt);  // Idle: nothing to fire
  // An Idle slot has nowhere to keep the id. It is dropped, not saved up for the next conversion.
  set_job_id(*controller, "idle-job");
  EXPECT_EQ(current_job_id(*controller), std::nullopt);

  auto guard = begin_conversion(controller);
  ASSERT_TRUE(guard);
  // A running conversion without a job id answers the same empty value as an Idle slot; only the
  // fired token shows that the cancel reached it.
  EXPECT_EQ(cancel_conversion(*controller).value(), std::nullopt);
  EXPECT_TRUE(guard->token().stop_requested());
  // Cancelling again is harmless: a stop_source stays fired once it has been fired.
  EXPECT_EQ(cancel_conversion(*controller).value(), std::nullopt);
  EXPECT_TRUE(guard->token().stop_requested());

  // Job ids are still recorded after a cancel, and a later id replaces the earlier one, so the
  // next cancel answers "job-2".
  set_job_id(*controller, "job-1");
  set_job_id(*controller, "job-2");
  EXPECT_EQ(current_job_id(*controller), "job-2");
  EXPECT_EQ(cancel_conversion(*controller).value(), "job-2");
}

TEST(ConversionSlot, ReleaseDropsTheJobId) {
  auto controller = std::make_shared<ConcurrencyController>();
  {
    auto guard = begin_conversion(controller);
    set_job_id(*controller, "job-1");
  }
  // The first guard ended with its block, so this conversion starts from a new Running state and
  // must not inherit "job-1".
  auto guard = begin_conversion(controller);
  ASSERT_TRUE(guard);
  EXPECT_EQ(current_job_id(*controller), std::nullopt);
}

TEST(ConversionSlot, ABrokenLockRefusesEveryConversionForGood) {
  auto controller = std::make_shared<ConcurrencyController>();
  // Kept in an optional so that the guard can be ended by hand after the lock has broken.
  auto guard = std::make_optional(begin_conversion(controller).value());
  set_job_id(*controller, "job-1");
  ConcurrencyControllerTestAccess::throw_under_lock(*controller);

  // The slot was taken when the lock broke, yet the answer is the state error: with_slot returns
  // before looking at the slot.
  EXPECT_EQ(cancel_conversion(*controller).error(), "Conversion state is unavailable");
  EXPECT_EQ(current_job_id(*controller), std::nullopt);
  set_job_id(*controller, "job-2");
  guard.reset();  // the release does nothing either
  // Asked twice because a refusal must not repair the state.
  EXPECT_EQ(begin_conversion(controller).error(), "Conversion state is unavailable");
  EXPECT_EQ(begin_conversion(controller).error(), "Conversion state is unavailable");
}

// Stores `key` exactly as given (the save command trims, so a blank key can
// only come from an older or edited settings file).
void store_raw_key(UserSettingsState& state, const std::string& key) {
  // The sealing key comes from this device's id, so what is written here can be opened again on
  // the same device.
  const DeviceKey device_key = derive_device_key(get_or_create_device_id().value()).value();
  unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // GCM ciphertext is as long as its plaintext and the 16-byte tag follows it: the three-space key
  // takes 3 + 16 = 19 bytes.
  std::string sealed(key.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, device_key.data(), nonce);
  // A null output buffer feeds the label in as associated data: authenticated, not encrypted. It
  // has to go in before the key bytes.
  EVP_EncryptUpdate(ctx, nullptr, &length,
                    reinterpret_cast<const unsigned char*>(kMistralKeyLabel.data()),
                    static_cast<int>(kMistralKeyLabel.size()));
  EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(key.data()),
                    static_cast<int>(key.size()));
  // Finishing adds no bytes in GCM, but the tag can be read only after it.
  EVP_EncryptFinal_ex(ctx, out + length, &length);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + key.size());
  EVP_CIPHER_CTX_free(ctx);
  EncryptedSecret secret;
  secret.version = 1;
  secret.algorithm = std::string(kMistralKeyAlgorithm);
  secret.nonce_base64 = base64::encode(std::string_view(reinterpret_cast<char*>(nonce), 12));
  secret.ciphertext_base64 = base64::encode(sealed);
  ASSERT_TRUE(state.update([&](UserSettings& s) { s.mistral_api_key_encrypted = secret; }));
}

TEST(ResolveOcrApiKey, BlankIsNoneAndAKeyComesBackUntrimmed) {
  testing::TempHome home;
  auto state = init_user_settings().value();
  EXPECT_EQ(resolve_ocr_api_key(*state).value(), std::nullopt);
  // U+3000 is the ideographic space, so blankness covers more than ASCII whitespace. The last case
  // keeps both its spaces: a key that is not blank comes back unchanged.
  const struct {
    std::string stored;
    std::optional<std::string> resolved;
  } cases[] = {{"   ", std::nullopt}, {"\u3000\t", std::nullopt}, {" sk-1 ", " sk-1 "}};
  for (const auto& c : cases) {
    store_raw_key(*state, c.stored);
    EXPECT_EQ(resolve_ocr_api_key(*state).value(), c.resolved) << '"' << c.stored << '"';
  }
  // A key that no longer opens answers the store's text.
  ASSERT_TRUE(
      state->update([](UserSettings& s) { s.mistral_api_key_encrypted->nonce_base64 = "!"; }));
  // "!" is not a base64 character. A damaged secret has to show up as an error, not as "no key
  // stored".
  EXPECT_EQ(resolve_ocr_api_key(*state).error(),
            "Parse Error: Stored Mistral API key nonce is invalid");
}

}  // namespace
}  // namespace nimbrel
