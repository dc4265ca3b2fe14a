/*
 * Checks the link rules in two tables: one asks leads_somewhere about single addresses, the other
 * compares whole fragments after drop_dead_links. Both judge from chapter_001.xhtml against the
 * small book that two_chapters makes up, so a fragment resolves against the ids listed there.
 */
#include "book_links.hpp"

#include <gtest/gtest.h>

namespace brevane {
namespace {

BookTargets two_chapters() {
  BookTargets targets;
  // Indexing alone inserts the document with an empty id set: a plain link to it is kept, while
  // one with a fragment would not be.
  targets.documents["title.xhtml"];
  targets.documents["chapter_001.xhtml"] = {"intro", "a b"};
  targets.documents["chapter_002.xhtml"] = {"later"};
  return targets;
}

TEST(BookLinks, OnlyLinksThatLeadSomewhereAreKept) {
  const BookTargets targets = two_chapters();
  // The expected values depend on the current document: "#later" fails here although
  // chapter_002.xhtml carries that id, and passes once the file name stands before it.
  const struct {
    const char* href;
    bool kept;
  } rows[] = {
      {"https://x.example/", true},
      {"HTTP://x.example/a?b#c", true},
      {"ftp://ftp.example/pub", true},
      {"mailto:me@x.example", true},
      {"  https://x.example/  ", true},
      {"#intro", true},
      {"#a b", true},
      {"chapter_002.xhtml", true},
      {"chapter_002.xhtml#later", true},
      {"title.xhtml", true},
      // Nowhere in the book or out of it.
      {"", false},
      {"#", false},
      {"..", false},
      {"#missing", false},
      {"#later", false},  // an id of another chapter
      {"chapter_002.xhtml#intro", false},
      {"chapter_003.xhtml", false},
      {"other.html", false},
      {"images/fig.png", false},  // a picture is no document
      {"title.xhtml?x", false},
      {"//x.example/", false},
      {"https:", false},
      {"file:///home/me/a.html", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"tel:123", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(leads_somewhere(row.href, "chapter_001.xhtml", targets), row.kept) << row.href;
  }
}

TEST(BookLinks, ALinkThatLeadsNowhereKeepsItsWords) {
  const BookTargets targets = two_chapters();
  // Expected strings are compared whole, so quotes, spaces and entities outside the cut must
  // survive too. Pictures, area elements and escaped markup keep their addresses, as only a start
  // tags are edited.
  const struct {
    const char* html;
    const char* expected;
  } rows[] = {
      {"<p><a href=\"..\">ABC</a> and <a href=\"#intro\">in</a></p>",
       "<p><a>ABC</a> and <a href=\"#intro\">in</a></p>"},
      {"<a id=\"x\" href='#later' title=\"t\">l</a>", "<a id=\"x\" title=\"t\">l</a>"},
      {"<a HREF=#missing>m</a>", "<a>m</a>"},
      {"<a href=\"https://x.example/?a&amp;b\">e</a>",
       "<a href=\"https://x.example/?a&amp;b\">e</a>"},
      {"<img src=\"..\" alt=\"\" /> <area href=\"..\" />",
       "<img src=\"..\" alt=\"\" /> <area href=\"..\" />"},
      {"<code>&lt;a href=\"..\"&gt;</code>", "<code>&lt;a href=\"..\"&gt;</code>"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(drop_dead_links(row.html, "chapter_001.xhtml", targets), row.expected) << row.html;
  }
  // The upper-case ID counts and its entity is decoded, while the id that stands in plain text
  // after the end tag does not.
  EXPECT_EQ(element_ids("<h1 id=\"intro\">x</h1><span ID='a&amp;b'>y</span> id=\"text\""),
            (ElementIds{"a&b", "intro"}));
}

}  // namespace
}  // namespace brevane
