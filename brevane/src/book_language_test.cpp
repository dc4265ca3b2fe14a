/*
 * Checks the language tag, the book direction and the `dir` attributes of single blocks against
 * tables of inputs and expected results. A shared set of paragraphs is repeated or mixed to move a
 * text across the estimate's limits of size, share and lead. These texts pass through the real
 * identifier, while one table hands finished estimates to book_language_tag so that each limit can
 * be hit exactly. The direction tests feed markup through the same scanner the writer uses and
 * compare whole results. Rows are checked with EXPECT and print their name, so one bad row does
 * not hide the others.
 */
#include "book_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevane {
namespace {

// One paragraph in each language, some forty words or more: what a chapter
// of a book in that language holds at the least.
struct LanguageCase {
  // Both the key paragraph() looks up and the label printed on failure, so it has to be unique:
  // the first match wins.
  const char* name;
  // Compared exactly. Only traditional Chinese keeps a script subtag; simplified Chinese is
  // expected as plain "zh".
  const char* tag;
  const char* text;
};

// The table is built on the first call and then shared by reference, so callers may keep
// references into it.
const std::vector<LanguageCase>& paragraphs() {
  // The formatter would break these lines at every word of a right-to-left script.
  // clang-format off
  static const std::vector<LanguageCase> cases = {
    {"ja", "ja",
     "この章では、システムの基本的な設定方法について説明します。まず、パッケージ管理ツールを使って必要なソフトウェアをインストールし、次に設定ファイルを編集して、サービスを起動します。問題が発生した場合は、ログファイルを確認してください。"},
    {"zhhant", "zh-Hant",
     "本章說明如何設定系統的基本功能。首先，請使用套件管理工具安裝所需的軟體，然後編輯設定檔，最後啟動服務。如果發生問題，請檢查記錄檔，並參閱相關的說明文件。這些步驟適用於大多數的電腦與網路環境。"},
    {"zh", "zh",
     "本章说明如何设置系统的基本功能。首先，请使用软件包管理工具安装所需的软件，然后编辑配置文件，最后启动服务。如果发生问题，请检查日志文件，并参阅相关的说明文档。这些步骤适用于大多数的计算机与网络环境。"},
    {"fa", "fa",
     "در این فصل با روش نصب و پیکربندی سیستم آشنا می‌شوید. ابتدا بسته‌های لازم را با ابزار مدیریت بسته نصب کنید، سپس پرونده‌های پیکربندی را ویرایش کرده و سرویس را راه‌اندازی کنید. اگر مشکلی پیش آمد، پرونده‌های گزارش را بررسی کنید."},
    {"ar", "ar",
     "يشرح هذا الفصل كيفية تثبيت النظام وإعداده. أولاً، قم بتثبيت الحزم المطلوبة باستخدام أداة إدارة الحزم، ثم عدّل ملفات الإعداد وشغّل الخدمة. إذا واجهتك مشكلة، فراجع ملفات السجل واقرأ الوثائق المرفقة مع البرنامج."},
    {"he", "he",
     "פרק זה מסביר כיצד להתקין ולהגדיר את המערכת. תחילה יש להתקין את החבילות הדרושות בעזרת כלי ניהול החבילות, לאחר מכן לערוך את קובצי ההגדרות ולהפעיל את השירות. אם מתעוררת בעיה, יש לבדוק את קובצי היומן ולקרוא את התיעוד המצורף."},
    {"ru", "ru",
     "В этой главе рассказывается, как установить и настроить систему. Сначала установите необходимые пакеты с помощью менеджера пакетов, затем отредактируйте файлы настройки и запустите службу. Если возникла проблема, проверьте журналы и прочитайте прилагаемую документацию."},
    {"el", "el",
     "Σε αυτό το κεφάλαιο εξηγείται πώς να εγκαταστήσετε και να ρυθμίσετε το σύστημα. Πρώτα εγκαταστήστε τα απαραίτητα πακέτα με το εργαλείο διαχείρισης πακέτων, έπειτα επεξεργαστείτε τα αρχεία ρυθμίσεων και ξεκινήστε την υπηρεσία."},
    {"hi", "hi",
     "इस अध्याय में बताया गया है कि सिस्टम को कैसे स्थापित और व्यवस्थित किया जाए। पहले पैकेज प्रबंधन उपकरण की सहायता से आवश्यक पैकेज स्थापित करें, फिर विन्यास फ़ाइलों को संपादित करें और सेवा आरंभ करें। कोई समस्या हो तो लॉग फ़ाइलें देखें।"},
    {"th", "th",
     "บทนี้อธิบายวิธีการติดตั้งและตั้งค่าระบบ ขั้นแรกให้ติดตั้งแพ็กเกจที่จำเป็นด้วยเครื่องมือจัดการแพ็กเกจ จากนั้นแก้ไขแฟ้มการตั้งค่าและเริ่มบริการ หากเกิดปัญหาให้ตรวจสอบแฟ้มบันทึกและอ่านเอกสารที่มาพร้อมกับโปรแกรม"},
    {"vi", "vi",
     "Chương này giải thích cách cài đặt và cấu hình hệ thống. Trước tiên, hãy cài đặt các gói cần thiết bằng công cụ quản lý gói, sau đó chỉnh sửa các tệp cấu hình và khởi động dịch vụ. Nếu có sự cố, hãy kiểm tra các tệp nhật ký."},
    {"de", "de",
     "Dieses Kapitel erklärt, wie das System installiert und eingerichtet wird. Installieren Sie zuerst die benötigten Pakete mit der Paketverwaltung, bearbeiten Sie dann die Konfigurationsdateien und starten Sie den Dienst. Bei Problemen lesen Sie bitte die Protokolldateien."},
    {"en", "en",
     "This chapter explains how to install and configure the system. First install the packages you need with the package manager, then edit the configuration files and start the service. If something goes wrong, read the log files and the documentation that comes with the program."},
  };
  // clang-format on
  return cases;
}

// Compares by content, not by pointer. A name that is not in the table gives an empty string
// instead of a failure, so keys must be spelt as they are above.
std::string paragraph(std::string_view name) {
  for (const auto& item : paragraphs()) {
    if (item.name == name) {
      return item.text;
    }
  }
  return {};
}

// Every copy ends in a blank line, also the last, so another paragraph can be appended directly.
// The line ends also give language_sample places to cut a long text. Zero times gives an empty
// string.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text + "\n\n";
  }
  return out;
}

