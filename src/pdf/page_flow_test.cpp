/*
 * Checks the page-break judges and the join against small tables of texts in Latin, Greek,
 * Cyrillic, Chinese, Arabic and Devanagari script. A table row holds the input and the expected
 * answer, and a loop runs the rows through one function, printing the input on a failure so that
 * the row can be found. The tests share no state: the two that need a dictionary fill a BookWords
 * of their own before they ask it. The expected joins depend on that fill, so changing its
 * sentence can change them.
 */
#include "pdf/page_flow.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::pdf {
namespace {

struct OpenCase {
  const char* text;
  bool open;
};

// Neighbouring rows differ in one point to show what decides. "the list.[^3]" is closed and "the
// list[^3]" is open: the note mark is looked through and the full stop before it counts. A
// semicolon closes a Greek text, as ASCII ";" or as U+037E, because it is the Greek question mark.
// Blank and empty texts count as closed, since they have no sentence to leave open.
TEST(PageFlow, SentenceEndsOfEveryScriptCloseTheText) {
  const OpenCase cases[] = {
      {"the option takes the name of the file that", true},
      {"the option takes the name of the file.", false},
      {"Is it the file?", false},
      {"It is the file!", false},
      {"the file holds:", false},
      {"the file, the list,", true},
      {"the file; and", true},
      {"the list (one entry a line).", false},
      {"the list (one entry a line", true},
      {"\"The list.\"", false},
      {"the list.**", false},
      {"the list.[^3]", false},
      {"the list[^3]", true},
      {"the list.\u00B9", false},
      {"das ist die Datei, die", true},
      {"Η λέξη είναι εδώ.", false},
      {"Τι είναι αυτό;", false},
      {"Τι είναι αυτό\u037E", false},
      {"Это файл, который", true},
      {"Это файл.", false},
      {"这是一个文件，它", true},
      {"这是一个文件。", false},
      {"这是一个文件！", false},
      {"这是一个文件？", false},
      {"如下：", false},
      {"هذا هو الملف الذي", true},
      {"هل هذا هو الملف؟", false},
      {"یہ فائل ہے۔", false},
      {"यह फ़ाइल है।", false},
      {"यह फ़ाइल है॥", false},
      {"यह फ़ाइल जो", true},
      {"and so on…", false},
      {"   ", false},
      {"", false},
  };
  for (const auto& row : cases)
    EXPECT_EQ(leaves_sentence_open(row.text), row.open) << row.text;
}

struct ContinueCase {
  const char* previous;
  const char* next;
  bool continues;
};

// Both sides have a say. "the Anglo-" goes on with "Saxon" despite the capital, but "- a new item"
// is refused even after "the inter-", as a list sign outweighs the cut word. "the list -" goes on
// because its sentence is open and "and" is in lower case, not because of its dash. After a long
// open Chinese text "Linux" goes on in spite of its capital.
TEST(PageFlow, ContinuationStartsAsItsScriptGoesOn) {
  const ContinueCase cases[] = {
      // Cased scripts: lower case goes on, a capital starts anew.
      {"the option takes the name of the file that", "holds the list, one entry a line.", true},
      {"the option takes the name of the file that", "Holds the list.", false},
      {"the option takes the name of the file.", "holds the list.", false},
      {"the option takes the name of the file:", "holds the list.", false},
      {"the option takes the name of the file that", "(one entry a line) holds it.", true},
      {"the option takes the name of the file that", "*only* holds the list.", true},
      {"the option takes the name of the file that", "- holds the list", false},
      {"the option takes the name of the file that", "# Holds", false},
      {"the option takes the name of the file that", "| a | b |", false},
      {"η επιλογή παίρνει το όνομα του αρχείου που", "κρατά τη λίστα.", true},
      {"η επιλογή παίρνει το όνομα του αρχείου που", "Κρατά τη λίστα.", false},
      {"параметр принимает имя файла, который", "содержит список.", true},
      {"параметр принимает имя файла, который", "Содержит список.", false},
      // Hyphenated over the break: any letter goes on.
      {"the inter-", "national list.", true},
      {"the Anglo-", "Saxon list.", true},
      {"the list -", "and more.", true},
      {"συμπερι-", "φορά της λίστας.", true},
      {"the inter-", "- a new item", false},
      // Caseless scripts: the text before must be open, long and no caption.
      {"这是一个很长的文件名称，它包含了所有的条目和", "说明，每行一个。", true},
      {"这是一个很长的文件名称。它包含了所有的条目和说明。", "说明，每行一个。", false},
      {"第三章 方法", "说明，每行一个。", false},
      {"图 3 这是一个很长的文件名称和它包含了所有的条目", "说明，每行一个。", false},
      {"这是一个很长的文件名称，它包含了所有的条目和", "Linux 说明，每行一个。", true},
      {"هذا هو الملف الذي يحمل قائمة الخيارات كلها في", "سطر واحد لكل خيار.", true},
      {"هل هذا هو الملف الذي يحمل قائمة الخيارات كلها؟", "سطر واحد لكل خيار.", false},
      {"جدول 3 هذا هو الملف الذي يحمل قائمة الخيارات", "سطر واحد لكل خيار.", false},
      {"यह वह फ़ाइल है जो विकल्पों की पूरी सूची", "रखती है।", true},
      {"यह वह फ़ाइल है जो विकल्पों की पूरी सूची रखती है।", "रखती है।", false},
      {"यह", "रखती है।", false},
      {"the option takes the name of the file that", "", false},
      {"", "holds the list.", false},
  };
  for (const auto& row : cases)
    EXPECT_EQ(continues_text(row.previous, row.next), row.continues)
        << row.previous << " | " << row.next;
}

// Word and number must both stand at the start: "The table 3" fails on its first word, "图表" for
// want of a number. "图3" shows that no space is needed between them.
TEST(PageFlow, CaptionsOpenWithACaptionWordAndANumber) {
  EXPECT_TRUE(starts_as_caption("Table 3: The options"));
  EXPECT_TRUE(starts_as_caption("Fig. 2 The layout"));
  EXPECT_TRUE(starts_as_caption("Рис. 4 Схема"));
  EXPECT_TRUE(starts_as_caption("图3 结构"));
  EXPECT_TRUE(starts_as_caption("表 3-1 选项"));
  EXPECT_FALSE(starts_as_caption("Tables hold the options"));
  EXPECT_FALSE(starts_as_caption("The table 3"));
  EXPECT_FALSE(starts_as_caption("图表"));
}

struct JoinCase {
  const char* previous;
  const char* next;
  const char* joined;
};

TEST(PageFlow, JoinedTextIsOneRunWithTheBooksOwnWords) {
  BookWords words;
  // The dictionary gets "international" without a hyphen, "well-known" and "self-evident" with
  // one. So "inter-" and "national" lose the hyphen while "well-" and "known" keep it.
  // "Anglo-Saxon" is not in it and keeps its hyphen through the capital S.
  words.add_text("A well-known fact: the international list, a self-evident rule.");
  const JoinCase cases[] = {
      {"the file that  ", "  holds the list.", "the file that holds the list."},
      {"the inter-", "national list.", "the international list."},
      // Neither form in the book: the hyphen is the printer's.
      {"the hyphen-", "ation rule.", "the hyphenation rule."},
      // The book holds the compound.
      {"a well-", "known fact.", "a well-known fact."},
      {"a self-", "evident rule.", "a self-evident rule."},
      {"the Anglo-", "Saxon list.", "the Anglo-Saxon list."},
      {"the inter\u00AD", "national list.", "the international list."},
      // A dash is no hyphen.
      {"the list -", "and more.", "the list - and more."},
      {"συμπερι-", "φορά.", "συμπεριφορά."},
      {"这是一个文件，它", "包含了所有的条目。", "这是一个文件，它包含了所有的条目。"},
      {"这是 Linux", "说明。", "这是 Linux 说明。"},
      {"Linux 的", "file", "Linux 的 file"},
  };
  for (const auto& row : cases)
    EXPECT_EQ(join_flowing_text(row.previous, row.next, words), row.joined)
        << row.previous << " | " << row.next;
}

TEST(PageFlow, BookWordsKeepInnerHyphensOnly) {
  BookWords words;
  words.add_text("Well-known words, known- and -known, ΛΈΞΗ.");
  EXPECT_TRUE(words.holds("well-known"));
  // The text holds the word in lower case only, so a query must match whatever its case.
  EXPECT_TRUE(words.holds("Known"));
  EXPECT_FALSE(words.holds("known-"));
  // The inner hyphen is part of the entry, so the closed form is another word.
  EXPECT_FALSE(words.holds("wellknown"));
  EXPECT_TRUE(words.holds("λέξη"));
}

}  // namespace
}  // namespace nimbrel::pdf
