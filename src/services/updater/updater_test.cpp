// The updater's pieces without a network: versions, release times, the
// manifest, minisign signatures made by the real minisign tool, and the
// progress throttle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "infrastructure/base64.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/update_commands.hpp"
#include "services/updater/update_feed.hpp"
#include "testing/test_support.hpp"
#include "updater_test_support.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The rows cover the precedence rules: number fields compare as numbers, so 1.9.0 comes before
// 1.10.0 and beta.2 before beta.11. A numeric prerelease field sorts before a worded one, a list
// of fields before a longer one that extends it, and a prerelease before its release.
TEST(SemVer, OrdersVersionsBySemanticVersioning) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ordered[] = {
      {"1.0.0", "1.0.1"},
      {"1.0.0", "1.1.0"},
      {"1.9.0", "1.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.9.0", "1.0.0"},
      {"1.0.0-1", "1.0.0-a"},
  };
  for (const auto& [a, b] : ordered) {
    auto va = parse_semver(a);
    auto vb = parse_semver(b);
    // Stops the test on an unparsed row, since the lines below dereference both values.
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_LT(compare(*va, *vb), 0) << a << " < " << b;
    // The swapped order is checked as well, so a compare() that answered negative for any pair
    // would fail here.
    EXPECT_GT(compare(*vb, *va), 0) << b << " > " << a;
  }
  // Build metadata after "+" takes no part in the order, so both sides count as equal.
  EXPECT_EQ(compare(*parse_semver("1.0.0+build.7"), *parse_semver("1.0.0")), 0);
  // Refused are a wrong number of parts, leading zeros in a number, empty fields, a "v" prefix and
  // a letter as patch number. The last row's major is 2^64, one more than an unsigned 64-bit
  // number holds, and must be refused rather than wrap to 0.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0",
                          "1.0.0-a..b", "1.0.x", "", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseTime, IsWrittenWithItsOffsetAndFraction) {
  // The hour drops its leading zero (09 becomes 9), while minutes and seconds keep theirs. The
  // fraction drops trailing zeros but keeps at least one digit, so .250 becomes .25 and no
  // fraction becomes .0. Lower-case "t" and "z" are read too, and an offset of -00:00 is written
  // with a plus.
  const std::pair<const char*, const char*> rows[] = {
      {"2025-10-01T12:00:00Z", "2025-10-01 12:00:00.0 +00:00:00"},
      {"2025-10-01T09:05:07.250+02:30", "2025-10-01 9:05:07.25 +02:30:00"},
      {"2024-02-29T00:00:00.000000001-05:00", "2024-02-29 0:00:00.000000001 -05:00:00"},
      {"2025-01-31t23:59:59.5z", "2025-01-31 23:59:59.5 +00:00:00"},
      {"2025-01-01T00:00:00-00:00", "2025-01-01 0:00:00.0 +00:00:00"},
  };
  // A refused time becomes "(none)", which equals no expected text, so the row fails with its
  // input shown instead of reading an empty value.
  for (const auto& [in, out] : rows)
    EXPECT_EQ(format_release_time(in).value_or("(none)"), out) << in;
  // 2025 is no leap year, so its February 29 is refused while the 2024 one above is accepted. The
  // offset is required and needs its colon, a point needs digits after it, and nothing may follow
  // the time.
  for (const char* bad : {"2025-10-01", "2025-10-01T12:00:00", "2025-02-29T00:00:00Z",
                          "2025-13-01T00:00:00Z", "2025-10-01T24:00:00Z", "2025-10-01T12:00:00.Z",
                          "2025-10-01T12:00:00+0200", "2025-10-01T12:00:00Z junk"})
    EXPECT_FALSE(format_release_time(bad)) << bad;
}

// Builds the manifest by pasting text without escaping. `extra` lands right after the platforms
// value, so it must be empty or begin with a comma, as in `,"required":true`.
std::string manifest(
    const std::string& version, const std::string& extra = "",
    const std::string& platforms =
        R"({"linux-x86_64":{"url":"https://u.example/p.tar.gz","signature":"c2ln"}})") {
  return R"({"version":")" + version + R"(","platforms":)" + platforms + extra + "}";
}

