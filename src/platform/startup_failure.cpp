#include "platform/startup_failure.hpp"

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>

#include "platform/app_context.hpp"

namespace nimbrel::platform {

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
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(notice.title),
                  QString::fromStdString(notice.text + "\n\n" + notice.details), QMessageBox::Ok);
  // A path or a parser's message is never read as markup; the user may copy
  // the path to find the file.
  box.setTextFormat(Qt::PlainText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

}  // namespace nimbrel::platform
