#include "platform/startup_failure.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <memory>

#include "platform/app_context.hpp"

namespace nimbrel::platform {
namespace {

// The longest run of characters that the box's label lays out unbroken.
constexpr int kLongestRun = 60;

}  // namespace

QString with_break_opportunities(const QString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status))
    characters.reset();
  QString out;
  out.reserve(text.size());
  int start = 0;
  while (start < text.size()) {
    int end = start;
    while (end < text.size() && !text[end].isSpace())
      ++end;
    const QString run = text.mid(start, end - start);
    if (characters == nullptr || run.size() <= kLongestRun || run.contains(u'/')) {
      out += run;
    } else {
      // Counted and broken by what the reader sees as one character: a break
      // inside one would split a surrogate pair, take an accent off its
      // letter or an emoji sequence apart.
      const icu::UnicodeString units(false, reinterpret_cast<const UChar*>(run.utf16()),
                                     static_cast<int32_t>(run.size()));
      characters->setText(units);
      int from = 0;
      int counted = 0;
      for (int32_t at = characters->next(); at != icu::BreakIterator::DONE;
           at = characters->next()) {
        if (++counted % kLongestRun != 0 || at >= run.size())
          continue;
        out += run.mid(from, at - from);
        out += QChar(0x200B);
        from = at;
      }
      out += run.mid(from);
    }
    while (end < text.size() && text[end].isSpace())
      out += text[end++];
    start = end;
  }
  return out;
}

void show_startup_failure(int& argc, char** argv, const StartupNotice& notice) {
  // The failure's own line is on standard error already; Qt's complaints
  // about a missing display would only bury it.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg)
      std::_Exit(kExitStartupFailed);
  });
  QApplication::setApplicationName(kProductName);
  QApplication qt_app(argc, argv);
  // A box on a screen nobody looks at would never be closed.
  const QString platform = QGuiApplication::platformName();
  if (platform == "offscreen" || platform == "minimal")
    return;
  QMessageBox box(
      QMessageBox::Critical, QString::fromStdString(notice.title),
      with_break_opportunities(QString::fromStdString(notice.text + "\n\n" + notice.details)),
      QMessageBox::Ok);
  // A path or a parser's message is never read as markup; the user may copy
  // the path to find the file.
  box.setTextFormat(Qt::PlainText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

}  // namespace nimbrel::platform