TEST(Manifest, OffersOnlyANewerVersionAndTakesRequiredOnlyAsTrue) {
  struct Row {
    std::string text;
    bool offered;
    bool required;
  };
  // The running version is 1.0.0 for all rows. A prerelease of 1.0.1 is above it and offered,
  // 1.0.0-rc.1 is below it and not. A `required` of another type reads as false without failing
  // the manifest, and `required` does not get an equal version offered.
  const Row rows[] = {
      {manifest("1.0.1"), true, false},
      {manifest("1.0.1", R"(,"required":true)"), true, true},
      {manifest("1.0.1", R"(,"required":"true")"), true, false},
      {manifest("1.0.1", R"(,"required":1)"), true, false},
      {manifest("1.0.1", R"(,"required":null)"), true, false},
      {manifest("1.0.0", R"(,"required":true)"), false, false},
      {manifest("0.9.0"), false, false},
      {manifest("1.0.1-rc.1"), true, false},
      {manifest("1.0.0-rc.1"), false, false},
  };
  for (const auto& row : rows) {
    auto read = read_manifest(row.text, "1.0.0");
    // Nothing newer is a successful read holding an empty optional, not an error, so the read must
    // succeed in every row and the offer is looked for one level deeper.
    ASSERT_TRUE(read) << row.text << ": " << read.error();
    EXPECT_EQ(read->has_value(), row.offered) << row.text;
    if (read->has_value()) {
      EXPECT_EQ((*read)->required, row.required) << row.text;
    }
  }
  // The unknown member `extra` must not disturb the read, and `pub_date` comes back in the form
  // that format_release_time writes.
  auto full = read_manifest(
      manifest("1.0.1", R"(,"notes":"Fixes","pub_date":"2025-10-01T12:00:00Z","extra":[1])"),
      "1.0.0");
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->notes.value_or(""), "Fixes");
  EXPECT_EQ((*full)->date.value_or(""), "2025-10-01 12:00:00.0 +00:00:00");
  EXPECT_EQ((*full)->url, "https://u.example/p.tar.gz");
  EXPECT_EQ((*full)->signature, "c2ln");
}

TEST(Manifest, RefusesWhatItCannotReadWithAClearText) {
  // Each row is matched by a fragment of the error, which leaves the surrounding wording free. A
  // manifest without this platform's entry is an error, not the absence of an update. Unlike
  // `required`, a `notes` or `pub_date` of the wrong kind fails the whole read.
  const std::pair<std::string, std::string> rows[] = {
      {"{\"version\":\"1.0.1\",", "not valid JSON"},
      {"{\"version\":\"1.0.1\"} x", "not valid JSON"},
      {"[1]", "not an object"},
      {R"({"platforms":{}})", "names no version"},
      {manifest("1.0"), "\"1.0\" is not a semantic version"},
      {manifest("1.0.1", "", R"({"windows-x86_64":{"url":"u","signature":"s"}})"),
       "no \"linux-x86_64\" entry"},
      {manifest("1.0.1", "", R"({"linux-x86_64":{"signature":"s"}})"), "has no url"},
      {manifest("1.0.1", R"(,"pub_date":"yesterday")"), "not an RFC 3339 time"},
      {manifest("1.0.1", R"(,"notes":5)"), "not text"},
  };
  for (const auto& [text, expected] : rows) {
    auto read = read_manifest(text, "1.0.0");
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(expected), std::string::npos) << text << " -> " << read.error();
  }
}

TEST(Minisign, VerifiesRealSignaturesAndRefusesEveryAlteration) {
  testing::TempHome home;
  const fs::path dir = home.root();
  const auto key = make_minisign_key(dir / "k");
  const auto other = make_minisign_key(dir / "other");
  write_file(dir / "package", std::string(100000, 'x') + "tail");
  const std::string prehashed = sign_with_minisign(key, dir / "package", false);
  // Both signatures go to the same package.minisig file. The first was already read into
  // `prehashed`, so overwriting the file does not touch it.
  const std::string legacy = sign_with_minisign(key, dir / "package", true);

  auto public_key = parse_public_key(key.public_key_base64);
  ASSERT_TRUE(public_key) << public_key.error();
  auto hash_of = [](const fs::path& file) {
    PackageHash hash;
    hash.update(read_file(file));
    return hash.finish();
  };
  // Gives one text for whichever stage refused: the signature's parsing or its verification. Both
  // the hash and the file are handed over because a prehashed minisign signature covers the
  // package's hash, while a legacy one covers the file's own bytes.
  auto verify = [&](const std::string& sig_base64, const fs::path& file,
                    const MinisignPublicKey& with) -> std::string {
    auto sig = parse_signature(sig_base64);
    if (!sig)
      return sig.error();
    auto ok = verify_signature(with, *sig, hash_of(file), file);
    return ok ? "ok" : ok.error();
  };

  EXPECT_EQ(verify(prehashed, dir / "package", *public_key), "ok");
  EXPECT_EQ(verify(legacy, dir / "package", *public_key), "ok");
  // Shows that the two "ok" results above came from different algorithms and not from the same one
  // twice.
  EXPECT_TRUE(parse_signature(prehashed)->prehashed);
  EXPECT_FALSE(parse_signature(legacy)->prehashed);

  // A changed byte, for both algorithms.
  std::string changed = read_file(dir / "package");
  // Offset 5000 lies in the run of 'x', so the content changes while the length stays the same.
  changed[5000] = 'y';
  write_file(dir / "changed", changed);
  EXPECT_EQ(verify(prehashed, dir / "changed", *public_key),
            "the update's signature does not match the package");
  EXPECT_EQ(verify(legacy, dir / "changed", *public_key),
            "the update's signature does not match the package");

  // Another key.
  EXPECT_EQ(verify(prehashed, dir / "package", *parse_public_key(other.public_key_base64)),
            "the update is signed with another key");

  // An edited trusted comment.
  std::string sig_file = *base64::decode_strict(prehashed);
  // The searched text is 18 characters long, so `at` is the first character of the comment. Its
  // leading newline keeps the search from matching inside "untrusted comment: " on the first line.
  // The package's own signature stays intact, so only the check of the comment can refuse.
  const auto at = sig_file.find("\ntrusted comment: ") + 18;
  sig_file.insert(at, "x");
  EXPECT_EQ(verify(base64::encode(sig_file), dir / "package", *public_key),
            "the update's trusted comment does not match its signature");

  EXPECT_EQ(verify("not base64!", dir / "package", *public_key),
            "the update's signature is not a minisign signature");
}