// Three copies leave room above the limit of 256 bytes of letters, below which book_language_tag
// answers "en" whatever the language is.
TEST(BookLanguageTest, EachScriptsBookIsNamedByItsLanguage) {
  for (const auto& item : paragraphs()) {
    EXPECT_EQ(identify_book_language(repeated(item.text, 3)), item.tag) << item.name;
  }
}

TEST(BookLanguageTest, TooLittleOrMixedTextStaysEnglish) {
  const std::string persian = paragraph("fa");
  const std::string english = paragraph("en");
  const std::string german = paragraph("de");
  struct Case {
    const char* name;
    // Owns its text, because several rows are joined from temporaries that a plain pointer would
    // outlive.
    std::string text;
    const char* tag;
  };
  // The first rows fail for want of letters: digits and signs add none, however often they repeat.
  // The half-and-half row has enough letters but no language with a clear lead. Six paragraphs to
  // one leave the main language well over both limits. In the last two rows the quoted language is
  // also the fallback, so the expected tag appears only if the main language really wins.
  const std::vector<Case> cases = {
      {"nothing", "", "en"},
      {"one sentence", "Dieses Kapitel erklärt, wie das System installiert wird.", "en"},
      {"a few Persian words",
       "در این فصل با روش نصب سیستم آشنا می‌شوید", "en"},
      {"numbers and signs", repeated("1.2.3 -- 4/5 (6) [7] 8 + 9 = 10", 40), "en"},
      {"half German, half Persian", german + "\n\n" + persian, "en"},
      {"an English book quoting a Persian passage", repeated(english, 6) + persian, "en"},
      {"a Persian book quoting an English passage", repeated(persian, 6) + english, "fa"},
      {"a German book quoting an English passage", repeated(german, 6) + english, "de"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(identify_book_language(item.text), item.tag) << item.name;
  }
}

TEST(BookLanguageTest, TheIdentifiersVerdictIsTrustedOnlyWithEnoughTextAndAClearLead) {
  struct Case {
    const char* name;
    // The braces below fill it in declaration order: code, percent, runner-up percent, bytes of
    // letters, reliable.
    LanguageEstimate estimate;
    const char* tag;
  };
  // Rows come in pairs on either side of a limit while the other values stay comfortable. 256
  // bytes pass and 255 do not; a share of 50 passes and 49 does not, both leading by far more than
  // 20; 60 against 40 leads by exactly 20 and passes, 59 against 40 leads by 19 and falls back.
  // Codes are cut at the hyphen, so "sr-ME" becomes "sr", and "xx-Qaai" becomes "xx", which looks
  // like a language code and is turned away by its prefix.
  const std::vector<Case> cases = {
      {"clear", {"fr", 90, 5, 4000, true}, "fr"},
      {"the identifier unsure", {"fr", 90, 5, 4000, false}, "en"},
      {"just enough letters", {"fr", 90, 5, 256, true}, "fr"},
      {"one byte of letters too few", {"fr", 90, 5, 255, true}, "en"},
      {"half of the text", {"fr", 50, 20, 4000, true}, "fr"},
      {"less than half", {"fr", 49, 20, 4000, true}, "en"},
      {"leads by twenty points", {"fr", 60, 40, 4000, true}, "fr"},
      {"leads by nineteen", {"fr", 59, 40, 4000, true}, "en"},
      {"traditional Chinese keeps its script", {"zh-Hant", 90, 5, 4000, true}, "zh-Hant"},
      {"a region is no script", {"sr-ME", 90, 5, 4000, true}, "sr"},
      {"the old code of Hebrew", {"iw", 90, 5, 4000, true}, "he"},
      {"unknown", {"un", 90, 5, 4000, true}, "en"},
      {"a private code", {"xx-Qaai", 90, 5, 4000, true}, "en"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(book_language_tag(item.estimate), item.tag) << item.name;
  }
}

TEST(BookLanguageTest, ALongBookIsJudgedOverItsWholeLength) {
  // An English foreword of some seventy kilobytes before three times as much Persian.
  const std::string book = repeated(paragraph("en"), 250) + repeated(paragraph("fa"), 500) +
                           repeated(paragraph("en"), 10);
  // The text is far over 64 KiB, so 16 pieces of 4096 bytes are taken at even steps. Roughly the
  // first five fall in the foreword and the rest in the Persian, which gives Persian the share and
  // the lead it needs. Reading just the first 64 KiB would see nothing but English.
  EXPECT_EQ(identify_book_language(book), "fa");
  // A long book in one language must keep its tag although the pieces are joined from distant
  // places.
  EXPECT_EQ(identify_book_language(repeated(paragraph("de"), 2000)), "de");
}

TEST(BookLanguageTest, PresentationFormsFromAPdfAreReadAsTheirLetters) {
  // The same Persian sentence as a PDF's text layer gives it: every letter
  // in its joined shape (Arabic Presentation Forms-B).
  const std::string shaped =
      "\uFEA9\uFEAD \uFBFF\uFBFE\uFEE6 \uFED3\uFEBC\uFEE4 \uFE91\uFE8E \uFEAD\uFEED\uFEB5 "
      "\uFEE7\uFEBC\uFE90 \uFEED \uFB93\uFEF4\uFEDC\uFEAE\uFE91\uFEA7\uFEAA\uFBFF "
      "\uFEB3\uFEF4\uFEB4\uFE98\uFEE2 \uFE81\uFEB7\uFEE8\uFE8E "
      "\uFEE3\uFEF2\uFEB7\uFEEE\uFBFF\uFEAA.";
  BodyText body;
  // gather_body_text passes the joined shapes on unchanged; it is the NFKC step in
  // estimate_language that turns them into plain letters. One sentence has 40 letters, 80 bytes
  // once normalized, so twelve copies are needed to get past 256.
  gather_body_text("<p>" + repeated(shaped, 12) + "</p>", body);
  EXPECT_EQ(identify_book_language(body.text), "fa");
}

struct DirectionCase {
  const char* name;
  // The direction around the outermost blocks; a nested block is measured against its parent
  // instead.
  TextDirection book;
  const char* html;
  // The whole output. Markup is copied as it stands, and `dir` goes right after the element name,
  // before the attributes already there.
  const char* expected;
};

TEST(BlockDirectionTest, BlocksReadingAgainstTheBookSayHowTheyRead) {
  constexpr auto rtl = TextDirection::right_to_left;
  constexpr auto ltr = TextDirection::left_to_right;
  // Text counts for every block open around it. The blockquote row holds 13 Latin letters against
  // 6 Persian ones, so the quotation turns left to right; its first paragraph then agrees with its
  // surroundings and gets nothing, while the second differs from them and gets "rtl". In "abc ابج"
  // the count is three each, so the first letter decides. Digits are not strong characters, so a
  // paragraph of them has no direction of its own, while `pre` has one regardless. `ul`, `table`
  // and `tr` are not among the blocks, so only their items and cells are marked.
  const std::vector<DirectionCase> cases = {
      {"a Persian paragraph in a Persian book", rtl, "<p>این یک جمله است.</p>",
       "<p>این یک جمله است.</p>"},
      {"a Latin sentence in a Persian book", rtl, "<p>This is English.</p>",
       "<p dir=\"ltr\">This is English.</p>"},
      {"a Persian sentence that starts with a Latin word", rtl,
       "<p>LaTeX یک سیستم حروفچینی است.</p>", "<p>LaTeX یک سیستم حروفچینی است.</p>"},
      {"as many of each: the first decides", rtl, "<p>abc ابج</p>", "<p dir=\"ltr\">abc ابج</p>"},
      {"a code block, whatever it holds", rtl, "<pre><code>% توضیح\n</code></pre>",
       "<pre dir=\"ltr\"><code>% توضیح\n</code></pre>"},
      {"a code block of digits and signs", rtl, "<pre><code>1 + 2 = 3\n</code></pre>",
       "<pre dir=\"ltr\"><code>1 + 2 = 3\n</code></pre>"},
      {"inline code does not turn a Persian sentence", rtl,
       "<p><code>\\documentclass</code> را بنویسید</p>",
       "<p><code>\\documentclass</code> را بنویسید</p>"},
      {"a paragraph of nothing but code", rtl, "<p><code>make install</code></p>",
       "<p dir=\"ltr\"><code>make install</code></p>"},
      {"a display formula", rtl,
       "<p><img src=\"math_images/a.png\" alt=\"\" class=\"math-display fill\" /></p>",
       "<p dir=\"ltr\"><img src=\"math_images/a.png\" alt=\"\" class=\"math-display fill\" /></p>"},
      {"a display formula standing on its own", rtl,
       "<img src=\"math_images/a.png\" alt=\"\" class=\"math-display\" />",
       "<img dir=\"ltr\" src=\"math_images/a.png\" alt=\"\" class=\"math-display\" />"},
      {"a display formula in an English book", ltr,
       "<img src=\"math_images/a.png\" alt=\"\" class=\"math-display\" />",
       "<img src=\"math_images/a.png\" alt=\"\" class=\"math-display\" />"},
      {"an inline formula in a Persian sentence", rtl,
       "<p>مقدار <img src=\"m.png\" alt=\"\" class=\"math-inline\" /> است</p>",
       "<p>مقدار <img src=\"m.png\" alt=\"\" class=\"math-inline\" /> است</p>"},
      {"a block of digits only reads as it stands", rtl, "<p>۱۲۳ 456</p>", "<p>۱۲۳ 456</p>"},
      {"a Latin quotation holding a Persian paragraph", rtl,
       "<blockquote><p>An English line.</p><p>یک جمله</p></blockquote>",
       "<blockquote dir=\"ltr\"><p>An English line.</p><p dir=\"rtl\">یک جمله</p></blockquote>"},
      {"list items each by their own words", rtl, "<ul><li>اول</li><li>second</li></ul>",
       "<ul><li>اول</li><li dir=\"ltr\">second</li></ul>"},
      {"a table cell", rtl, "<table><tr><td>نام</td><td>value</td></tr></table>",
       "<table><tr><td>نام</td><td dir=\"ltr\">value</td></tr></table>"},
      {"a stated direction stays", rtl, "<p dir=\"rtl\">Latin under a stated direction</p>",
       "<p dir=\"rtl\">Latin under a stated direction</p>"},
      {"a Hebrew paragraph in an English book", ltr, "<p>Intro.</p><p>שלום עולם</p>",
       "<p>Intro.</p><p dir=\"rtl\">שלום עולם</p>"},
      {"an Arabic heading in an English book", ltr, "<h2 id=\"x\">مقدمة</h2>",
       "<h2 dir=\"rtl\" id=\"x\">مقدمة</h2>"},
      {"an English book: nothing", ltr,
       "<h1>Title</h1><p>Text <em>here</em>.</p><pre><code>x</code></pre>",
       "<h1>Title</h1><p>Text <em>here</em>.</p><pre><code>x</code></pre>"},
      {"references are read as their characters", ltr, "<p>&#1575;&#1576;&#x62C;</p>",
       "<p dir=\"rtl\">&#1575;&#1576;&#x62C;</p>"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(mark_block_directions(item.html, item.book), item.expected) << item.name;
  }
}

TEST(BookDirectionTest, MoreThanHalfOfTheStrongCharactersRightToLeft) {
  const auto direction = [](const std::string& html) {
    // Fresh for each call, because gather_body_text adds to the counts it is given.
    BodyText body;
    gather_body_text(html, body);
    return book_direction(body);
  };
  // Code is no body text: a Persian manual full of commands still reads right to left.
  EXPECT_EQ(direction("<p>سلام</p><pre><code>\\begin{document} \\end{document}</code></pre>"),
            TextDirection::right_to_left);
  // Five right-to-left letters stand against four, five and six Latin ones in turn. Only the first
  // case has a majority; a tie reads left to right here, unlike in a block, where the first strong
  // letter decides.
  EXPECT_EQ(direction("<p>abcd</p><p>ابجده</p>"), TextDirection::right_to_left);
  EXPECT_EQ(direction("<p>abcde</p><p>ابجده</p>"), TextDirection::left_to_right);
  EXPECT_EQ(direction("<p>abcdef</p><p>ابجده</p>"), TextDirection::left_to_right);
  // Neither kind of digit is strong, so the counts are zero each and the book falls to left to
  // right.
  EXPECT_EQ(direction("<p>۱۲۳۴ 1234</p>"), TextDirection::left_to_right);
}

}  // namespace
}  // namespace brevane
