/*
 * Decides whether the feed's JSON manifest offers something newer than the running program, and
 * turns it into an UpdateOffer if so. read_manifest parses both versions with parse_semver, ranks
 * them with compare, and only then reads the remaining fields. The outcome is an error text, an
 * empty optional when nothing is newer, or a filled offer. The helpers work on string views over
 * the caller's text, and the pieces become owned strings once they enter a SemVer or an offer. No
 * state is kept between calls.
 */
#include "services/updater/update_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "infrastructure/json_records.hpp"

namespace nimbrel::updater {
namespace {

// Plain range tests do not depend on the locale and are defined for negative char values, unlike
// std::isdigit.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The empty test is needed because std::all_of returns true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A numeric part: digits, no leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  // A value past 64 bits is reported through ec, so 18446744073709551616 is refused rather than
  // wrapped.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  return value;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty input gives one empty piece.
// The callers rely on this to reject stray dots. The pieces are views into s and must not outlive
// its buffer.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    s.remove_prefix(at + 1);
  }
}

// numeric_rule is true for pre-release identifiers, where "01" is refused, and false for build
// metadata, where it is accepted. "01a" passes either way because it is not all digits.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
      return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
      return false;
  }
  return true;
}

// Numeric identifiers are compared as text because parse_semver sets no size limit on them, so a
// conversion could overflow. "2" ranks below "10" by length, and a numeric identifier ranks below
// one with letters or hyphens.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size())
      return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num)
    return a_num ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

bool leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12 because it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t width) {
  // A successful result also proves that s reaches pos + width, so the caller may index the
  // separators before that point.
  if (pos + width > s.size())
    return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(s[i]))
      return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

std::string describe(const json::Value& v) {
  return json::describe_unexpected(v);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  // Needed because splitting an empty pre would still yield one empty identifier, which would turn
  // a plain release into a pre-release.
  bool has_pre = false;
  // Build metadata is cut off first because it may contain hyphens: in "1.0.0+a-b" the hyphen must
  // not start a pre-release. It is validated, then dropped.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(split(core.substr(plus + 1), '.'), false))
      return std::nullopt;
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-x-y" has the single identifier "x-y".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    has_pre = true;
    core = core.substr(0, dash);
    if (!valid_identifiers(split(pre, '.'), true))
      return std::nullopt;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3)
    return std::nullopt;
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  SemVer v{*major, *minor, *patch, {}};
  if (has_pre)
    for (auto id : split(pre, '.'))
      v.prerelease.emplace_back(id);
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major)
    return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor)
    return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch)
    return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? 1 : -1;
  // Identifiers are compared pairwise over the shorter list, and the first difference decides.
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0)
      return c;
  // The shared identifiers are equal here, so the longer list ranks higher: "1.0.0-rc" is below
  // "1.0.0-rc.1".
  if (a.prerelease.size() != b.prerelease.size())
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
  return 0;
}

std::optional<std::string> format_release_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  // The optionals must be tested before the separators are indexed: a present second means s has
  // at least 19 characters.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // The month range comes before days_in_month in the condition, which protects its table lookup.
  // Second 60 is accepted for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::string fraction;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && is_digit(s[pos]))
      fraction += s[pos++];
    if (fraction.empty())
      return std::nullopt;
    // Nanoseconds at most, as the time is kept.
    if (fraction.size() > 9)
      fraction.resize(9);
  }
  // ".120" becomes "12" and ".000" becomes "0". Stopping at one character keeps that last zero.
  while (fraction.size() > 1 && fraction.back() == '0')
    fraction.pop_back();
  if (fraction.empty())
    fraction.push_back('0');
  if (pos >= s.size())
    return std::nullopt;
  char sign = '+';
  int off_hours = 0;
  int off_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto h = digits(s, pos + 1, 2);
    auto m = digits(s, pos + 4, 2);
    // Having read the minutes at pos + 4 proves that s[pos + 3] exists.
    if (!h || !m || s[pos + 3] != ':' || *h > 23 || *m > 59)
      return std::nullopt;
    // A zero offset gets a plus sign, so "-00:00" and "Z" both come out as "+00:00:00".
    sign = (*h == 0 && *m == 0) ? '+' : s[pos];
    off_hours = *h;
    off_minutes = *m;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size())
    return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day,
                     *hour, *minute, *second, fraction, sign, off_hours, off_minutes);
}

Result<std::optional<UpdateOffer>, std::string> read_manifest(std::string_view text,
                                                              std::string_view current_version) {
  auto tree = json::parse(text);
  if (!tree)
    return fail(fmt::format("the update feed's answer is not valid JSON: {}", tree.error()));
  const json::Value& root = *tree;
  if (!root.is_object())
    return fail(fmt::format("the update feed's answer is {}, not an object", describe(root)));

  const json::Value* version = root.find("version");
  if (version == nullptr || version->kind != json::Value::Kind::String)
    return fail(std::string("the update feed names no version"));
  const auto offered = parse_semver(version->text);
  if (!offered)
    return fail(
        fmt::format("the update feed's version \"{}\" is not a semantic version", version->text));
  const auto current = parse_semver(current_version);
  if (!current)
    return fail(
        fmt::format("the running version \"{}\" is not a semantic version", current_version));
  // Equal and older versions end here, before the other fields are read, so faults in those go
  // unreported when there is nothing to offer. "1.4.0+b2" against "1.4.0" counts as equal.
  if (compare(*offered, *current) <= 0)
    return std::optional<UpdateOffer>();

  UpdateOffer offer;
  offer.version = version->text;
  // A missing or null value leaves the field empty, while a value of another type fails the whole
  // read. pub_date follows the same rule.
  if (const json::Value* notes = root.find("notes"); notes != nullptr && !notes->is_null()) {
    if (notes->kind != json::Value::Kind::String)
      return fail(fmt::format("the update feed's notes are {}, not text", describe(*notes)));
    offer.notes = notes->text;
  }
  if (const json::Value* date = root.find("pub_date"); date != nullptr && !date->is_null()) {
    if (date->kind != json::Value::Kind::String)
      return fail(fmt::format("the update feed's pub_date is {}, not text", describe(*date)));
    offer.date = format_release_time(date->text);
    if (!offer.date)
      return fail(
          fmt::format("the update feed's pub_date \"{}\" is not an RFC 3339 time", date->text));
  }
  // A wrong type is not an error here: the string "true" or the number 1 simply counts as false.
  const json::Value* required = root.find("required");
  offer.required =
      required != nullptr && required->kind == json::Value::Kind::Bool && required->boolean;

  const json::Value* platforms = root.find("platforms");
  if (platforms == nullptr || !platforms->is_object())
    return fail(std::string("the update feed lists no platforms"));
  // Only this platform's entry is examined, so the content of other entries cannot make the read
  // fail.
  const json::Value* entry = platforms->find(kPlatform);
  if (entry == nullptr || !entry->is_object())
    return fail(fmt::format("the update feed has no \"{}\" entry", kPlatform));
  const json::Value* url = entry->find("url");
  const json::Value* signature = entry->find("signature");
  if (url == nullptr || url->kind != json::Value::Kind::String || url->text.empty())
    return fail(fmt::format("the update feed's \"{}\" entry has no url", kPlatform));
  if (signature == nullptr || signature->kind != json::Value::Kind::String)
    return fail(fmt::format("the update feed's \"{}\" entry has no signature", kPlatform));
  offer.url = url->text;
  offer.signature = signature->text;
  return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace nimbrel::updater
