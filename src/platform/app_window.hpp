#pragma once
// One native window of the application: a web view on the app's profile, its
// page confined to the app's origin, and the close request handed to the
// page when the page guards it.

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <memory>
#include <string>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/json_records.hpp"
#include "platform/app_context.hpp"

class QWebChannel;

namespace nimbrel::platform {

class Bridge;
class WindowHost;

// Keeps the page on the app's origin; links meant for a new window (or
// clicked with Ctrl or Shift) go to the default application instead.
class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, Opener& opener, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  Opener& opener_;
};

class AppWindow final : public QWidget {
  Q_OBJECT
 public:
  AppWindow(WindowHost& host, std::string label, const WindowDefinition& definition);
  ~AppWindow() override;

  const std::string& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  Bridge* bridge() const { return bridge_; }
  // What commands see of this window. One handle for the window's life, so
  // work a command leaves behind (releasing always-on-top) can still reach it.
  const std::shared_ptr<WindowHandle>& handle() const { return handle_; }

  // The page asked to see close requests before the window closes.
  void set_close_guard(bool enabled) { close_guard_ = enabled; }
  // Closes without asking the page.
  void destroy_window();
  // The page's own close request: a window the user may not close still
  // closes this way.
  void request_close();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Files dragged over the main window reach its page as the event
  // kDragDropEvent with their local paths, which the web view alone hides.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void deliver_drag(const json::Json& payload);

  WindowHost& host_;
  std::string label_;
  QWebEngineView* view_ = nullptr;
  Bridge* bridge_ = nullptr;
  QWebChannel* channel_ = nullptr;
  std::shared_ptr<WindowHandle> handle_;
  bool close_guard_ = false;
  bool destroying_ = false;
  bool closable_ = true;
  bool requested_ = false;
  bool dragging_files_ = false;
};

// The event name under which a window's page hears files dragged over it.
inline constexpr const char* kDragDropEvent = "window-drag-drop";

}  // namespace nimbrel::platform
