/*
 * Runs the key storage against real settings in a temporary home, and the strict base64 decoder it
 * relies on. The storage tests save a key first and then look at the settings, or alter the stored
 * record or the file and load again. Replacement random sources make the nonce request observable.
 * The error texts are compared in full, so rewording a message in the module breaks these tests.
 */
#include "infrastructure/mistral_key.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "infrastructure/base64.hpp"
#include "infrastructure/unicode_text.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

// In-process tests over a throw-away home.
class MistralKey : public ::testing::Test {
 protected:
  testing::TestApp t;
  // Looks the settings up through the app on each call; `t` must stay alive while the reference is
  // used.
  UserSettingsState& state() { return *t.app.user_settings; }
  std::filesystem::path settings_path() { return t.home.data_dir() / "settings.json"; }
};

// The rows cover ASCII and Unicode white space at the ends, hints counted in characters instead of
// bytes, and a key shorter than four characters. The four emoji take 16 bytes but count as four.
TEST_F(MistralKey, StoresTheTrimmedKeyAndLoadsItBack) {
  const std::pair<std::string, std::string> rows[] = {
      {"  sk-abc123\n", "c123"},
      {"\t\xC2\xA0key-with-nbsp\xE3\x80\x80", "nbsp"},
      {"sk-ключ", "ключ"},
      {"ab", "ab"},
      {"sk-😀😁😂🤣", "😀😁😂🤣"},
  };
  // The rows share one settings state, so each save also has to replace the key and hint of the
  // row before.
  for (const auto& [entered, hint] : rows) {
    auto stored = store_mistral_api_key(state(), entered);
    ASSERT_TRUE(stored.ok()) << stored.error().display();
    EXPECT_EQ(*stored, hint);
    auto loaded = load_mistral_api_key(state());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->value(), std::string(unicode::trim(entered)));
    EXPECT_EQ(state().snapshot().mistral_api_key_hint, hint);
  }
}

TEST_F(MistralKey, AFailingRandomSourceFailsTheSaveAndKeepsTheSettings) {
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-first").ok());
  // The file is compared as text, so even a rewrite with different formatting would count as a
  // change.
  const std::string before = testing::read_file(settings_path());
  // Stays 0 if the source is never called, so the later check for 12 also proves that the save
  // asked for a nonce.
  std::size_t asked = 0;
  auto broken = [&](unsigned char*, std::size_t length) {
    asked = length;
    return false;
  };
  auto stored = store_mistral_api_key(state(), "sk-second", broken);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, AppErrorKind::Internal);
  EXPECT_EQ(asked, 12u);
  EXPECT_EQ(testing::read_file(settings_path()), before);
  EXPECT_EQ(load_mistral_api_key(state())->value(), "sk-first");
}

TEST_F(MistralKey, EverySaveDrawsItsOwnNonceFromTheSource) {
  std::vector<std::string> nonces;
  auto recording = [&](unsigned char* out, std::size_t length) {
    // Real random bytes, noted after they are drawn, so `nonces` holds exactly what the save
    // received.
    const bool ok = system_random_source()(out, length);
    nonces.emplace_back(reinterpret_cast<char*>(out), length);
    return ok;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_mistral_api_key(state(), "sk-same", recording).ok());
    // The stored nonce must be the drawn one, not merely a different one each time.
    EXPECT_EQ(*base64::decode_strict(state().snapshot().mistral_api_key_encrypted->nonce_base64),
              nonces.back());
  }
  // Three saves and three entries: the source is called once per save. The key text is the same
  // throughout, so only the nonce can set the saves apart.
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
}

