#include "platform/app_window.hpp"

#include <fmt/format.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineSettings>

#include "infrastructure/logging.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/bridge.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/window_host.hpp"

namespace nimbrel::platform {
namespace {

// The stand-in page of a link that asked for a new window: its first
// navigation names the link, which goes to the default application.
class LinkCatcher final : public QWebEnginePage {
 public:
  LinkCatcher(QWebEngineProfile* profile, Opener& opener, QObject* parent)
      : QWebEnginePage(profile, parent), opener_(opener) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (const std::string link = url.toString().toStdString(); is_openable_url(link)) {
      if (auto r = opener_.open_url(link); !r) {
        logging::get("nimbrel::platform")->warn("Failed to open link: {}", r.error());
      }
    }
    deleteLater();
    return false;
  }

 private:
  Opener& opener_;
};

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, Opener& opener, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(opener) {
  auto* s = settings();
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_app_url(url))
    return true;
  // A page never leaves the app's origin; frames may show in-memory data only.
  if (!is_main_frame &&
      (url.scheme() == "data" || url.scheme() == "blob" || url.toString() == "about:blank"))
    return true;
  logging::get("nimbrel::platform")
      ->warn("Refused navigation to {}", url.toDisplayString().toStdString());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  return new LinkCatcher(profile(), opener_, this);
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  auto log = logging::get("nimbrel::webview");
  const auto text = fmt::format("{} ({}:{})", message.toStdString(), source.toStdString(), line);
  switch (level) {
    case ErrorMessageLevel:
      log->error("{}", text);
      break;
    case WarningMessageLevel:
      log->warn("{}", text);
      break;
    default:
      log->debug("{}", text);
  }
}

AppWindow::AppWindow(WindowHost& host, std::string label, const WindowDefinition& definition)
    : host_(host), label_(std::move(label)), handle_(std::make_shared<QtWindowHandle>(*this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(definition.title);
  if (!definition.minimum.isEmpty())
    setMinimumSize(definition.minimum);
  resize(definition.size);
  if (!definition.resizable)
    setFixedSize(definition.size);
  Qt::WindowFlags flags = windowFlags() | (definition.tool ? Qt::Tool : Qt::Window);
  if (!definition.decorated)
    flags |= Qt::FramelessWindowHint;
  if (definition.always_on_top)
    flags |= Qt::WindowStaysOnTopHint;
  if (!definition.minimizable || !definition.maximizable || !definition.closable) {
    // Only the buttons asked for; the title bar stays.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    flags.setFlag(Qt::WindowMinimizeButtonHint, definition.minimizable);
    flags.setFlag(Qt::WindowMaximizeButtonHint, definition.maximizable);
    flags.setFlag(Qt::WindowCloseButtonHint, definition.closable);
  }
  setWindowFlags(flags);
  closable_ = definition.closable;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  // The page replaces the browser's menu with its own.
  view_->setContextMenuPolicy(Qt::PreventContextMenu);
  layout->addWidget(view_);

  auto* page = new AppPage(host.profile(), host.opener(), view_);
  if (definition.background)
    page->setBackgroundColor(*definition.background);
  view_->setPage(page);

  bridge_ = new Bridge(host, *this, this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("nimbrel"), bridge_);
  page->setWebChannel(channel_);

  if (definition.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      move(area.center() - QPoint(definition.size.width() / 2, definition.size.height() / 2));
    }
  }
  // A reloaded page starts without the old page's close guard and menus;
  // otherwise a page that no longer answers close requests keeps the window.
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
            host_.page_process_gone(this);
          });
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    close_guard_ = false;
    host_.page_reloaded(this);
  });
  if (label_ == "main")
    QCoreApplication::instance()->installEventFilter(this);
  view_->setUrl(app_url(definition.address));
}

namespace {

// The local files among the dragged URLs, as the system names them.
json::Json local_paths(const QMimeData* data) {
  json::Json paths = json::Json::array();
  if (data == nullptr || !data->hasUrls())
    return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile())
      paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

}  // namespace

void AppWindow::deliver_drag(const json::Json& payload) {
  Q_EMIT bridge_->eventDelivered(QString::fromUtf8(kDragDropEvent),
                                 QString::fromStdString(json::to_compact(payload)), QString());
}

bool AppWindow::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave &&
      type != QEvent::Drop)
    return false;
  // The web view's drag events land on its inner widgets; the filter sits on
  // the application and takes those of this window only.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this)
    return false;
  if (type == QEvent::DragLeave) {
    if (!dragging_files_)
      return false;
    dragging_files_ = false;
    deliver_drag(json::Json{{"type", "leave"}});
    return true;
  }
  auto* drag = static_cast<QDropEvent*>(event);
  json::Json paths = local_paths(drag->mimeData());
  // Text and links dragged inside the page stay the page's own.
  if (paths.empty())
    return false;
  drag->acceptProposedAction();
  if (type == QEvent::DragEnter) {
    dragging_files_ = true;
    deliver_drag(json::Json{{"type", "enter"}, {"paths", std::move(paths)}});
  } else if (type == QEvent::Drop) {
    dragging_files_ = false;
    deliver_drag(json::Json{{"type", "drop"}, {"paths", std::move(paths)}});
  }
  // Chromium never sees the file: it would otherwise try to open it.
  return true;
}

AppWindow::~AppWindow() {
  host_.forget(this);
}

void AppWindow::destroy_window() {
  destroying_ = true;
  close();
}

void AppWindow::request_close() {
  requested_ = true;
  close();
  requested_ = false;
}

void AppWindow::changeEvent(QEvent* event) {
  // Events arrive while the constructor still builds the window.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && bridge_ != nullptr)
    Q_EMIT bridge_->focusGained();
  QWidget::changeEvent(event);
}

void AppWindow::closeEvent(QCloseEvent* event) {
  if (!closable_ && !destroying_ && !requested_) {
    // The user's close (title bar, keyboard, window manager) is refused.
    event->ignore();
    return;
  }
  if (close_guard_ && !destroying_) {
    // The page decides: it destroys the window unless one of its handlers
    // keeps it open.
    event->ignore();
    Q_EMIT bridge_->closeRequested();
    return;
  }
  event->accept();
}

}  // namespace nimbrel::platform
