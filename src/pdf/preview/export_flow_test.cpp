// The export's book runs on over the page turns: what it joins, read from the
// blocks as the user left them, and what it never joins.
#include <gtest/gtest.h>

#include "pdf/preview/session_export.hpp"

namespace nimbrel::preview {
namespace {

// Every expected text starts with this line and its blank line, also where a row gives no chapter,
// so a change to how the export opens a book fails all rows at once. The chapter row adds it by
// hand because it does not go through book().
constexpr const char* kHead = "# {.chapter-marker .preview-toc-anchor}\n\n";

// The two block fields a row varies. Plain C strings let kOpen and kGoesOn be constexpr and let
// the rows write blocks as bare braces.
struct Block {
  // Set apart from the html on purpose, since the two may disagree: the block quote row has the
  // kind "paragraph" around a blockquote, and the listing rows say "other" around a pre.
  const char* kind;
  // An empty or blank string stands for a block the user deleted; the rows use both "" and two
  // spaces, and neither may leave a gap in the book or stop a join.
  const char* html;
};

// Builds a page as a session would hold it, with the fields not set here left at their defaults.
// The index counts from zero and has to differ between the pages of a row, because the block ids
// are made from it.
PreviewPage page(std::uint64_t index, std::vector<Block> blocks, bool excluded = false) {
  PreviewPage out;
  out.page_index = index;
  // One above the index, so page index 0 has source page number 1.
  out.source_page_number = static_cast<std::uint32_t>(index + 1);
  // An excluded page still carries its blocks; leaving them out is the export's work, and the row
  // with an excluded page checks that the text around it joins as if the page were not there.
  out.excluded = excluded;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PreviewBlock block;
    // The count starts again on each page, so the first block of page index 1 is "page-1-block-0".
    // The chapter in the test names its block by this very text: change the form here and there
    // together.
    block.id = "page-" + std::to_string(index) + "-block-" + std::to_string(i);
    block.order = i;
    block.kind = blocks[i].kind;
    block.export_html = blocks[i].html;
    out.blocks.push_back(std::move(block));
  }
  return out;
}

// Gives the book text for blocks that stay apart. A blank line follows each block, the last one
// too: two blocks A and B give kHead, A, blank line, B, blank line. A join therefore shows up as
// one block fewer in the list, and a wrong join or a missed one changes the whole text.
std::string book(std::initializer_list<const char*> blocks) {
  std::string out = kHead;
  for (const char* block : blocks) {
    out += block;
    out += "\n\n";
  }
  return out;
}

// The rows fill this by position, so a new field goes at the end and needs a default, or the rows
// have to change.
struct FlowCase {
  const char* name;
  std::vector<PreviewPage> pages;
  // The whole book and not a part of it, so text that should have been left out or was written
  // twice fails the row as well.
  std::string expected;
  // Only the chapter row gives any; the others get the empty list.
  std::vector<PreviewChapter> chapters = {};
};

// Has no sentence end, so it can go on. Rows that expect no join use it too, which leaves the
// block after it as the only reason to stay apart.
constexpr Block kOpen{"paragraph", "<p>the option takes the name of the file that</p>"};
// Starts with a small letter, as the rest of a cut sentence does; the row with "Holds the list."
// differs in the capital and must not join.
constexpr Block kGoesOn{"paragraph", "<p>holds the list, one entry a line.</p>"};
// The closing and opening tags at the break are gone and one space stands in their place.
constexpr const char* kJoined =
    "<p>the option takes the name of the file that holds the list, one entry a line.</p>";

// Goes through build_export_markdown and not flow_exported_blocks alone, so that excluded pages,
// deleted blocks and chapter lines are handled before the join is judged, as in a real export.
TEST(ExportFlow, BlocksRunOnOverThePageAsTheUserLeftThem) {
  PreviewChapter chapter;
  // Together with the block id this points at kGoesOn on the second page of the chapter row, so
  // the chapter line falls right at the break that would otherwise join.
  chapter.page_index = 1;
  chapter.block_id = "page-1-block-0";
  chapter.title = "Holds";
  // Level 2 comes out as two hashes, "## Holds", in the expected text.
  chapter.level = 2;
  // Most joins have a near twin that must stay apart. What goes between the halves depends on the
  // text: "inter-" and "national" lose the hyphen and get no space, "value" and "-1" keep the
  // minus and get a space, and the Japanese halves meet without one. A joined table drops a
  // repeated header, but a header holding 3 and 4 under a and b becomes a body row. A single
  // finished bullet at the foot counts as a note and moves behind the joined text; two bullets are
  // a list and block the join.
  const FlowCase cases[] = {
      {"a sentence cut by the page", {page(0, {kOpen}), page(1, {kGoesOn})}, book({kJoined})},
      {"a sentence end",
       {page(0, {{"paragraph", "<p>the option takes the name of the file.</p>"}}),
        page(1, {kGoesOn})},
       book({"<p>the option takes the name of the file.</p>",
             "<p>holds the list, one entry a line.</p>"})},
      {"a colon",
       {page(0, {{"paragraph", "<p>the option takes the name of the file:</p>"}}),
        page(1, {kGoesOn})},
       book({"<p>the option takes the name of the file:</p>",
             "<p>holds the list, one entry a line.</p>"})},
      {"a capital after the break",
       {page(0, {kOpen}), page(1, {{"paragraph", "<p>Holds the list.</p>"}})},
       book({kOpen.html, "<p>Holds the list.</p>"})},
      {"a heading after the break",
       {page(0, {kOpen}), page(1, {{"heading", "<h2>holds</h2>"}})},
       book({kOpen.html, "<h2>holds</h2>"})},
      {"a chapter line after the break",
       {page(0, {kOpen}), page(1, {kGoesOn})},
       std::string(kHead) + kOpen.html +
           "\n\n## Holds {.chapter-marker .preview-toc-anchor}\n\n"
           "<p>holds the list, one entry a line.</p>\n\n",
       {chapter}},
      {"a new list after the break",
       {page(0, {kOpen}), page(1, {{"list", "<ul>\n<li>holds</li>\n</ul>"}})},
       book({kOpen.html, "<ul>\n<li>holds</li>\n</ul>"})},
      {"a block quote after the break",
       {page(0, {kOpen}), page(1, {{"paragraph", "<blockquote>\n<p>holds</p>\n</blockquote>"}})},
       book({kOpen.html, "<blockquote>\n<p>holds</p>\n</blockquote>"})},
      {"a formula picture after the break",
       {page(0, {kOpen}), page(1, {{"image", "<p><img src=\"math_images/f.png\" /></p>"}})},
       book({kOpen.html, "<p><img src=\"math_images/f.png\" /></p>"})},
      {"a word hyphenated over the page",
       {page(0, {{"paragraph", "<p>the inter-</p>"}}),
        page(1, {{"paragraph", "<p>national list.</p>"}})},
       book({"<p>the international list.</p>"})},
      {"Cyrillic",
       {page(0, {{"paragraph", "<p>параметр принимает имя файла, который</p>"}}),
        page(1, {{"paragraph", "<p>содержит список.</p>"}})},
       book({"<p>параметр принимает имя файла, который содержит список.</p>"})},
      {"Arabic, a script without case",
       {page(0, {{"paragraph", "<p>هذا هو الملف الذي يحمل قائمة الخيارات كلها في</p>"}}),
        page(1, {{"paragraph", "<p>سطر واحد لكل خيار.</p>"}})},
       book({"<p>هذا هو الملف الذي يحمل قائمة الخيارات كلها في سطر واحد لكل خيار.</p>"})},
      {"Arabic question mark",
       {page(0, {{"paragraph", "<p>هل هذا هو الملف الذي يحمل قائمة الخيارات كلها؟</p>"}}),
        page(1, {{"paragraph", "<p>سطر واحد لكل خيار.</p>"}})},
       book(
           {"<p>هل هذا هو الملف الذي يحمل قائمة الخيارات كلها؟</p>", "<p>سطر واحد لكل خيار.</p>"})},
      {"Devanagari danda",
       {page(0, {{"paragraph", "<p>यह वह फ़ाइल है जो विकल्पों की पूरी सूची रखती है।</p>"}}),
        page(1, {{"paragraph", "<p>रखती है।</p>"}})},
       book({"<p>यह वह फ़ाइल है जो विकल्पों की पूरी सूची रखती है।</p>", "<p>रखती है।</p>"})},
      {"Japanese without a space",
       {page(0, {{"paragraph", "<p>このファイルにはすべての項目の説明が含まれていて、それは</p>"}}),
        page(1, {{"paragraph", "<p>一行に一つずつです。</p>"}})},
       book({"<p>このファイルにはすべての項目の説明が含まれていて、それは一行に一つずつです。</"
             "p>"})},
      {"a list item going on",
       {page(0,
             {{"list", "<ul>\n<li>first.</li>\n<li>the second item of the list that</li>\n</ul>"}}),
        page(1, {{"paragraph", "<p>goes on.</p>"}})},
       book({"<ul>\n<li>first.</li>\n<li>the second item of the list that goes on.</li>\n</ul>"})},
      {"a loose list item going on",
       {page(0, {{"list", "<ul>\n<li>\n<p>the second item of the list that</p>\n</li>\n</ul>"}}),
        page(1, {{"paragraph", "<p>goes on.</p>"}})},
       book({"<ul>\n<li>\n<p>the second item of the list that goes on.</p>\n</li>\n</ul>"})},
      {"a listing going on",
       {page(0, {{"other", "<pre><code class=\"language-sh\">make\nmake install\n</code></pre>"}}),
        page(1, {{"other", "<pre><code>make check\n</code></pre>"}})},
       book({"<pre><code class=\"language-sh\">make\nmake install\nmake check\n</code></pre>"})},
      {"a table going on, its header repeated",
       {page(0, {{"table",
                  "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
                  "<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>"}}),
        page(1, {{"table",
                  "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
                  "<tr>\n<td>3</td>\n<td>4</td>\n</tr>\n</tbody>\n</table>"}})},
       book({"<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
             "<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n<tr>\n<td>3</td>\n<td>4</td>\n</tr>\n"
             "</tbody>\n</table>"})},
      {"a table going on with a row as its header",
       {page(0, {{"table",
                  "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
                  "<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>"}}),
        page(1, {{"table",
                  "<table>\n<thead>\n<tr>\n<th>3</th>\n<th>4</th>\n</tr>\n</thead>\n</table>"}})},
       book({"<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n"
             "<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n<tr>\n<td>3</td>\n<td>4</td>\n</tr>\n"
             "</tbody>\n</table>"})},
      {"a table of another number of columns",
       {page(0, {{"table", "<table>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</table>"}}),
        page(1, {{"table", "<table>\n<tr>\n<td>3</td>\n</tr>\n</table>"}})},
       book({"<table>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</table>",
             "<table>\n<tr>\n<td>3</td>\n</tr>\n</table>"})},
      {"a note between",
       {page(0, {kOpen, {"paragraph", "<p>¹ The first note.</p>"}}), page(1, {kGoesOn})},
       book({kJoined, "<p>¹ The first note.</p>"})},
      {"a note read as a bullet between",
       {page(0, {kOpen, {"list", "<ul>\n<li>The first note.</li>\n</ul>"}}), page(1, {kGoesOn})},
       book({kJoined, "<ul>\n<li>The first note.</li>\n</ul>"})},
      {"a one-item list going on is no note",
       {page(0, {{"paragraph", "<p>The options are few.</p>"},
                 {"list", "<ul>\n<li>the only item of the list that</li>\n</ul>"}}),
        page(1, {{"paragraph", "<p>goes on.</p>"}})},
       book({"<p>The options are few.</p>",
             "<ul>\n<li>the only item of the list that goes on.</li>\n</ul>"})},
      {"a list of two items at the foot is no note",
       {page(0, {kOpen, {"list", "<ul>\n<li>One.</li>\n<li>Two.</li>\n</ul>"}}),
        page(1, {kGoesOn})},
       book({kOpen.html, "<ul>\n<li>One.</li>\n<li>Two.</li>\n</ul>", kGoesOn.html})},
      {"a minus before a number going on",
       {page(0, {{"paragraph", "<p>the option takes the value</p>"}}),
        page(1, {{"paragraph", "<p>-1 when it is unset.</p>"}})},
       book({"<p>the option takes the value -1 when it is unset.</p>"})},
      {"a deleted block between",
       {page(0, {kOpen, {"paragraph", ""}}), page(1, {{"paragraph", "  "}, kGoesOn})},
       book({kJoined})},
      {"the block after it deleted",
       {page(0, {kOpen}), page(1, {{"paragraph", ""}, {"paragraph", "<p>Holds it.</p>"}})},
       book({kOpen.html, "<p>Holds it.</p>"})},
      {"an excluded page between",
       {page(0, {kOpen}), page(1, {{"paragraph", "<p>Left out.</p>"}}, true), page(2, {kGoesOn})},
       book({kJoined})},
      {"a column break inside a page", {page(0, {kOpen, kGoesOn})}, book({kJoined})},
      {"a short piece joined over the page fills no column",
       {page(0, {kOpen}),
        page(1, {{"paragraph", "<p>holds</p>"}, {"paragraph", "<p>more words.</p>"}})},
       book({"<p>the option takes the name of the file that holds</p>", "<p>more words.</p>"})},
      {"a term and its description inside a page",
       {page(0, {{"paragraph", "<p>--verbose</p>"}, {"paragraph", "<p>print more.</p>"}})},
       book({"<p>--verbose</p>", "<p>print more.</p>"})},
  };
  for (const auto& row : cases) {
    auto text = build_export_markdown(row.pages, row.chapters);
    // Ends the test at the first export that fails, since the next line reads the text out of the
    // result.
    ASSERT_TRUE(text) << row.name;
    // Lets the loop go on after a mismatch, so one run shows all rows that differ, each by its
    // name.
    EXPECT_EQ(*text, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace nimbrel::preview
