#pragma once
// Test fixtures: a tiny PDF writer (pages of given sizes and rotations with
// filled rectangles at known places), a throw-away folder, a log capture and
// the build's resource folder for the PDFium loader.

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/logging.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::pdf::testing {

// In PDF points, origin at the bottom left; colour components 0..1.
struct TestRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double red = 0;
  double green = 0;
  double blue = 0;
};

struct TestPage {
  double width = 200;
  double height = 200;
  int rotate = 0;
  std::vector<TestRect> rects;
};

// Object n is objects[n - 1]; object 1 is the catalog.
inline std::string make_pdf_from_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t n = 0; n < objects.size(); ++n) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n + 1, objects[n]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets)
    out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

// A complete PDF; `declared_count` overrides the page-tree root's /Count.
inline std::string make_test_pdf(const std::vector<TestPage>& pages,
                                 std::optional<long> declared_count = std::nullopt) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const std::size_t first_page = 3;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i)
    kids += fmt::format("{} 0 R ", first_page + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids,
                                declared_count.value_or(static_cast<long>(pages.size()))));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const TestPage& page = pages[i];
    std::string content;
    for (const auto& r : page.rects)
      content += fmt::format("{} {} {} rg {} {} {} {} re f\n", r.red, r.green, r.blue, r.x, r.y,
                             r.width, r.height);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Rotate {} /Contents {} 0 R >>",
        page.width, page.height, page.rotate, first_page + 2 * i + 1));
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  return make_pdf_from_objects(objects);
}

// A line of text set in Helvetica; `y` is its baseline, from the page's
// bottom, in points.
struct TestText {
  double x = 0;
  double y = 0;
  double size = 10;
  std::string text;  // printable ASCII
  // Drawn in the text object of the text before it, moved there from that
  // text's start: one object whose parts the PDF draws in any order.
  bool same_object = false;
  // When set, drawn instead of `text` as the array of one TJ operator:
  // strings and moves, "[(13) 29112 (Getting started)]" going back left.
  std::string array{};
};

struct TestTextPage {
  double width = 400;
  double height = 600;
  std::vector<TestText> texts;
};

// A PDF whose pages carry a text layer: each line as its own text object.
inline std::string make_text_pdf(const std::vector<TestTextPage>& pages) {
  std::vector<std::string> objects;
  const std::size_t first_page = 4;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i)
    kids += fmt::format("{} 0 R ", first_page + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string content;
    const TestText* previous = nullptr;
    for (const TestText& t : pages[i].texts) {
      std::string escaped;
      for (const char c : t.text) {
        if (c == '(' || c == ')' || c == '\\')
          escaped.push_back('\\');
        escaped.push_back(c);
      }
      if (t.same_object && previous != nullptr) {
        content.resize(content.size() - 4);  // the previous object's " ET\n"
        content += fmt::format(" /F1 {} Tf {} {} Td ({}) Tj ET\n", t.size, t.x - previous->x,
                               t.y - previous->y, escaped);
      } else if (!t.array.empty()) {
        content += fmt::format("BT /F1 {} Tf {} {} Td {} TJ ET\n", t.size, t.x, t.y, t.array);
      } else {
        content += fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", t.size, t.x, t.y, escaped);
      }
      previous = &t;
    }
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R >> "
        ">> /Contents {} 0 R >>",
        pages[i].width, pages[i].height, first_page + 2 * i + 1));
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  return make_pdf_from_objects(objects);
}

// A page printed as a picture: 8-bit RGB pixels, rows from the top, drawn
// over the whole page.
struct TestPicturePage {
  double width = 400;
  double height = 600;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::string rgb;
};

// A PDF of pictures only: no page has a text layer.
inline std::string make_picture_pdf(const std::vector<TestPicturePage>& pages) {
  std::vector<std::string> objects;
  const std::size_t first_page = 3;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i)
    kids += fmt::format("{} 0 R ", first_page + 3 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const TestPicturePage& page = pages[i];
    const std::size_t self = first_page + 3 * i;
    const std::string content =
        fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", page.width, page.height);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 {} 0 "
        "R >> >> /Contents {} 0 R >>",
        page.width, page.height, self + 2, self + 1));
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    objects.push_back(
        fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Length {} >>\nstream\n{}\nendstream",
                    page.pixel_width, page.pixel_height, page.rgb.size(), page.rgb));
  }
  return make_pdf_from_objects(objects);
}

using nimbrel::testing::write_file;

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string bytes = nimbrel::testing::read_file(path);
  return {bytes.begin(), bytes.end()};
}

// Pages numbered by width (100 + i points) so their order can be checked.
inline std::vector<TestPage> numbered_pages(int count) {
  std::vector<TestPage> pages;
  for (int i = 0; i < count; ++i)
    pages.push_back(TestPage{100.0 + i, 300, 0, {}});
  return pages;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        std::filesystem::temp_directory_path() / fmt::format("nimbrel-pdf-test-{}{}", rd(), rd());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects what is logged while it lives, one line per record as
// "level target: message". The loggers in `debug_targets` also let debug
// lines through meanwhile and go back to info afterwards.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> debug_targets = {})
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        debug_targets_(std::move(debug_targets)) {
    sink_->set_pattern("%l %n: %v");
    logging::add_sink(sink_);
    for (const auto& target : debug_targets_)
      logging::get(target)->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    logging::remove_sink(sink_);
    for (const auto& target : debug_targets_)
      logging::get(target)->set_level(spdlog::level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::string> debug_targets_;
};

// The build tree's resource folder, where the build places libpdfium.so.
inline std::filesystem::path build_resource_dir() {
  const char* binary_dir = std::getenv("NIMBREL_TEST_BINARY_DIR");
  return std::filesystem::path(binary_dir != nullptr ? binary_dir : "build") / "resources";
}

inline void use_build_resources() {
  resource_dir_cell().set(build_resource_dir());
}

}  // namespace nimbrel::pdf::testing
