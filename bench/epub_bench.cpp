// Writes a generated markdown book (about 1.7 MB: 30 chapters, 3,000
// paragraphs, 400 display and inline pictures) to EPUB.
//
//   epub_bench generate DIR     writes DIR/content.md with DIR/images and DIR/math_images
//   epub_bench convert DIR OUT  converts DIR/content.md into OUT/book.epub once
//
// bench/epub_bench.sh runs both and compares with pandoc.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ebook_processor.hpp"

namespace {

namespace fs = std::filesystem;

// generate puts at most one picture of each kind after a paragraph, so neither picture count may
// exceed the paragraph total (30 * 100 = 3,000). Beyond that, the surplus pictures would be
// written as files but never mentioned in the text.
constexpr int kChapters = 30;
constexpr int kParagraphsPerChapter = 100;
constexpr int kDisplayPictures = 200;
constexpr int kInlinePictures = 200;

// A 1x1 PNG: the benchmark measures the writer, not the deflating of photographs.
constexpr unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Both texts end in a space because generate joins them with no separator of its own.
constexpr std::string_view kSentence =
    "The quick brown fox jumps over the lazy dog while the river runs past the old mill, "
    "and *the miller* counts his sacks of grain with `care` and **patience**. ";
constexpr std::string_view kClosing =
    "Then the evening bells ring over the quiet valley and the lamps are lit. ";

// Takes the length from the view, so zero bytes inside a picture are written too. An existing file
// is replaced, which lets generate run again into the same folder.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Picture files and the references in the text are both numbered from 0 with the same name
// patterns; change a pattern in both places or the book points at files that do not exist.
int generate(const fs::path& dir) {
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "math_images");
  // The size is given explicitly because the PNG holds zero bytes, at which a view made from the
  // pointer alone would end.
  const std::string_view png(reinterpret_cast<const char*>(kPixelPng), sizeof(kPixelPng));
  for (int i = 0; i < kDisplayPictures; ++i) {
    write_bytes(dir / "images" / fmt::format("img-{}.png", i), png);
  }
  for (int i = 0; i < kInlinePictures; ++i) {
    write_bytes(dir / "math_images" / fmt::format("formula-{}.png", i), png);
  }
  std::string text;
  int paragraph = 0;
  int display = 0;
  int inline_pictures = 0;
  // The spreading below compares fractions by cross-multiplying, which avoids rounding: a picture
  // is due while placed / total is below wanted / total at this paragraph. With 200 pictures in
  // 3,000 paragraphs, paragraph 0 gets picture 0 (0 < 200), the next waits until 3,000 < 200 * 16
  // at paragraph 15, and the last lands at paragraph 2,985.
  const int total = kChapters * kParagraphsPerChapter;
  for (int chapter = 1; chapter <= kChapters; ++chapter) {
    // Doubled braces come out of fmt as single ones, giving the heading its attribute block.
    text += fmt::format("# Chapter {} {{.chapter-marker epub-type=\"chapter\"}}\n\n", chapter);
    for (int p = 0; p < kParagraphsPerChapter; ++p, ++paragraph) {
      if (p == kParagraphsPerChapter / 2) {
        text += fmt::format("## Section {}.1\n\n", chapter);
      }
      for (int s = 0; s < 3; ++s) {
        text += kSentence;
      }
      text += kClosing;
      // Spread the pictures evenly over the paragraphs.
      if (inline_pictures * total < kInlinePictures * (paragraph + 1)) {
        text += fmt::format(
            "with <img src=\"math_images/formula-{}.png\" class=\"math-inline\" "
            "style=\"height: 1.1em\" alt=\"x\"> inside. ",
            inline_pictures++);
      }
      // The blank line closes the paragraph, so a display picture stands in a block of its own
      // while the inline one stays within the sentence.
      text += "\n\n";
      if (display * total < kDisplayPictures * (paragraph + 1)) {
        text += fmt::format("![Figure {0}](images/img-{0}.png)\n\n", display++);
      }
    }
  }
  write_bytes(dir / "content.md", text);
  std::printf("%zu bytes, %d chapters, %d paragraphs, %d pictures\n", text.size(), kChapters, total,
              display + inline_pictures);
  return 0;
}

// Times the conversion call alone and prints just the seconds on stdout; an error goes to stderr
// with exit code 1, so the two cannot be confused.
int convert(const fs::path& dir, const fs::path& out) {
  brevane::EpubOptions options;
  options.author = "Bench Author";
  options.include_title_page = true;
  const auto start = std::chrono::steady_clock::now();
  auto result = brevane::convert_markdown_to_epub((dir / "content.md").string(), "Bench Book",
                                                  "book.epub", true, {out.string()}, options);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "failed: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%.6f\n", elapsed.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 3) {
    return generate(argv[2]);
  }
  if (mode == "convert" && argc == 4) {
    return convert(argv[2], argv[3]);
  }
  std::fprintf(stderr, "usage: epub_bench generate DIR | epub_bench convert DIR OUT\n");
  return 2;
}
