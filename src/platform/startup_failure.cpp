#include "platform/startup_failure.hpp"

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>

#include "platform/app_context.hpp"

namespace nimbrel::platform {
namespace {

// The longest run of characters that the box's label lays out unbroken.
constexpr int kLongestRun = 60;

// The label breaks lines at blanks only: a longer run without one (a value
// that a damaged file holds) would widen the box past a small screen, or run
// out of it. A zero-width space every kLongestRun characters lets it wrap.
// Paths are left whole, so that a path copied from the box is the path; a
// line may break after each of their slashes.
QString with_break_opportunities(const QString& text) {
  QString out;
  out.reserve(text.size());
  int start = 0;
  while (start < text.size()) {
    int end = start;
    while (end < text.size() && !text[end].isSpace())
      ++end;
    const QString run = text.mid(start, end - start);
    if (run.size() <= kLongestRun || run.contains(u'/')) {
      out += run;
    } else {
      for (int at = 0; at < run.size(); at += kLongestRun) {
        if (at > 0)
          out += QChar(0x200B);
        out += run.mid(at, kLongestRun);
      }
    }
    while (end < text.size() && text[end].isSpace())
      out += text[end++];
    start = end;
  }
  return out;
}

}  // namespace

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
