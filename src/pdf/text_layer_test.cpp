#include "pdf/text_layer.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pdf/page_bands.hpp"
#include "pdf/page_renderer.hpp"
#include "pdf/pdfium_runtime.hpp"
#include "pdf/preprocessor.hpp"
#include "pdf/testing/test_pdf.hpp"

namespace nimbrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestText;
using testing::TestTextPage;

class TextLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_build_resources(); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = dir / name;
    testing::write_file(file, bytes);
    return file;
  }

  TempDir dir;
};

// A manual's pages as printed: the head 40 points from the top (the
// chapter's number and title on even pages, which the OCR's text reads as a
// list item; the section's title and the number on odd ones), the body from
// 90 points down at 14 points apart, the number between dashes at the foot
// 40 points from the bottom.
std::vector<TestTextPage> manual_pages(int count) {
  std::vector<TestTextPage> pages;
  for (int k = 0; k < count; ++k) {
    TestTextPage page;  // 400 x 600
    const std::string number = std::to_string(k + 3);
    page.texts.push_back({50, 560, 9, k % 2 == 0 ? "2. Getting started" : "2.1 Widget Manual"});
    if (k % 2 == 1)
      page.texts.push_back({330, 560, 9, number});
    for (int i = 0; i < 8; ++i) {
      page.texts.push_back({50, 510.0 - 14 * i, 10,
                            "Plain words of page " + std::to_string(k) + " in its line " +
                                std::to_string(i) + " go on"});
    }
    page.texts.push_back({195, 40, 9, "- " + number + " -"});
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<MistralPage> manual_ocr(int count) {
  std::vector<MistralPage> pages;
  for (int k = 0; k < count; ++k) {
    const std::string number = std::to_string(k + 3);
    MistralPage page;
    page.index = static_cast<std::uint32_t>(k);
    page.markdown = k % 2 == 0 ? "2. Getting started\n" : "2.1 Widget Manual " + number + "\n";
    for (int i = 0; i < 8; i += 2) {
      page.markdown += "Plain words of page " + std::to_string(k) + " in its line " +
                       std::to_string(i) + " go on Plain words of page " + std::to_string(k) +
                       " in its line " + std::to_string(i + 1) + " go on\n\n";
    }
    page.markdown += "- " + number + " -";
    pages.push_back(std::move(page));
  }
  return pages;
}

TEST_F(TextLayerTest, LinesComeFromTheTopDownWithTheirPlaceOnThePage) {
  const fs::path pdf = write("manual.pdf", testing::make_text_pdf(manual_pages(2)));
  auto layer = read_text_layer(pdf, {});
  ASSERT_TRUE(layer.ok()) << layer.error().display();
  ASSERT_EQ(layer->pages.size(), 2u);
  const TextLayerPage& page = layer->pages[1];
  EXPECT_FLOAT_EQ(page.height, 600);
  ASSERT_EQ(page.lines.size(), 10u);
  // The head's two pieces share their line, from left to right.
  EXPECT_EQ(page.lines[0].text, "2.1 Widget Manual 4");
  EXPECT_NEAR(page.lines[0].baseline, 40, 0.5);
  EXPECT_LT(page.lines[0].top, page.lines[0].baseline);
  EXPECT_EQ(page.lines[1].text, "Plain words of page 1 in its line 0 go on");
  EXPECT_NEAR(page.lines[1].baseline, 90, 0.5);
  EXPECT_NEAR(page.lines[8].baseline, 90 + 7 * 14, 0.5);
  EXPECT_EQ(page.lines[9].text, "- 4 -");
  EXPECT_NEAR(page.lines[9].baseline, 560, 0.5);
}

// A line reads as printed, whatever order the PDF draws its parts in, with a
// space only where the gap between two characters is a word's: Helvetica at
// 10 points, "Get" 16.12 points wide.
TEST_F(TextLayerTest, ALineReadsLeftToRightWithSpacesWhereTheGapsAre) {
  const struct {
    std::string name;
    std::vector<TestText> texts;  // in drawing order
    std::string line;
  } cases[] = {
      {"a foot whose number is drawn first",
       {{330, 300, 10, "13"}, {50, 300, 10, "Getting started"}},
       "Getting started 13"},
      // One string of moves: "13" ends at 341.12, 291.12 points back is 50.
      {"the same foot as one run of text",
       {{330, 300, 10, "", false, "[(13) 29112 (Getting started)]"}},
       "Getting started 13"},
      {"a head drawn from the right in one text object",
       {{330, 300, 10, "Options"}, {50, 300, 10, "2.1", true}},
       "2.1 Options"},
      {"three parts, the middle one last",
       {{50, 300, 10, "Left"}, {330, 300, 10, "Right", true}, {190, 300, 10, "Middle", true}},
       "Left Middle Right"},
      {"a word in two parts half a tenth of its size apart",
       {{50, 300, 10, "Get"}, {50 + 16.12 + 0.5, 300, 10, "ting", true}},
       "Getting"},
      // Either side of the space's gap, three twentieths of the font size.
      {"a word in two parts 0.13 of its size apart",
       {{50, 300, 10, "Get"}, {50 + 16.12 + 1.3, 300, 10, "ting", true}},
       "Getting"},
      {"two words 0.17 of their size apart",
       {{50, 300, 10, "Get"}, {50 + 16.12 + 1.7, 300, 10, "ting", true}},
       "Get ting"},
      // "ting" is 16.12 points wide: back by 32.24 points and the gap.
      {"the word's second part drawn first, half a tenth apart",
       {{50 + 16.12 + 0.5, 300, 10, "", false, "[(ting) 3274 (Get)]"}},
       "Getting"},
      {"the word's second part drawn first, a fifth apart",
       {{50 + 16.12 + 2, 300, 10, "", false, "[(ting) 3424 (Get)]"}},
       "Get ting"},
  };
  for (const auto& c : cases) {
    TestTextPage page;
    page.texts = c.texts;
    const fs::path pdf = write("line.pdf", testing::make_text_pdf({page}));
    auto layer = read_text_layer(pdf, {});
    ASSERT_TRUE(layer.ok()) << c.name << ": " << layer.error().display();
    ASSERT_EQ(layer->pages.size(), 1u) << c.name;
    ASSERT_EQ(layer->pages[0].lines.size(), 1u) << c.name;
    EXPECT_EQ(layer->pages[0].lines[0].text, c.line) << c.name;
  }
}

TEST_F(TextLayerTest, WhatCannotGiveATextLayerGivesNoPages) {
  const fs::path pdf = write("manual.pdf", testing::make_text_pdf(manual_pages(3)));
  const fs::path broken = write("broken.pdf", "%PDF-1.4\nnot a PDF at all\n");
  void* fake = dlopen((fs::path(NIMBREL_FAKE_PDFIUM_DIR) / "libpdfium.so").c_str(), RTLD_NOW);
  ASSERT_NE(fake, nullptr);
  // The stand-in library lacks the text functions; the real one has them.
  EXPECT_FALSE(resolve_pdfium_text_api(fake).has_value());
  dlclose(fake);
  ASSERT_NE(pdfium_text_api(), nullptr);

  const struct {
    std::string name;
    fs::path file;
    const PdfiumTextApi* api;
    std::string missing;
  } cases[] = {
      {"a PDFium without the text functions", pdf, nullptr, "PDFium lacks the text functions"},
      {"a file PDFium cannot open", broken, pdfium_text_api(), "Failed to open PDF document"},
      {"no file", dir / "absent.pdf", pdfium_text_api(), "Failed to open PDF document"},
  };
  for (const auto& c : cases) {
    auto layer = read_text_layer(c.file, {}, c.api);
    ASSERT_TRUE(layer.ok()) << c.name;
    EXPECT_TRUE(layer->pages.empty()) << c.name;
    EXPECT_NE(layer->missing.find(c.missing), std::string::npos)
        << c.name << ": " << layer->missing;
    // No evidence: the text rule's result.
    EXPECT_EQ(preprocess_ocr_pages(manual_ocr(3), furniture_evidence(*layer))[1].markdown,
              preprocess_ocr_pages(manual_ocr(3))[1].markdown)
        << c.name;
  }
}

TEST_F(TextLayerTest, AStopEndsTheReadBetweenPages) {
  const fs::path pdf = write("manual.pdf", testing::make_text_pdf(manual_pages(3)));
  std::stop_source source;
  source.request_stop();
  auto layer = read_text_layer(pdf, source.get_token());
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error().display(), "Processing error: Conversion canceled");
}

// Every page rendered and put back as a picture: the copy has no text layer,
// and its pages come out exactly as the text rule gives them, while the
// original's text layer takes the heads and feet the text rule leaves.
TEST_F(TextLayerTest, AnImageOnlyCopyGivesTheTextRulesResult) {
  constexpr int kPages = 6;
  const fs::path pdf = write("manual.pdf", testing::make_text_pdf(manual_pages(kPages)));
  std::vector<testing::TestPicturePage> pictures;
  {
    auto document = open_pdf_document(pdf);
    ASSERT_TRUE(document.ok()) << document.error().display();
    for (std::uint32_t k = 0; k < kPages; ++k) {
      auto page = load_pdf_page(*document, k);
      ASSERT_TRUE(page.ok()) << page.error().display();
      auto bitmap = render_page_bitmap(*page, 200, 300);
      ASSERT_TRUE(bitmap.ok()) << bitmap.error().display();
      testing::TestPicturePage picture{400, 600, 200, 300, {}};
      bitmap->with_pixels([&](const std::uint8_t* pixels, std::size_t, std::uint32_t width,
                              std::uint32_t height, std::uint32_t stride) {
        for (std::uint32_t y = 0; y < height; ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* px = pixels + y * stride + x * 4;
            picture.rgb.append(
                {static_cast<char>(px[0]), static_cast<char>(px[1]), static_cast<char>(px[2])});
          }
        }
      });
      pictures.push_back(std::move(picture));
    }
  }
  const fs::path copy = write("pictures.pdf", testing::make_picture_pdf(pictures));

  auto copied = read_text_layer(copy, {});
  ASSERT_TRUE(copied.ok()) << copied.error().display();
  ASSERT_EQ(copied->pages.size(), static_cast<std::size_t>(kPages));
  for (const TextLayerPage& page : copied->pages)
    EXPECT_TRUE(page.lines.empty());
  std::vector<std::string> text_rule;
  for (const MistralPage& page : preprocess_ocr_pages(manual_ocr(kPages)))
    text_rule.push_back(page.markdown);
  std::vector<std::string> from_copy;
  for (const MistralPage& page :
       preprocess_ocr_pages(manual_ocr(kPages), furniture_evidence(*copied)))
    from_copy.push_back(page.markdown);
  EXPECT_EQ(from_copy, text_rule);
  // The text rule keeps the even pages' heads.
  EXPECT_TRUE(text_rule[0].starts_with("2. Getting started")) << text_rule[0];

  auto original = read_text_layer(pdf, {});
  ASSERT_TRUE(original.ok()) << original.error().display();
  const auto judged = preprocess_ocr_pages(manual_ocr(kPages), furniture_evidence(*original));
  for (std::size_t k = 0; k < judged.size(); ++k) {
    EXPECT_TRUE(judged[k].markdown.starts_with("Plain words of page " + std::to_string(k)))
        << judged[k].markdown;
    EXPECT_TRUE(judged[k].markdown.ends_with("line 7 go on")) << judged[k].markdown;
  }
}

}  // namespace
}  // namespace nimbrel::pdf