TEST_F(MistralKey, HandEditedValuesFailWithTheirOwnTexts) {
  // 13 bytes of key + 16 of tag = 29 bytes: the base64 ends in "=".
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-0123456789").ok());
  // A copy of the intact record, from which each row starts, so edits do not add up.
  const EncryptedSecret good = *state().snapshot().mistral_api_key_encrypted;
  ASSERT_EQ(good.ciphertext_base64.back(), '=');
  std::string sealed = *base64::decode_strict(good.ciphertext_base64);
  std::string tampered = sealed;
  // Flips one bit of the first ciphertext byte. The length and the base64 stay valid, so only the
  // tag check can notice.
  tampered[0] = static_cast<char>(tampered[0] ^ 1);

  struct Row {
    std::function<void(EncryptedSecret&)> edit;
    std::string expected;
  };
  const std::string unsupported = "Parse Error: Unsupported Mistral API key format";
  const std::string bad_nonce = "Parse Error: Stored Mistral API key nonce is invalid";
  const std::string bad_cipher = "Parse Error: Stored Mistral API key ciphertext is invalid";
  const std::string undecryptable =
      "Authentication Error: The saved Mistral API key cannot be decrypted on this device. Enter "
      "it again.";
  // The rows follow the order of the checks in loading: format, nonce, base64 of the ciphertext,
  // then decryption. "eleven byte" is 11 bytes, one short of a nonce, and 15 bytes are one short
  // of a tag.
  const Row rows[] = {
      {[](EncryptedSecret& s) { s.version = 2; }, unsupported},
      {[](EncryptedSecret& s) { s.algorithm = "aes-256-gcm"; }, unsupported},
      {[](EncryptedSecret& s) { s.nonce_base64 = base64::encode("eleven byte"); }, bad_nonce},
      {[](EncryptedSecret& s) { s.nonce_base64 = " " + s.nonce_base64.substr(1); }, bad_nonce},
      {[](EncryptedSecret& s) { s.ciphertext_base64.pop_back(); }, bad_cipher},
      {[](EncryptedSecret& s) { s.ciphertext_base64 += "\n"; }, bad_cipher},
      {[&](EncryptedSecret& s) { s.ciphertext_base64 = base64::encode(tampered); }, undecryptable},
      {[&](EncryptedSecret& s) { s.ciphertext_base64 = base64::encode(sealed.substr(0, 15)); },
       undecryptable},
      {[](EncryptedSecret& s) { s.ciphertext_base64 = ""; }, undecryptable},
  };
  for (const auto& row : rows) {
    EncryptedSecret edited = good;
    row.edit(edited);
    // Written through the settings state, so loading sees the edited record as it would see a
    // stored one.
    ASSERT_TRUE(
        state().update([&](UserSettings& s) { s.mistral_api_key_encrypted = edited; }).ok());
    auto loaded = load_mistral_api_key(state());
    ASSERT_FALSE(loaded.ok()) << row.expected;
    EXPECT_EQ(loaded.error().display(), row.expected);
    // A failing load leaves the stored value as it was.
    EXPECT_EQ(state().snapshot().mistral_api_key_encrypted->ciphertext_base64,
              edited.ciphertext_base64);
  }

  // Bytes that are not UTF-8 decrypt, but are refused as a key.
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-\xFF\xFE-broken").ok());
  // The save succeeds and the tag matches, so this error can come only from the encoding check
  // after decryption.
  EXPECT_EQ(load_mistral_api_key(state()).error().display(),
            "Parse Error: Stored Mistral API key is not valid UTF-8");
}

TEST_F(MistralKey, AVersionOutOfRangeMakesTheSettingsFileUnreadable) {
  ASSERT_TRUE(store_mistral_api_key(state(), "sk-abc").ok());
  std::string text = testing::read_file(settings_path());
  // The search depends on the file's spacing, with one blank after the colon; the assertion stops
  // the test if that changes. The 12 replaced characters are the whole match.
  const auto pos = text.find("\"version\": 1");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 12, "\"version\": 256");
  std::ofstream(settings_path(), std::ios::trunc) << text;
  // The file is refused on reading, before loading the key could report an unsupported format.
  EXPECT_FALSE(init_user_settings_at(settings_path()).ok());
}

// Each byte string has one accepted spelling. "YQ==" and "YR==" would both give "a", since they
// differ only in the four bits left over after the first byte; those bits must be zero, so "YR=="
// is refused.
TEST(Base64, DecodesOnlyCanonicalText) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YQ", std::nullopt},      // padding missing
      {"YR==", std::nullopt},    // leftover bits not zero
      {"YWJ=", std::nullopt},    // leftover bits not zero
      {"Y Q==", std::nullopt},   // white space
      {"YQ==\n", std::nullopt},  // white space
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YW-j", std::nullopt},  // URL-safe alphabet is not this one
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& [text, expected] : rows) {
    auto decoded = base64::decode_strict(text);
    EXPECT_EQ(decoded.ok(), expected.has_value()) << text;
    // Compared only when both sides have a value; a mismatch in success has already been reported
    // above.
    if (decoded.ok() && expected) {
      EXPECT_EQ(*decoded, *expected) << text;
    }
  }
  for (const std::string bytes : {"", "a", "ab", "abc", "abcd", "\xFF\x00\x80"})
    EXPECT_EQ(base64::decode_strict(base64::encode(bytes)).value(), bytes);
}

}  // namespace
}  // namespace nimbrel
