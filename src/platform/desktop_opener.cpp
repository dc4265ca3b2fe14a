/*
 * Hands files, folders and links to the desktop. Revealing a file asks the file manager over the
 * session bus and falls back to opening the parent folder, while links must pass a scheme check.
 * Folders and links end in one helper that calls QDesktopServices on the window thread, so worker
 * threads may ask too.
 */
#include "platform/desktop_opener.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

#include "platform/gui_thread.hpp"

namespace nimbrel::platform {
namespace {

// The longest time reveal_file blocks its calling thread on the bus.
constexpr int kFileManagerTimeoutMs = 5000;

Result<void, std::string> open_in_default_app(const QUrl& url) {
  // The URL is captured by value because run_on_gui_thread can stop waiting while the queued
  // lambda still runs later.
  return run_on_gui_thread([url]() -> Result<void, std::string> {
    if (!QDesktopServices::openUrl(url))
      return fail("no application could open " + url.toDisplayString().toStdString());
    return {};
  });
}

}  // namespace

bool is_openable_url(std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  // The scheme is compared in lower case, so MAILTO: passes, while file: or a text without a
  // scheme is refused.
  const QString s = parsed.scheme().toLower();
  return parsed.isValid() && (s == "http" || s == "https" || s == "mailto" || s == "tel");
}

Result<void, std::string> DesktopOpener::reveal_file(const std::filesystem::path& file) {
  const QUrl file_url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  // The freedesktop file-manager interface opens the folder with the file selected.
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems");
    message << QStringList{file_url.toString()} << QString();
    const auto reply = bus.call(message, QDBus::Block, kFileManagerTimeoutMs);
    // A timeout or a missing service also arrives as an error reply and falls through to the
    // folder: /a/b.txt opens /a.
    if (reply.type() == QDBusMessage::ReplyMessage)
      return {};
  }
  return open_path(file.parent_path());
}

Result<void, std::string> DesktopOpener::open_path(const std::filesystem::path& path) {
  return open_in_default_app(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

Result<void, std::string> DesktopOpener::open_url(std::string_view url) {
  if (!is_openable_url(url))
    return fail("only http, https, mailto and tel links can be opened: " + std::string(url));
  return open_in_default_app(
      QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))));
}

}  // namespace nimbrel::platform
