/*
 * Turns the name of a character reference into its code point, and one digit of a numeric
 * reference into its value. A name is looked up in the sorted HTML 4 table by bisection, then in
 * the short ASCII table from front to back. It is passed without "&" and ";" and has to match in
 * case.
 */
#include "html_entities.hpp"

#include <algorithm>
#include <iterator>

namespace brevane {
namespace {

struct Entity {
  std::string_view name;
  std::uint32_t code_point;
};

// Has to stay sorted by name in byte order, or lower_bound can miss an entry that is there.
constexpr Entity kHtml4Entities[] = {
#include "xhtml_entities.inc"
};

constexpr Entity kAsciiEntities[] = {
    {"Tab", 9},     {"NewLine", 10}, {"excl", 33},     {"num", 35},    {"dollar", 36},
    {"percnt", 37}, {"apos", 39},    {"lpar", 40},     {"rpar", 41},   {"ast", 42},
    {"midast", 42}, {"plus", 43},    {"comma", 44},    {"period", 46}, {"sol", 47},
    {"colon", 58},  {"semi", 59},    {"equals", 61},   {"quest", 63},  {"commat", 64},
    {"lsqb", 91},   {"lbrack", 91},  {"bsol", 92},     {"rsqb", 93},   {"rbrack", 93},
    {"Hat", 94},    {"lowbar", 95},  {"UnderBar", 95}, {"grave", 96},  {"DiacriticalGrave", 96},
    {"lcub", 123},  {"lbrace", 123}, {"verbar", 124},  {"vert", 124},  {"VerticalLine", 124},
    {"rcub", 125},  {"rbrace", 125},
};

}  // namespace

std::optional<std::uint32_t> html_entity_code_point(std::string_view name) {
  const auto* end = std::end(kHtml4Entities);
  const auto* hit =
      std::lower_bound(std::begin(kHtml4Entities), end, name,
                       [](const Entity& e, std::string_view n) { return e.name < n; });
  if (hit != end && hit->name == name) {
    return hit->code_point;
  }
  for (const Entity& entity : kAsciiEntities) {
    if (entity.name == name) {
      return entity.code_point;
    }
  }
  return std::nullopt;
}

// For example, "B" gives 11 when hex is set and -1 when it is not.
int reference_digit(char c, bool hex) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (hex && c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (hex && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace brevane
