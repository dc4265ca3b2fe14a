// The first text pass over one book's OCR answer, as the conversion runs it:
// on the OCR pages alone, or with the text layer of the PDF the pages were
// read from as the evidence of where each line sits. Writes the pages it
// returns, in the OCR answer's form, for bench/furniture_heldout.py to score
// against the lines the book prints in its margins.
//   furniture_heldout OCR.json OUT.json [PDF]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>

#include "infrastructure/ocr_response.hpp"
#include "pdf/preprocessor.hpp"

#if __has_include("pdf/page_bands.hpp")
#include "infrastructure/app_handle.hpp"
#include "pdf/page_bands.hpp"
#include "pdf/text_layer.hpp"
#define NIMBREL_HAS_TEXT_LAYER 1
#endif

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::pdf;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: furniture_heldout OCR.json OUT.json [PDF]\n");
    return 2;
  }
  auto answer = parse_ocr_response(slurp(argv[1]));
  if (!answer.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], answer.error().c_str());
    return 1;
  }
  MistralOcrResponse out;
  if (argc == 4) {
#ifdef NIMBREL_HAS_TEXT_LAYER
    // libpdfium.so is bundled beside this program.
    nimbrel::resource_dir_cell().set(std::filesystem::canonical("/proc/self/exe").parent_path() /
                                     "resources");
    auto layer = read_text_layer(argv[3], std::stop_token{});
    if (!layer.ok()) {
      std::fprintf(stderr, "%s: the text layer could not be read\n", argv[3]);
      return 1;
    }
    const FurnitureEvidence evidence = furniture_evidence(*layer);
    std::size_t with_text = 0;
    for (const PageEdgeEvidence& page : evidence.pages)
      with_text += page.has_text ? 1 : 0;
    std::printf(
        "text layer: %zu pages, %zu with text%s%s; head band %.1f/%.1f, foot band %.1f/%.1f\n",
        layer->pages.size(), with_text,
        layer->missing.empty() ? "" : "; missing: ", layer->missing.c_str(), evidence.head_band[0],
        evidence.head_band[1], evidence.foot_band[0], evidence.foot_band[1]);
    // FURNITURE_HELDOUT_PAGE=N: what the evidence says of page N (from 0).
    if (const char* shown = std::getenv("FURNITURE_HELDOUT_PAGE"); shown != nullptr) {
      const std::size_t k = std::stoul(shown);
      if (k < evidence.pages.size()) {
        const PageEdgeEvidence& page = evidence.pages[k];
        std::printf("page %zu: text %d, body first \"%s\", body last \"%s\"\n", k, page.has_text,
                    page.body_first.c_str(), page.body_last.c_str());
        for (const std::string& line : page.head)
          std::printf("  head \"%s\"\n", line.c_str());
        for (const std::string& line : page.foot)
          std::printf("  foot \"%s\"\n", line.c_str());
      }
      if (k < layer->pages.size()) {
        for (const TextLayerLine& line : layer->pages[k].lines)
          std::printf("  line %.1f-%.1f base %.1f \"%s\"\n", line.top, line.bottom, line.baseline,
                      line.text.substr(0, 60).c_str());
      }
    }
    out.pages = preprocess_ocr_pages(std::move(answer->pages), evidence);
#else
    std::fprintf(stderr, "this build reads no text layer\n");
    return 2;
#endif
  } else {
    out.pages = preprocess_ocr_pages(std::move(answer->pages));
  }
  std::ofstream(argv[2], std::ios::binary) << write_ocr_response(out);
  return 0;
}
