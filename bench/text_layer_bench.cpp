// Times reading the text layer of a PDF (every page's lines with their place)
// through PDFium, as the first text pass does for its head and foot bands.
//   text_layer_bench RESOURCE_DIR PDF
// Prints the pages, lines and milliseconds of one read.

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "infrastructure/app_handle.hpp"
#include "pdf/text_layer.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RESOURCE_DIR PDF\n", argv[0]);
    return 2;
  }
  nimbrel::resource_dir_cell().set(std::filesystem::path(argv[1]));
  const auto start = std::chrono::steady_clock::now();
  auto layer = nimbrel::pdf::read_text_layer(argv[2], {});
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!layer.ok() || layer->pages.empty()) {
    std::fprintf(stderr, "no text layer read\n");
    return 1;
  }
  std::size_t lines = 0;
  for (const auto& page : layer->pages)
    lines += page.lines.size();
  std::printf("pages=%zu lines=%zu ms=%.1f\n", layer->pages.size(), lines, ms);
  return 0;
}
