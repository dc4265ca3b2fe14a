#pragma once
// A page of the resolved markdown cut into the blocks a session stores: one
// block per top-level element, its sanitized HTML and its plain text. A
// picture the text carries inline (a data: URL) is handed to a picture store
// and referenced as a file of the session: every block made here is meant to
// be one the page save and the export take back (stored_block_fault).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/preview/page_files.hpp"

namespace nimbrel::preview {

struct PreviewPageText {
  std::uint32_t page_number = 0;
  std::string markdown;
};

// Pages at the markers, each trimmed; markdown without any marker is one page
// numbered `start_page`, unchanged.
std::vector<PreviewPageText> split_preview_pages(std::string_view markdown,
                                                 std::uint32_t start_page);

// Takes the data: URL of picture `number` of block `block_id` and answers the
// reference (relative to the session folder) of the file that now holds it,
// or none when the data is no picture it can decode.
using InlinePictureStore = std::function<std::optional<std::string>(
    std::string_view data_url, std::string_view block_id, std::size_t number)>;

// The blocks of one page's markdown. Without a store every inlined picture
// counts as undecodable: its alternative text stands in its place.
std::vector<PreviewBlock> build_page_blocks(std::string_view markdown, std::uint64_t page_index,
                                            const InlinePictureStore& pictures = {});

// What the page save and the export would refuse is never stored: should the
// making of a block ever let such markup through, the block keeps its words
// as a paragraph rather than lock its page, and a warning says so.
void keep_storable_block(PreviewBlock& block);

}  // namespace nimbrel::preview
