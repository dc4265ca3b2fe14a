#pragma once
// A session becomes an EPUB: its pages and table of contents are written out
// as one markdown text (content.md in the session folder) and handed to the
// book writer with the session's typography and cover. The manifest says
// "finalizing" while the book is written, "exported" once it is, and
// "ready" again when the export failed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.hpp"
#include "infrastructure/error.hpp"
#include "pdf/preview/page_files.hpp"
#include "pdf/preview/session_manifest.hpp"

namespace nimbrel::preview {

struct ExportedBook {
  std::string file_path;
  std::string filename;
};

struct FinalizedExport {
  PreviewSessionManifest manifest;  // as last written
  ExportedBook book;
};

// The heading every chapter line and the book's first line carry: it starts
// a chapter and names it in the contents, and the stylesheet hides it.
inline constexpr std::string_view kTocAnchorAttributes = "{.chapter-marker .preview-toc-anchor}";

// A chapter title as markdown heading text that shows literally.
std::string escape_chapter_title(std::string_view title);

// A block's HTML with every blank line written so that it is not blank (a
// character reference in its place): the markdown reader ends an HTML block
// at a blank line and would read the rest, say the second half of a listing
// inside a list item, as markdown. The HTML means the same.
std::string keep_one_html_block(std::string_view html);

// The lines appended after the writer's base stylesheet.
std::string preview_stylesheet(const PreviewStyleOptions& style);

// The book's markdown from the pages (in any order) and the validated
// chapters: excluded pages and blank blocks are left out.
AppResult<std::string> build_export_markdown(std::vector<PreviewPage> pages,
                                             const std::vector<PreviewChapter>& chapters);

// Writes the book of a ready session into `output_directory` (blank or none:
// the Downloads folder), under the first free name of its title; the one
// file it may replace is `own_file`, the book its earlier export wrote.
// `before_publish` runs before the book is renamed into place, and
// `keep_refused` tells whether its refusal leaves the book's temporary.
AppResult<ExportedBook> export_preview_book(const PreviewSessionManifest& manifest,
                                            std::string_view session_id,
                                            const std::optional<std::string>& output_directory,
                                            const std::optional<std::string>& own_file,
                                            const brevane::BeforeRename& before_publish = {},
                                            const brevane::KeepRefusedTemporary& keep_refused = {});

// The moments between the steps of an export and its filing, in order. The
// book waits under its hidden temporary name in the export folder until the
// session is committed and the rows name it; only then does it take its
// name (and the place of the session's earlier book).
enum class ExportStep {
  book_noted,         // the note names the book's temporary; nothing new in the export folder
  session_exported,   // the session says "exported"
  committed_retaken,  // the committed snapshot is the exported state; the draft is still there
  draft_removed,      // no draft; the working copy still says "exported"
  session_committed,  // the session is committed and ready; no rows yet
  rows_recorded,      // the history and library rows name the book; still the temporary
  book_published,     // the book is in the export folder; the note still says publishing
};
// A seam for tests: answers whether the export goes on after a step. A false
// answer stops it there as a killed process would stop, with nothing after
// that moment written or undone, and the export fails with kExportStopped.
using ExportSeam = std::function<bool(ExportStep)>;
inline constexpr std::string_view kExportStopped = "The export was stopped";

// What must be certain before a made book takes its name: the session's
// commit and the book's rows, given the book's path and name to be. A
// failure keeps the book out of the export folder, the earlier one
// untouched. A failure that says kExportStopped stops the export as a kill
// would (see ExportSeam). `waiting`: the temporary that holds the book.
using FileBook = std::function<AppResult<void>(
    const PreviewSessionManifest& manifest, const ExportedBook& book, const std::string& waiting)>;

// Checks, marks the session finalizing, exports and records the outcome.
// Once the book is made, the session's exported-book note
// (exported_book.json) names it as publishing, the session says "exported",
// `file` runs, and only then is the book renamed into place.
AppResult<FinalizedExport> finalize_preview_export(
    std::string_view session_id, const std::optional<std::string>& output_directory,
    const std::optional<std::string>& own_file, const ExportSeam& go_on = {},
    const FileBook& file = {});

}  // namespace nimbrel::preview