TEST(Minisign, ReadsKeysWhoseCommentDropsLeadingZerosOfTheKeyId) {
  // The comment line's length follows the key id's written digits, so the
  // key file's base64 text is not always 152 characters long.
  testing::TempHome home;
  const auto key = make_minisign_key(home.root() / "k");
  std::string file = *base64::decode_strict(key.public_key_base64);
  // "public key " is 11 characters long; the id runs from there to the end of the first line.
  const auto id_at = file.find("public key ") + 11;
  const auto id_end = file.find('\n');
  file.replace(id_at, id_end - id_at, "1B2");
  auto shorter = parse_public_key(base64::encode(file));
  ASSERT_TRUE(shorter) << shorter.error();
  // Guards the test itself: cutting a 16-digit id to 3 takes the file from 113 bytes to 100, and
  // its base64 from 152 characters to 136.
  EXPECT_NE(base64::encode(file).size(), 152u);
  EXPECT_EQ(shorter->key, parse_public_key(key.public_key_base64)->key);

  // These lack, in turn, a key of full length, a key line at all, and a full-length key under a
  // valid comment.
  for (const std::string& bad : {std::string("RWQ="), base64::encode("untrusted comment: x\n"),
                                 base64::encode("untrusted comment: x\nRWQ=\n")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

struct ThrottleRow {
  const char* name;
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  // Each reported event as {downloaded, percent or -1}.
  std::vector<std::pair<std::uint64_t, int>> expected;
};

TEST(DownloadThrottle, ReportsEachWholePercentOrEach512KiB) {
  // The percent is the quotient times 100, cut to a whole number: 29 / 100 * 100 gives 28.99... in
  // floating point, hence 28. It stops at 100 when more arrives than was announced. A total of 0
  // counts as announced and reports 100 for each chunk.
  std::vector<ThrottleRow> rows = {
      {"thirds", {300, 300, 400}, 1000, {{300, 30}, {600, 60}, {1000, 100}}},
      {"quotient first", {29, 28}, 100, {{29, 28}, {57, 56}}},
      {"announced zero", {10, 10}, 0, {{10, 100}, {20, 100}}},
      {"past the total", {60, 60}, 100, {{60, 60}, {120, 100}}},
  };
  {
    ThrottleRow big{"100 MB in 8 KiB", {}, 100'000'000, {}};
    std::uint64_t sent = 0;
    while (sent < 100'000'000) {
      // Trims the last chunk: 12207 full chunks make 99,999,744 bytes, leaving 256 to land exactly
      // on the total.
      const std::uint64_t c = std::min<std::uint64_t>(8192, 100'000'000 - sent);
      big.chunks.push_back(c);
      sent += c;
    }
    rows.push_back(big);
  }
  {
    // The first chunk is reported at once, then each crossing of a multiple of 524288. The second
    // report comes at 524288 and not at 589824, so the step is counted from zero and not from the
    // last report.
    ThrottleRow unknown{"2 MiB in 64 KiB, no length",
                        std::vector<std::uint64_t>(32, 65536),
                        std::nullopt,
                        {{65536, -1}, {524288, -1}, {1048576, -1}, {1572864, -1}, {2097152, -1}}};
    rows.push_back(unknown);
  }
  for (const auto& row : rows) {
    // The counters carry the progress from chunk to chunk, so each row needs fresh ones.
    DownloadCounters counters;
    std::vector<std::pair<std::uint64_t, int>> got;
    for (auto c : row.chunks) {
      if (auto p = count_chunk(counters, c, row.total)) {
        EXPECT_EQ(p->phase, "downloading");
        EXPECT_EQ(p->total, row.total);
        got.emplace_back(p->downloaded, p->percent ? static_cast<int>(*p->percent) : -1);
      }
    }
    // This row is checked by rule instead of by a list: 12208 chunks must yield one event for each
    // percent from 1 to 100, so the chunks before the first whole percent stay silent.
    if (std::string(row.name) == "100 MB in 8 KiB") {
      ASSERT_EQ(got.size(), 100u);
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].second, static_cast<int>(i + 1));
      EXPECT_EQ(got.back().first, 100'000'000u);
    } else {
      EXPECT_EQ(got, row.expected) << row.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel::updater
