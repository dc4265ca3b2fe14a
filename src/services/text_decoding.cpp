/*
 * Turns the bytes of an answer body into UTF-8 text in two stages: choose an encoding, then run
 * its decoder. decode_text takes the charset from the Content-Type through charset_of, maps it
 * with encoding_for_label, lets a byte-order mark replace that choice and switches on the result.
 * UTF-8 and UTF-16 are decoded by hand, while legacy charsets go through ICU to UTF-16 units and
 * then through the same UTF-16 decoder, so surrogates are handled in one place. If the ICU route
 * fails, the bytes are read as UTF-8 instead.
 */
#include "services/text_decoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

#include "infrastructure/unicode_text.hpp"

namespace nimbrel::http {
namespace {

// Names the decoding route, not the charset: all the legacy charsets share icu and are told apart
// by Chosen::icu_name. A new value needs its own case in decode_text.
enum class Encoding { utf8, utf16le, utf16be, replacement, user_defined, icu };

// One row of the lookup table. Several labels may lead to the same encoding.
struct EncodingLabel {
  std::string_view label;
  // Either one of the five names that encoding_for_label tests for, spelled exactly as there, or a
  // name that is handed to ucnv_open as it stands.
  std::string_view encoding;
};

// The WHATWG Encoding Standard's labels and the encodings they name.
constexpr EncodingLabel kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gb18030"},
    {"csgb2312", "gb18030"},
    {"csiso58gb231280", "gb18030"},
    {"gb2312", "gb18030"},
    {"gb_2312", "gb18030"},
    {"gb_2312-80", "gb18030"},
    {"gbk", "gb18030"},
    {"iso-ir-58", "gb18030"},
    {"x-gbk", "gb18030"},
    {"gb18030", "gb18030"},
    {"big5", "Big5-HKSCS"},
    {"big5-hkscs", "Big5-HKSCS"},
    {"cn-big5", "Big5-HKSCS"},
    {"csbig5", "Big5-HKSCS"},
    {"x-x-big5", "Big5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "windows-31j"},
    {"ms932", "windows-31j"},
    {"ms_kanji", "windows-31j"},
    {"shift-jis", "windows-31j"},
    {"shift_jis", "windows-31j"},
    {"sjis", "windows-31j"},
    {"windows-31j", "windows-31j"},
    {"x-sjis", "windows-31j"},
    {"cseuckr", "windows-949"},
    {"csksc56011987", "windows-949"},
    {"euc-kr", "windows-949"},
    {"iso-ir-149", "windows-949"},
    {"korean", "windows-949"},
    {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"},
    {"ksc5601", "windows-949"},
    {"ksc_5601", "windows-949"},
    {"windows-949", "windows-949"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The default is UTF-8, which is what decode_text uses when there is no Content-Type, no charset
// parameter and no byte-order mark.
struct Chosen {
  Encoding encoding = Encoding::utf8;
  // The ICU converter's name when `encoding` is icu.
  std::string_view icu_name;
};

Chosen encoding_for_label(std::string_view label) {
  // charset_of trims outside the quotes only, so white space inside them, as in " utf-8 ", is
  // removed here.
  label = trim_ascii(label);
  for (const auto& entry : kLabels) {
    if (!equals_ignoring_case(entry.label, label))
      continue;
    const std::string_view name = entry.encoding;
    // These comparisons are exact, unlike the label match above. A table row whose encoding is
    // spelled differently from these names would fall through to ICU.
    if (name == "UTF-8")
      return {Encoding::utf8, {}};
    if (name == "UTF-16LE")
      return {Encoding::utf16le, {}};
    if (name == "UTF-16BE")
      return {Encoding::utf16be, {}};
    if (name == "replacement")
      return {Encoding::replacement, {}};
    if (name == "x-user-defined")
      return {Encoding::user_defined, {}};
    return {Encoding::icu, name};
  }
  // An unknown label is treated like a missing one, so a bad header still gives text.
  return {Encoding::utf8, {}};
}

// The charset parameter of a Content-Type value, quotes removed.
std::optional<std::string> charset_of(std::string_view content_type) {
  // The media type before the first semicolon is skipped. pos stands on the semicolon before the
  // next parameter, or is npos when none is left.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    // next counts from the start of rest, which begins one past pos. In "a;b;c=d" pos is 1 and
    // next is 1, so pos becomes 1 + 1 + 1 = 3, the second semicolon. It moves on before the checks
    // below, because their continue would otherwise loop on the same parameter.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (!equals_ignoring_case(trim_ascii(param.substr(0, eq)), "charset"))
      continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one,
    // which would make size() - 2 wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // The first charset parameter wins; later ones are not looked at.
    return std::string(value);
  }
  return std::nullopt;
}

constexpr char32_t kReplacement = 0xFFFD;

// The WHATWG UTF-8 decoder: each maximal ill-formed subsequence becomes one
// U+FFFD, the byte that broke it is read again.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  // Well-formed input comes out at the same length. Malformed bytes can make the output longer,
  // since U+FFFD takes three bytes, and the string then grows.
  out.reserve(bytes.size());
  char32_t code_point = 0;
  // needed is the number of continuation bytes the current lead byte asks for, 0 between
  // characters; seen is how many of them have been read.
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them, and it must be back at 80 to BF before any other byte is judged.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        // The two-byte leads below start at C2, because C0 and C1 could only encode ASCII in an
        // overlong form.
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a second byte below A0 would be an overlong form of a character under U+0800;
        // after ED one above 9F would encode a surrogate, U+D800 to U+DFFF.
        if (b == 0xE0)
          lower = 0xA0;
        if (b == 0xED)
          upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a second byte below 90 would be an overlong form of a character under U+10000;
        // after F4 one above 8F would go past U+10FFFF.
        if (b == 0xF0)
          lower = 0x90;
        if (b == 0xF4)
          upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        // A stray continuation byte, or one that cannot start a character (C0, C1, F5 to FF), is
        // consumed and replaced by itself.
        unicode::append_utf8(out, kReplacement);
      }
      continue;
    }
    // For ED A0 80, A0 is above the narrowed limit 9F: ED gives one U+FFFD, then A0 and 80 are
    // each read as a start and give one more, three in all. Since needed is 0 by then, the next
    // round does consume the byte and the loop moves on.
    if (b < lower || b > upper) {
      // Not consumed: it starts the next sequence.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      unicode::append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 after the second
    // byte and 0x20AC after the third, the euro sign.
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      unicode::append_utf8(out, code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  // The input ended inside a character; the part that was read counts as one malformed sequence.
  if (needed != 0)
    unicode::append_utf8(out, kReplacement);
  return out;
}

// Pairs bytes into 16-bit units and joins surrogate pairs. A leading surrogate is held in lead
// until the next unit shows whether it has a partner.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::optional<char16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    // The cast to unsigned comes first, because a negative char would spread its sign over the
    // high byte when the two are joined.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto unit = static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    if (lead) {
      const char16_t first = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unicode::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The held surrogate had no partner. Only that one is replaced; the current unit goes on to
      // the checks below and may itself be a new lead.
      unicode::append_utf8(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unicode::append_utf8(out, kReplacement);
    } else {
      unicode::append_utf8(out, unit);
    }
  }
  // A pending lead or an odd last byte, or both together, leaves a single U+FFFD.
  if (lead || i < bytes.size())
    unicode::append_utf8(out, kReplacement);
  return out;
}

// ICU's own substitute callback writes U+001A for single-byte charsets; the
// Encoding Standard wants U+FFFD everywhere.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  // The reasons above UCNV_IRREGULAR announce a reset, close or clone of the converter, not bad
  // input, so nothing may be written for them.
  if (reason > UCNV_IRREGULAR)
    return;
  // Clearing the error tells ICU that the bad sequence has been dealt with; left set, the
  // conversion would stop there.
  static const UChar kFffd = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, error);
}

