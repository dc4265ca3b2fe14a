#include "pdf/page_bands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "infrastructure/unicode_text.hpp"
#include "pdf/page_furniture.hpp"
#include "pdf/preprocessor.hpp"

namespace nimbrel::pdf {
namespace {

// One printed line of a page's text layer: its baseline in points from the
// page's top, and its text.
struct Printed {
  float baseline = 0;
  std::string text;
};

// A page as the PDF prints it and as the OCR reads it; OCR lines marked with
// gone() are its furniture.
struct EvidencePage {
  std::vector<Printed> layer;
  std::vector<std::string> ocr;
};

std::string gone(std::string_view line) {
  return "\x1e" + std::string(line);
}

bool is_gone(std::string_view line) {
  return line.starts_with('\x1e');
}

constexpr float kSpacing = 14;

// Body lines from `baseline` down, the spacing of the body apart; the OCR
// joins each two of them into one paragraph line.
void add_body(EvidencePage& page, float baseline, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    page.layer.push_back({baseline + kSpacing * static_cast<float>(i), lines[i]});
  for (std::size_t i = 0; i < lines.size(); i += 2)
    page.ocr.push_back(i + 1 < lines.size() ? lines[i] + " " + lines[i + 1] : lines[i]);
}

// A word of its own for each number: body lines differ in their words, not
// only in digits, and carry no number that follows the pages.
std::string word_for(int n) {
  return std::string{'q', static_cast<char>('a' + n % 26), static_cast<char>('a' + n / 26 % 26)};
}

std::vector<std::string> body_lines(int page, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back("The text of page " + word_for(page) + " goes on in line " + word_for(i) +
                    " with plain words,");
  return lines;
}

TextLayer layer_of(const std::vector<EvidencePage>& pages) {
  TextLayer layer;
  for (const EvidencePage& page : pages) {
    TextLayerPage out;
    out.height = 792;
    for (const Printed& line : page.layer)
      out.lines.push_back({line.text, line.baseline - 8, line.baseline + 2, line.baseline});
    std::sort(out.lines.begin(), out.lines.end(),
              [](const auto& a, const auto& b) { return a.baseline < b.baseline; });
    layer.pages.push_back(std::move(out));
  }
  return layer;
}

std::vector<MistralPage> ocr_of(const std::vector<EvidencePage>& pages) {
  std::vector<MistralPage> out;
  for (const EvidencePage& page : pages) {
    MistralPage ocr;
    ocr.index = static_cast<std::uint32_t>(out.size());
    for (const std::string& line : page.ocr)
      ocr.markdown += (ocr.markdown.empty() ? "" : "\n") + (is_gone(line) ? line.substr(1) : line);
    out.push_back(std::move(ocr));
  }
  return out;
}

// The furniture gone and each page trimmed, then the page stages.
std::vector<std::string> expected_of(const std::vector<EvidencePage>& pages) {
  std::vector<std::string> out;
  for (const EvidencePage& page : pages) {
    MistralPage kept;
    for (const std::string& line : page.ocr) {
      if (!is_gone(line))
        kept.markdown += (kept.markdown.empty() ? "" : "\n") + line;
    }
    out.push_back(split_page_footnotes(replace_math_superscript(kept)).markdown);
  }
  return out;
}

std::vector<std::string> markdowns(const std::vector<MistralPage>& pages) {
  std::vector<std::string> out;
  for (const MistralPage& page : pages)
    out.push_back(page.markdown);
  return out;
}

// Heads that give the chapter's number and title on even pages and the
// section's on odd ones, no page number in them, the number alone at the
// foot; the chapter opens on a page of its own without a head.
std::vector<EvidencePage> numbered_heads_book() {
  std::vector<EvidencePage> pages;
  for (int k = 0; k < 8; ++k) {
    EvidencePage page;
    const std::string number = std::to_string(11 + k);
    if (k == 0) {
      page.layer.push_back({120, "2. Getting Started"});
      page.ocr.push_back("# 2. Getting Started");
      add_body(page, 160, body_lines(k, 6));
    } else {
      const std::string head = k % 2 == 0 ? "2. Getting Started" : "2.1 Installing the tools";
      page.layer.push_back({40, head});
      page.ocr.push_back(gone(head));
      std::vector<std::string> body = body_lines(k, 8);
      // The head's words inside the body are the body's.
      if (k == 3)
        body[4] = "2.1 Installing the tools";
      add_body(page, 80, body);
    }
    page.layer.push_back({760, number});
    page.ocr.push_back(gone(number));
    pages.push_back(std::move(page));
  }
  return pages;
}

// The book's title and "page of pages" in every head; the OCR reads the head
// as one line, or as two.
std::vector<EvidencePage> page_of_pages_book() {
  std::vector<EvidencePage> pages;
  for (int k = 0; k < 6; ++k) {
    EvidencePage page;
    const std::string count = std::to_string(29 + k) + " / 127";
    page.layer.push_back({36, "Widget Manual " + count});
    if (k == 2) {
      page.ocr.push_back(gone("Widget Manual"));
      page.ocr.push_back(gone(count));
    } else if (k == 4) {
      // A heading is never furniture, wherever it lies.
      page.ocr.push_back("# Widget Manual " + count);
    } else {
      page.ocr.push_back(gone("Widget Manual " + count));
    }
    add_body(page, 72, body_lines(k, 10));
    pages.push_back(std::move(page));
  }
  return pages;
}

// Short chapters, the chapter's title centred in each of its heads and set
// again, larger, under the head of its first page; the number centred at the
// foot.
std::vector<EvidencePage> chapter_title_book() {
  const std::vector<std::pair<std::string, int>> chapters = {
      {"Introduction", 1}, {"Installation", 2}, {"Configuration", 1}, {"Usage", 2}};
  std::vector<EvidencePage> pages;
  int number = 7;
  for (const auto& [title, length] : chapters) {
    for (int i = 0; i < length; ++i, ++number) {
      EvidencePage page;
      page.layer.push_back({40, title});
      const int k = static_cast<int>(pages.size());
      // The OCR lost the head of page 4: the title there is the body's own
      // line, though its words are the head's.
      if (k != 4)
        page.ocr.push_back(gone(title));
      if (i == 0) {
        page.layer.push_back({90, title});
        page.ocr.push_back(title);
      }
      add_body(page, 120, body_lines(k, 6));
      page.layer.push_back({770, std::to_string(number)});
      page.ocr.push_back(gone(std::to_string(number)));
      pages.push_back(std::move(page));
    }
  }
  return pages;
}

// Reference entries: every page opens its body with the entry's fixed
// "Synopsis" line under the head; a table's header row opens the foot of
// some; a listing ends others.
std::vector<EvidencePage> reference_book() {
  std::vector<EvidencePage> pages;
  for (int k = 0; k < 6; ++k) {
    EvidencePage page;
    const std::string head = "widget_open(3) Library Functions widget_open(3)";
    page.layer.push_back({40, head});
    page.ocr.push_back(gone(head));
    add_body(page, 80, {"Synopsis", "#include <widget.h>"});
    add_body(page, 120, body_lines(k, 4));
    if (k % 2 == 0) {
      page.layer.push_back({700, "Name Type"});
      page.ocr.push_back("| Name | Type |");
    } else {
      page.layer.push_back({700, "widget_close(w);"});
      page.ocr.push_back("```\nwidget_close(w);\n```");
    }
    page.layer.push_back({770, "libwidget " + std::to_string(k + 1)});
    page.ocr.push_back(gone("libwidget " + std::to_string(k + 1)));
    pages.push_back(std::move(page));
  }
  return pages;
}

// Heads that carry the page number, and a chapter's first page without a
// head whose number stands alone at its foot: too few such pages for a band.
std::vector<EvidencePage> numbered_in_the_head_book() {
  std::vector<EvidencePage> pages;
  for (int k = 0; k < 8; ++k) {
    EvidencePage page;
    const std::string number = std::to_string(12 + k);
    if (k == 0 || k == 5) {
      const std::string title = k == 0 ? "Chapter 2 Usage" : "Chapter 3 Options";
      page.layer.push_back({150, title});
      page.ocr.push_back("# " + title);
      add_body(page, 190, body_lines(k, 6));
      page.layer.push_back({770, number});
      page.ocr.push_back(gone(number));
    } else {
      const std::string head =
          k % 2 == 0 ? "CHAPTER 2. USAGE " + number : number + " 2.1. SETTINGS";
      page.layer.push_back({40, head});
      page.ocr.push_back(gone(head));
      std::vector<std::string> body = body_lines(k, 9);
      // A number alone as the body's last line is the body's, whatever its
      // value.
      body.back() = number;
      add_body(page, 80, body);
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// A report whose heads lie in a band but whose feet do not: contents pages
// numbered in roman at the foot and a chapter's first page numbered in
// arabic there, too few pages for a foot band. The text rule judges the
// feet; the heads stay judged by their band.
std::vector<EvidencePage> head_band_only_book() {
  std::vector<EvidencePage> pages;
  const std::vector<std::string> roman = {"ii", "iii", "iv"};
  for (int k = 0; k < 20; ++k) {
    EvidencePage page;
    if (k < 3) {
      add_body(page, 90, {"Introduction . . . . . . . . 1", "Scope . . . . . . . . 2"});
      add_body(page, 120, body_lines(k, 6));
      page.layer.push_back({770, roman[k]});
      page.ocr.push_back(gone(roman[k]));
    } else if (k == 3) {
      page.layer.push_back({150, "Chapter 1 Introduction"});
      page.ocr.push_back("# Chapter 1 Introduction");
      add_body(page, 190, body_lines(k, 6));
      page.layer.push_back({770, "1"});
      page.ocr.push_back(gone("1"));
    } else {
      const std::string number = std::to_string(k - 2);
      const std::string head =
          k % 2 == 0 ? "CHAPTER 1. INTRODUCTION " + number : number + " 1.1. SCOPE";
      page.layer.push_back({40, head});
      page.ocr.push_back(gone(head));
      // The first body line repeats a head's words: the band keeps it body.
      std::vector<std::string> body = body_lines(k, 8);
      if (k == 6)
        body.front() = "1.1. Scope";
      if (k % 4 != 0) {
        add_body(page, 80, body);
      } else {
        // A line near the foot of a few pages: the feet of all pages count,
        // so it is too rare for a foot.
        body.resize(6);
        add_body(page, 80, body);
        add_body(page, 164, {"Examples follow below"});
        add_body(page, 178, {"The page " + number + " ends here."});
      }
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// Heads in a band that print the page's number, no foot band, and footnotes
// whose marks happen to follow the pages: the page's number is the head's,
// so a footnote's mark at the foot stays.
std::vector<EvidencePage> footnotes_under_numbered_heads_book() {
  std::vector<EvidencePage> pages;
  for (int k = 0; k < 12; ++k) {
    EvidencePage page;
    const std::string number = std::to_string(k + 1);
    const std::string head = "Chapter 1: Creating packages " + number;
    page.layer.push_back({40, head});
    page.ocr.push_back(gone(head));
    add_body(page, 80, body_lines(k, 8));
    if (k >= 2 && k <= 6) {
      const float at = 600 + 7 * static_cast<float>(k);
      page.layer.push_back({at, number});
      page.ocr.push_back(number);
      const std::string note = "A footnote of page " + number + " says more";
      page.layer.push_back({at + 12, note});
      page.ocr.push_back(note);
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

struct EvidenceBook {
  std::string name;
  std::vector<EvidencePage> pages;
};

std::vector<EvidenceBook> evidence_books() {
  return {{"numbered heads read as list items", numbered_heads_book()},
          {"heads with page of pages", page_of_pages_book()},
          {"a chapter title in every head of short chapters", chapter_title_book()},
          {"body lines that open many pages", reference_book()},
          {"a chapter's first page numbered at its foot", numbered_in_the_head_book()},
          {"a head band and no foot band", head_band_only_book()},
          {"footnotes under numbered heads", footnotes_under_numbered_heads_book()}};
}

TEST(FurnitureBands, TheLinesInTheBandsGoAndNothingElse) {
  for (const EvidenceBook& book : evidence_books()) {
    const FurnitureEvidence evidence = furniture_evidence(layer_of(book.pages));
    const auto out = preprocess_ocr_pages(ocr_of(book.pages), evidence);
    EXPECT_EQ(markdowns(out), expected_of(book.pages)) << book.name;
  }
}

// Where the evidence does not hold, every page comes out as the text rule
// gives it.
TEST(FurnitureBands, WithoutUsableEvidenceTheTextRuleJudges) {
  const std::vector<EvidencePage> book = numbered_heads_book();
  const std::vector<MistralPage> ocr = ocr_of(book);
  const std::vector<std::string> text_rule = markdowns(preprocess_ocr_pages(ocr));
  // The text rule alone leaves the numbered heads: the evidence decides here.
  ASSERT_NE(text_rule, expected_of(book));

  TextLayer one_page_short = layer_of(book);
  one_page_short.pages.pop_back();
  TextLayer pictures_only = layer_of(book);
  for (TextLayerPage& page : pictures_only.pages)
    page.lines.clear();
  // Another book's text layer: the pages share too few words with it.
  std::vector<EvidencePage> other = numbered_heads_book();
  for (EvidencePage& page : other) {
    for (Printed& line : page.layer) {
      if (line.baseline > 60 && line.baseline < 700)
        line.text = "Quite other words stand in this line of print";
    }
  }
  // The same words with no line apart at the pages' edges: no band anywhere.
  TextLayer no_bands = layer_of(book);
  for (TextLayerPage& page : no_bands.pages) {
    for (std::size_t i = 0; i < page.lines.size(); ++i)
      page.lines[i].baseline = 100 + kSpacing * static_cast<float>(i);
  }
  const struct {
    std::string name;
    TextLayer layer;
  } cases[] = {{"no text layer read", TextLayer{}},
               {"a book without bands", no_bands},
               {"a page count that differs", one_page_short},
               {"pages printed as pictures", pictures_only},
               {"a text layer of other words", layer_of(other)}};
  for (const auto& c : cases) {
    const auto out = preprocess_ocr_pages(ocr, furniture_evidence(c.layer));
    EXPECT_EQ(markdowns(out), text_rule) << c.name;
  }
}

// A page that the bands judge adds nothing to the text rule's counts: a line
// that opens five of six pages, one of them without a text layer, stays
// there as it stays on the others.
TEST(FurnitureBands, PagesJudgedByTheBandsDoNotCountForTheTextRule) {
  std::vector<EvidencePage> book;
  for (int k = 0; k < 6; ++k) {
    EvidencePage page;
    page.layer.push_back({40, "Widget Manual"});
    page.ocr.push_back(gone("Widget Manual"));
    add_body(page, 80, {k < 5 ? "Synopsis" : "Description", "The entry's words"});
    add_body(page, 120, body_lines(k, 6));
    book.push_back(std::move(page));
  }
  TextLayer layer = layer_of(book);
  layer.pages[4].lines.clear();
  layer.pages[5].lines.clear();
  const auto out = preprocess_ocr_pages(ocr_of(book), furniture_evidence(layer));
  EXPECT_EQ(markdowns(out), expected_of(book));
  const std::vector<MistralPage> pages = ocr_of(book);
  std::vector<ScannedPage> scanned;
  for (const MistralPage& page : pages)
    scanned.push_back(scan_page(page.markdown));
  const PageFurniture counted = find_page_furniture(scanned, furniture_evidence(layer));
  EXPECT_EQ(counted.band_pages, 4u);
}

// A long table repeats its header row atop a run of pages, set apart from
// its rows by a gap, at the type block's top where every other page starts
// its body. The row is the table's: it makes no head band, and where it makes
// one nonetheless (a table on most pages), no other page's first line goes
// with it: not one set at the body's spacing, and not a word hyphenated over
// from the page before, set apart by a paragraph's gap. No line is furniture.
TEST(FurnitureBands, ALongTablesRepeatedHeaderLosesNoBodyLine) {
  const auto table_book = [](int first, int last) {
    std::vector<EvidencePage> pages;
    for (int k = 0; k < 12; ++k) {
      EvidencePage page;
      if (k >= first && k <= last) {
        page.layer.push_back({60, "Name Value Meaning"});
        page.ocr.push_back("| Name | Value | Meaning |");
        page.ocr.push_back("| --- | --- | --- |");
        for (int row = 0; row < 30; ++row) {
          const std::string cell = word_for(k * 30 + row);
          page.layer.push_back({82 + kSpacing * static_cast<float>(row), cell + " 1 one"});
          page.ocr.push_back("| " + cell + " | 1 | one |");
        }
        pages.push_back(std::move(page));
        continue;
      }
      std::vector<std::string> body = body_lines(k, 30);
      float top = 60;
      if (k == 11) {
        // The end of the last page's sentence, a paragraph of its own.
        page.layer.push_back({60, "tion of the values."});
        page.ocr.push_back("tion of the values.");
        top = 82;
      } else {
        page.layer.push_back({60, body.front()});
        page.ocr.push_back(body.front());
        top = 60 + kSpacing;
        body.erase(body.begin());
      }
      if (k == 10)
        body.back() = "and the last word of the page is the descrip-";
      add_body(page, top, body);
      pages.push_back(std::move(page));
    }
    return pages;
  };
  const struct {
    std::string name;
    std::vector<EvidencePage> pages;
    bool head_band;
  } cases[] = {{"on half of the pages", table_book(3, 8), false},
               {"on most pages", table_book(2, 9), true}};
  for (const auto& c : cases) {
    const FurnitureEvidence evidence = furniture_evidence(layer_of(c.pages));
    EXPECT_EQ(evidence.head_band[0] >= 0, c.head_band) << c.name;
    const auto out = preprocess_ocr_pages(ocr_of(c.pages), evidence);
    EXPECT_EQ(markdowns(out), expected_of(c.pages)) << c.name;
  }
}

// Each line that goes is named by the rule it fell to: the heads by their
// band, a chapter's first page's number at its foot, where no band is, by
// the numbering the bands found.
TEST(FurnitureBands, EachLineIsNamedByTheRuleThatTookIt) {
  const std::vector<EvidencePage> book = numbered_in_the_head_book();
  const std::vector<MistralPage> pages = ocr_of(book);
  std::vector<ScannedPage> scanned;
  for (const MistralPage& page : pages)
    scanned.push_back(scan_page(page.markdown));
  const PageFurniture found = find_page_furniture(scanned, furniture_evidence(layer_of(book)));
  for (std::size_t k = 0; k < book.size(); ++k) {
    ASSERT_EQ(found.lines[k].size(), book[k].ocr.size());
    for (std::size_t i = 0; i < book[k].ocr.size(); ++i) {
      const FurnitureRule expected = !is_gone(book[k].ocr[i]) ? FurnitureRule::kKept
                                     : k == 0 || k == 5       ? FurnitureRule::kNumberBeyondBands
                                                              : FurnitureRule::kBandLine;
      EXPECT_EQ(found.lines[k][i], expected) << "page " << k << ", line " << i;
    }
  }
}

// The bands come from the book's own statistics.
TEST(FurnitureBands, BandsAreWhereEdgeLinesRecurApartFromTheBody) {
  const auto book_with = [](auto head_of, int count = 8) {
    std::vector<EvidencePage> pages;
    for (int k = 0; k < count; ++k) {
      EvidencePage page;
      if (const auto head = head_of(k))
        page.layer.push_back(*head);
      add_body(page, 100, body_lines(k, 10));
      pages.push_back(std::move(page));
    }
    return layer_of(pages);
  };
  using Head = std::optional<Printed>;
  const struct {
    std::string name;
    TextLayer layer;
    float head_even;
    float head_odd;
  } cases[] = {
      {"a head on every page", book_with([](int) {
         return Head{{40, "Head"}};
       }),
       40, 40},
      {"even and odd heads at their own places", book_with([](int k) {
         return Head{{k % 2 == 0 ? 40.0f : 50.0f, "Head"}};
       }),
       40, 50},
      {"within two points", book_with([](int k) {
         return Head{{40.0f + (k % 4) * 0.6f, "H"}};
       }),
       41.2f, 41.8f},
      {"no head: the body's first line is no band", book_with([](int) { return Head{}; }), -1, -1},
      {"a head on the body's line spacing is body", book_with([](int) {
         return Head{{100 - kSpacing, "Head"}};
       }),
       -1, -1},
      {"a first line of its own on every page: a section's title or a listing",
       book_with([](int k) {
         return Head{
             {60, k % 2 == 0 ? "Example: open a " + word_for(k) : "int " + word_for(k) + " = 0;"}};
       }),
       -1, -1},
      {"heads that differ in digits, case and punctuation only", book_with([](int k) {
         return Head{{40, k % 2 == 0 ? "Chapter " + std::to_string(k) + ": Usage"
                                     : "CHAPTER " + std::to_string(k) + ". USAGE"}};
       }),
       40, 40},
      {"on 3 of 12 pages of each parity",
       book_with(
           [](int k) {
             return k < 6 ? Head{{40, "H"}} : Head{};
           },
           24),
       40, 40},
      {"on 2 of 12 pages of each parity",
       book_with(
           [](int k) {
             return k < 4 ? Head{{40, "H"}} : Head{};
           },
           24),
       -1, -1},
      {"heads at places that do not recur", book_with([](int k) {
         return Head{{20.0f + 5.0f * k, "Head"}};
       }),
       -1, -1},
      {"on a quarter of each parity's pages",
       book_with(
           [](int k) {
             return k < 4 ? Head{{40, "H"}} : Head{};
           },
           16),
       40, 40},
      {"on one page of each parity", book_with([](int k) {
         return k == 0 || k == 1 ? Head{{40, "H"}} : Head{};
       }),
       -1, -1},
  };
  for (const auto& c : cases) {
    const FurnitureEvidence evidence = furniture_evidence(c.layer);
    EXPECT_FLOAT_EQ(evidence.head_band[0], c.head_even) << c.name;
    EXPECT_FLOAT_EQ(evidence.head_band[1], c.head_odd) << c.name;
    EXPECT_FLOAT_EQ(evidence.foot_band[0], -1) << c.name;
  }
}

// A foot of numbers alone: the place is a band where at least three of a
// parity's numbers follow the pages, whatever else stands there.
TEST(FurnitureBands, AFootOfNumbersIsABandWhereThreeFollowThePages) {
  const auto book_with = [](auto foot_of) {
    std::vector<EvidencePage> pages;
    for (int k = 0; k < 12; ++k) {
      EvidencePage page;
      add_body(page, 100, body_lines(k, 10));
      if (const auto foot = foot_of(k))
        page.layer.push_back({770, *foot});
      pages.push_back(std::move(page));
    }
    return layer_of(pages);
  };
  using Foot = std::optional<std::string>;
  const struct {
    std::string name;
    TextLayer layer;
    float foot_even;
  } cases[] = {
      {"on every page", book_with([](int k) { return Foot{std::to_string(k + 5)}; }), 770},
      {"on three even pages",
       book_with([](int k) { return k % 2 == 0 && k < 6 ? Foot{std::to_string(k + 5)} : Foot{}; }),
       770},
      {"on two even pages",
       book_with([](int k) { return k % 2 == 0 && k < 4 ? Foot{std::to_string(k + 5)} : Foot{}; }),
       -1},
      {"in roman", book_with([](int k) {
         static const char* const kRoman[] = {"i",   "ii",   "iii", "iv", "v",  "vi",
                                              "vii", "viii", "ix",  "x",  "xi", "xii"};
         return Foot{kRoman[k]};
       }),
       770},
      {"page of pages", book_with([](int k) { return Foot{std::to_string(k + 5) + " / 70"}; }),
       770},
      {"in Persian digits", book_with([](int k) {
         std::string foot;
         for (const char digit : std::to_string(k + 15))
           unicode::append_utf8(foot, U'\u06F0' + static_cast<char32_t>(digit - '0'));
         return Foot{foot};
       }),
       770},
      // "1" and a Persian "5": no number, and no letters that recur.
      {"in digits of two scripts", book_with([](int k) {
         const std::string number = std::to_string(k + 15);
         std::string foot(1, number[0]);
         unicode::append_utf8(foot, U'\u06F0' + static_cast<char32_t>(number[1] - '0'));
         return Foot{foot};
       }),
       -1},
      {"numbers that do not follow the pages",
       book_with([](int k) { return Foot{std::to_string(k * k + 5)}; }), -1},
  };
  for (const auto& c : cases) {
    const FurnitureEvidence evidence = furniture_evidence(c.layer);
    EXPECT_FLOAT_EQ(evidence.foot_band[0], c.foot_even) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::pdf
