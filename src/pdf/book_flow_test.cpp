/*
 * Feeds small page-marked markdown samples to flow_book_markdown and compares the whole returned
 * string with the expected one. A single table holds the samples, and one loop runs them, so a new
 * case needs only a new row. Some rows expect two pieces to become one block, with the page marker
 * or foot note after it, while others expect the input back untouched. Because the comparison
 * covers the full text, blank lines, the two spaces of a hard line break and the marker's place
 * count as much as the words.
 */
#include "pdf/book_flow.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::pdf {
namespace {

// The rows fill this aggregate by position, and its three members have the same type. Swapping two
// members would still compile and would silently change what each row means. The pointers refer to
// string literals, which live as long as the program, so nothing here owns or frees memory.
struct FlowCase {
  // Takes no part in the comparison and is printed only when the row fails, so it should be
  // distinct enough to find the row by.
  const char* name;
  // Must not be null, since it is turned into a string_view by looking for the terminating zero.
  // The rows begin with a marker for page 1, but that marker sets no page crossing: only a marker
  // met after some block does.
  const char* marked;
  // In a joined row the second piece disappears together with the line feeds before it, while the
  // marker keeps its own gap. So "that\n\n<marker 2>\nholds it." is expected as "that holds
  // it.\n\n<marker 2>", with no line feed at the end, and a paragraph that follows still brings
  // its own "\n\n".
  const char* book;  // null: the text comes back as it was
};

// The rows with null matter as much as the joins, because a wrong join would merge separate blocks
// of a book. Several pairs differ in one detail to pin down a boundary: "that" before "holds"
// joins, but "file." before "holds" does not, nor does "that" before "Holds". Likewise "* The
// first note." after an open paragraph is passed over as a note, while "* One.\n* Two." is a real
// list and stops the join.
TEST(BookFlow, PageMarkedMarkdownRunsOnOverThePage) {
  // Some expected texts follow from how the pieces are rebuilt. A continued list item has its
  // later lines indented by the marker's width, so after "- " the line "over two lines." gets two
  // spaces. A continued table always loses its second delimiter row, but its first row goes only
  // when its cells equal the first header's: "| a | b |" is dropped and "| 3 | 4 |" stays as data.
  // "-1 when" opens no list, since no space follows the minus. Two markers in a row still count as
  // one page crossing, so the empty page does not block the join.
  const FlowCase cases[] = {
      {"a sentence cut by the page",
       "<!--NIMBREL_PAGE:1-->  \nIntro.\n\nthe option takes the name  \nof the file that\n\n"
       "<!--NIMBREL_PAGE:2-->  \nholds the list,  \none entry a line.\n\nNext.",
       "<!--NIMBREL_PAGE:1-->  \nIntro.\n\nthe option takes the name  \nof the file that holds the "
       "list,  \none entry a line.\n\n<!--NIMBREL_PAGE:2-->  \n\nNext."},
      {"a sentence end",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the "
       "file.\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       nullptr},
      {"a colon",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the "
       "file:\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       nullptr},
      {"a capital after the break",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\nHolds it.",
       nullptr},
      {"a heading after the break",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n# holds it",
       nullptr},
      {"a chapter line after the break",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n## holds "
       "{.chapter-marker epub-type=\"chapter\"}\n\nholds it.",
       nullptr},
      {"a new list after the break",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n- holds it",
       nullptr},
      {"a quote after the break",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n> holds it",
       nullptr},
      {"a picture after the break",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n![](images/a.png)",
       nullptr},
      {"a formula pair across the marker",
       "<!--NIMBREL_PAGE:1-->\nthe relation that we hold in every "
       "frame\n\n$$a=b$$\n\n<!--NIMBREL_PAGE:2-->\n$$c=d$$\n\nholds.",
       nullptr},
      {"a formula ending the page",
       "<!--NIMBREL_PAGE:1-->\nthe relation that we hold in every "
       "frame\n\n$$a=b$$\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       nullptr},
      {"a heading line and the paragraph the page cut, no blank line between",
       "<!--NIMBREL_PAGE:1-->\n## 1.4 The input file  \nthe option takes the name of the file "
       "that\n\n"
       "<!--NIMBREL_PAGE:2-->\nholds the list.",
       "<!--NIMBREL_PAGE:1-->\n## 1.4 The input file  \nthe option takes the name of the file that "
       "holds "
       "the list.\n\n<!--NIMBREL_PAGE:2-->"},
      {"a paragraph ending in a heading line",
       "<!--NIMBREL_PAGE:1-->\nthe option takes  \n## the name of the file that\n\n"
       "<!--NIMBREL_PAGE:2-->\nholds the list.",
       nullptr},
      {"a formula with its number ending the page",
       "<!--NIMBREL_PAGE:1-->\nthe relation that we hold in every "
       "frame\n\n__FORMULA_BLOCK_ab__\n<div "
       "class=\"equation-numbers\">(1)</div>"
       "\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       nullptr},
      {"a block of HTML runs to the blank line",
       "<!--NIMBREL_PAGE:1-->\n## Title\n<div class=\"note\">\nthe file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n"
       "holds it.",
       nullptr},
      {"a listing closed and a text line after it",
       "<!--NIMBREL_PAGE:1-->\n```\nmake\n```\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       "<!--NIMBREL_PAGE:1-->\n```\nmake\n```\nthe option takes the name of the file that holds "
       "it.\n\n<!--NIMBREL_PAGE:2-->"},
      {"a word hyphenated over the page",
       "<!--NIMBREL_PAGE:1-->\nthe inter-\n\n<!--NIMBREL_PAGE:2-->\nnational list.",
       "<!--NIMBREL_PAGE:1-->\nthe international list.\n\n<!--NIMBREL_PAGE:2-->"},
      {"a compound the book holds hyphenated",
       "<!--NIMBREL_PAGE:1-->\nA well-known rule and the well-\n\n<!--NIMBREL_PAGE:2-->\n"
       "known list.",
       "<!--NIMBREL_PAGE:1-->\nA well-known rule and the well-known list.\n\n"
       "<!--NIMBREL_PAGE:2-->"},
      {"Greek hyphenated", "<!--NIMBREL_PAGE:1-->\nη συμπερι-\n\n<!--NIMBREL_PAGE:2-->\nφορά.",
       "<!--NIMBREL_PAGE:1-->\nη συμπεριφορά.\n\n<!--NIMBREL_PAGE:2-->"},
      {"Chinese without a space",
       "<!--NIMBREL_PAGE:1-->\n这是一个很长的文件名称，它包含了所有的条目和\n\n"
       "<!--NIMBREL_PAGE:2-->\n说明，每行一个。",
       "<!--NIMBREL_PAGE:1-->\n这是一个很长的文件名称，它包含了所有的条目和说明，每行一个。\n\n"
       "<!--NIMBREL_PAGE:2-->"},
      {"Chinese sentence end",
       "<!--NIMBREL_PAGE:1-->\n这是一个很长的文件名称，它包含了所有的条目。\n\n"
       "<!--NIMBREL_PAGE:2-->\n说明，每行一个。",
       nullptr},
      {"a list item going on",
       "<!--NIMBREL_PAGE:1-->\n- first item.\n- the second item of the list "
       "that\n\n<!--NIMBREL_PAGE:2-->\n"
       "goes on  \nover two lines.\n\nAfter.",
       "<!--NIMBREL_PAGE:1-->\n- first item.\n- the second item of the list that goes on  \n  over "
       "two "
       "lines.\n\n<!--NIMBREL_PAGE:2-->\n\nAfter."},
      {"a listing going on",
       "<!--NIMBREL_PAGE:1-->\nText.\n\n```sh\nmake\n\nmake install\n```\n\n"
       "<!--NIMBREL_PAGE:2-->\n```\nmake check\n```\n\nDone.",
       "<!--NIMBREL_PAGE:1-->\nText.\n\n```sh\nmake\n\nmake install\nmake check\n```\n\n"
       "<!--NIMBREL_PAGE:2-->\n\nDone."},
      {"a table going on, its header repeated",
       "<!--NIMBREL_PAGE:1-->\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<!--NIMBREL_PAGE:2-->\n"
       "| a | b |\n| --- | --- |\n| 3 | 4 |",
       "<!--NIMBREL_PAGE:1-->\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n"
       "<!--NIMBREL_PAGE:2-->"},
      {"a table going on without its header",
       "<!--NIMBREL_PAGE:1-->\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<!--NIMBREL_PAGE:2-->\n"
       "| 3 | 4 |\n|---|---|\n| 5 | 6 |",
       "<!--NIMBREL_PAGE:1-->\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n\n"
       "<!--NIMBREL_PAGE:2-->"},
      {"a table of another number of columns",
       "<!--NIMBREL_PAGE:1-->\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<!--NIMBREL_PAGE:2-->\n"
       "| a | b | c |\n|---|---|---|\n| 3 | 4 | 5 |",
       nullptr},
      {"a note between",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file that\n\n¹ The first "
       "note.\n\n<!--NIMBREL_PAGE:2-->\n"
       "holds it.",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file that holds it.\n\n¹ The first "
       "note.\n\n"
       "<!--NIMBREL_PAGE:2-->"},
      {"a note read as a bullet between",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file that\n\n* The first "
       "note.\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file that holds it.\n\n* The first "
       "note.\n\n<!--NIMBREL_PAGE:2-->"},
      {"a one-item list going on is no note",
       "<!--NIMBREL_PAGE:1-->\nThe options are few.\n\n* the only item of the list that\n\n"
       "<!--NIMBREL_PAGE:2-->\ngoes on.",
       "<!--NIMBREL_PAGE:1-->\nThe options are few.\n\n* the only item of the list that goes "
       "on.\n\n<!--NIMBREL_PAGE:2-->"},
      {"a list of two items at the foot is no note",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file that\n\n* One.\n* Two."
       "\n\n<!--NIMBREL_PAGE:2-->\nholds it.",
       nullptr},
      {"a minus before a number going on",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the value\n\n<!--NIMBREL_PAGE:2-->\n"
       "-1 when it is unset.",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the value -1 when it is unset.\n\n"
       "<!--NIMBREL_PAGE:2-->"},
      {"a column break inside a page",
       "<!--NIMBREL_PAGE:1-->\nThe first column ends in the middle of a sentence that\n\n"
       "goes on in the second column.",
       "<!--NIMBREL_PAGE:1-->\nThe first column ends in the middle of a sentence that goes on "
       "in the second column."},
      {"Chinese cut at a column break after a comma",
       "<!--NIMBREL_PAGE:1-->"
       "\n这是一个很长的文件名称，它包含了所有的条目和说明，因此，\n\n除非必要，每行一个。",
       "<!--NIMBREL_PAGE:1-->"
       "\n这是一个很长的文件名称，它包含了所有的条目和说明，因此，除非必要，每行一个。"},
      {"Chinese rows of a table set as lines inside a page",
       "<!--NIMBREL_PAGE:1-->\n提供全部功能，但默认不开启章节标题设置功能，需要使用选项来开启\n\n"
       "定义和调整中文字号，可以在宏包之外单独调用",
       nullptr},
      {"a term and its description inside a page",
       "<!--NIMBREL_PAGE:1-->\n--verbose\n\nprint more messages.", nullptr},
      {"a short piece joined over the page fills no column",
       "<!--NIMBREL_PAGE:1-->\nThe first column ends in the middle of a sentence that\n\n"
       "<!--NIMBREL_PAGE:2-->\nholds\n\nmore words.",
       "<!--NIMBREL_PAGE:1-->\nThe first column ends in the middle of a sentence that holds\n\n"
       "<!--NIMBREL_PAGE:2-->\n\nmore words."},
      {"a listing inside a page stays two", "<!--NIMBREL_PAGE:1-->\n```\na\n```\n\n```\nb\n```",
       nullptr},
      {"an empty page between",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file "
       "that\n\n<!--NIMBREL_PAGE:2-->\n\n<!--NIMBREL_PAGE:3-->\n"
       "holds it.",
       "<!--NIMBREL_PAGE:1-->\nthe option takes the name of the file that holds "
       "it.\n\n<!--NIMBREL_PAGE:2-->\n\n"
       "<!--NIMBREL_PAGE:3-->"},
  };
  // The rows are independent of each other, so their order is free. The reference avoids copying
  // the row, and a failed row does not keep the later ones from running.
  for (const auto& row : cases) {
    // The word list used for joining text is built inside each call from that call's input alone.
    // A row that relies on a known compound must therefore hold it itself, as "A well-known rule
    // and the well-" does to keep the hyphen in "well-known", whereas "inter-" and "national"
    // become "international".
    const std::string book = flow_book_markdown(row.marked);
    // Both arms of the conditional are plain character pointers, but the left side is a
    // std::string, so the contents are compared and not the addresses. For a null expectation the
    // input itself becomes the expected text. EXPECT_EQ records a mismatch and goes on, where
    // ASSERT_EQ would leave the test at the first bad row.
    EXPECT_EQ(book, row.book ? row.book : row.marked) << row.name;
  }
}

}  // namespace
}  // namespace nimbrel::pdf