// Returns nullopt when the converter cannot be opened or the conversion fails as a whole;
// malformed bytes alone do not cause that, as the callback replaces them.
std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open needs a terminated string, which a string_view does not promise.
  const std::string converter_name(name);
  UConverter* converter = ucnv_open(converter_name.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr)
    return std::nullopt;
  ucnv_setToUCallBack(converter, substitute_replacement, nullptr, nullptr, nullptr, &status);
  // Room for two units per input byte and a little more. ICU reports an overflow as a failure, so
  // output that did not fit would be given up, not cut short.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(units.data());
  const char* source = bytes.data();
  status = U_ZERO_ERROR;
  // The true argument says that no more input follows, so a multi-byte character cut off at the
  // end is treated as malformed instead of being kept for a later call.
  ucnv_toUnicode(converter, &target, target + units.size(), &source, source + bytes.size(), nullptr,
                 true, &status);
  // Closed before the status is looked at, so that the failing return does not leak the converter.
  ucnv_close(converter);
  if (U_FAILURE(status))
    return std::nullopt;
  // ICU has moved target past the last unit written, so the distance from the start is the real
  // length.
  units.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data())));
  std::string utf16_bytes;
  utf16_bytes.reserve(units.size() * 2);
  // The units are laid out low byte first on every platform, which is why decode_utf16 is told
  // false for big_endian.
  for (char16_t unit : units) {
    utf16_bytes.push_back(static_cast<char>(unit & 0xFF));
    utf16_bytes.push_back(static_cast<char>(unit >> 8));
  }
  return decode_utf16(utf16_bytes, false);
}

}  // namespace

// Folds only A to Z and ignores the locale; bytes above 0x7F must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it. Text that is all white
// space gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
  };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  Chosen chosen;
  if (content_type) {
    if (auto charset = charset_of(*content_type))
      chosen = encoding_for_label(*charset);
  }
  // A byte-order mark overrides the label.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    // The mark is removed here because decode_utf8 gives it no special treatment and would pass it
    // on as U+FEFF.
    chosen = {Encoding::utf8, {}};
    bytes.remove_prefix(3);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    chosen = {Encoding::utf16be, {}};
    bytes.remove_prefix(2);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    chosen = {Encoding::utf16le, {}};
    bytes.remove_prefix(2);
  }
  switch (chosen.encoding) {
    case Encoding::utf8:
      return decode_utf8(bytes);
    case Encoding::utf16le:
      return decode_utf16(bytes, false);
    case Encoding::utf16be:
      return decode_utf16(bytes, true);
    case Encoding::replacement: {
      std::string out;
      // The whole body, whatever its length, collapses into one U+FFFD; an empty body stays empty.
      if (!bytes.empty())
        unicode::append_utf8(out, kReplacement);
      return out;
    }
    case Encoding::user_defined: {
      std::string out;
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes
        // U+F780 and 0xFF becomes U+F7FF.
        unicode::append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case Encoding::icu:
      if (auto decoded = decode_with_icu(bytes, chosen.icu_name))
        return std::move(*decoded);
      // A converter this ICU build lacks: read the bytes as UTF-8 instead.
      return decode_utf8(bytes);
  }
  // Each case above returns, so only a value outside the enum could get here.
  return decode_utf8(bytes);
}
}  // namespace nimbrel::http
