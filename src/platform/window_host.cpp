#include "platform/window_host.hpp"

#include <fmt/format.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QWebEngineProfile>
#include <QWindow>

#include "infrastructure/logging.hpp"
#include "platform/app_window.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/bridge.hpp"
#include "platform/gui_thread.hpp"

namespace nimbrel::platform {
namespace {

using Outcome = Result<json::Json, std::string>;

constexpr double kMaxWindowExtent = 16384;
constexpr std::uint32_t kMaxBuiltExtent = 16384;

std::string text_arg(const json::Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_arg(const json::Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

// "Images (*.png *.jpg)" entries from [{name, extensions: [...]}].
QStringList name_filters(const json::Json& args) {
  QStringList filters;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array())
    return filters;
  for (const auto& f : *it) {
    if (!f.is_object())
      continue;
    QStringList patterns;
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const auto& e : *ext)
        if (e.is_string())
          patterns << QStringLiteral("*.%1").arg(qtext(e.get<std::string>()));
    filters << QStringLiteral("%1 (%2)").arg(qtext(text_arg(f, "name", "Files")),
                                             patterns.join(' '));
  }
  return filters;
}

void apply_overrides(WindowDefinition& definition, const json::Json& o) {
  // Window measures in logical pixels; anything outside a sane range keeps the default.
  auto number = [&](const char* key, int fallback) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number())
      return fallback;
    const double value = it->get<double>();
    return value >= 0 && value <= kMaxWindowExtent ? static_cast<int>(value) : fallback;
  };
  if (!o.is_object())
    return;
  definition.address = qtext(text_arg(o, "url", definition.address.toStdString()));
  definition.title = qtext(text_arg(o, "title", definition.title.toStdString()));
  definition.size =
      QSize(number("width", definition.size.width()), number("height", definition.size.height()));
  definition.minimum = QSize(number("minWidth", definition.minimum.width()),
                             number("minHeight", definition.minimum.height()));
  definition.resizable = bool_arg(o, "resizable", definition.resizable);
  definition.centered = bool_arg(o, "center", definition.centered);
  definition.focused = bool_arg(o, "focus", definition.focused);
  definition.decorated = bool_arg(o, "decorations", definition.decorated);
  definition.always_on_top = bool_arg(o, "alwaysOnTop", definition.always_on_top);
  definition.visible = bool_arg(o, "visible", definition.visible);
  if (auto bg = text_arg(o, "backgroundColor"); !bg.empty() && QColor::isValidColorName(qtext(bg)))
    definition.background = QColor(qtext(bg));
}

}  // namespace

WindowHost::WindowHost(AppHandle& app, AppContext context, QWebEngineProfile* profile)
    : app_(app), context_(std::move(context)), profile_(profile) {}

WindowHost::~WindowHost() {
  // Windows go before the profile their pages live on.
  std::vector<QPointer<AppWindow>> open;
  for (auto& [label, w] : windows_)
    open.push_back(w);
  for (auto& w : open)
    delete w.data();
}

Result<AppWindow*, std::string> WindowHost::create_window(const std::string& label,
                                                          const json::Json& overrides) {
  auto definition_it = context_.windows.find(label);
  if (definition_it == context_.windows.end())
    return fail(fmt::format("unknown window label `{}`", label));
  WindowDefinition definition = definition_it->second;
  apply_overrides(definition, overrides);
  return create_window(label, definition);
}

Result<AppWindow*, std::string> WindowHost::create_window(const std::string& label,
                                                          const WindowDefinition& definition) {
  if (!context_.permissions.contains(label))
    return fail(fmt::format("unknown window label `{}`", label));
  if (find(label) != nullptr)
    return fail(fmt::format("a window with the label `{}` already exists", label));
  if (!is_app_url(app_url(definition.address)))
    return fail(fmt::format("window `{}` may only show the app's own pages", label));
  auto* window = new AppWindow(*this, label, definition);
  windows_[label] = window;
  if (definition.visible) {
    window->show();
    if (definition.focused) {
      window->raise();
      window->activateWindow();
    }
  }
  return window;
}

AppWindow* WindowHost::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

void WindowHost::page_reloaded(AppWindow* window) {
  auto it = menus_.find(window);
  if (it == menus_.end())
    return;
  for (QMenu* menu : it->second)
    menu->deleteLater();
  menus_.erase(it);
}

void WindowHost::forget(AppWindow* window) {
  menus_.erase(window);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second == window || it->second.isNull()) {
      const std::string label = it->first;
      windows_.erase(it);
      gone_watchers_->notify(label);
      return;
    }
  }
}

void WindowHost::page_process_gone(AppWindow* window) {
  logging::get("nimbrel::platform")->warn("The page of window {} ended", window->label());
  gone_watchers_->notify(window->label());
}

bool WindowHost::allowed(const std::string& label, const std::string& operation,
                         const std::string& target) const {
  return is_allowed(context_, label, operation, target);
}

void WindowHost::broadcast(const std::string& event, const json::Json& payload,
                           const std::string& source, const std::string& target) {
  const QString name = qtext(event);
  const QString body = qtext(json::to_compact(payload));
  const QString from = qtext(source);
  for (auto& [label, window] : windows_) {
    if (!window || (!target.empty() && label != target))
      continue;
    Q_EMIT window->bridge()->eventDelivered(name, body, from);
  }
}

void WindowHost::run_operation(AppWindow& caller, const std::string& op, const json::Json& args,
                               OperationReply reply) {
  QPointer<AppWindow> parent(&caller);
  if (op == "dialog_message") {
    auto* box = new QMessageBox(&caller);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(qtext(text_arg(args, "title", kProductName)));
    box->setText(qtext(text_arg(args, "message")));
    const std::string kind = text_arg(args, "kind", "info");
    box->setIcon(kind == "warning" ? QMessageBox::Warning
                 : kind == "error" ? QMessageBox::Critical
                                   : QMessageBox::Information);
    const std::string buttons = text_arg(args, "buttons", "ok");
    if (buttons == "yesno") {
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::Yes);
      box->setEscapeButton(QMessageBox::No);
    } else if (buttons == "okcancel") {
      box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box->setEscapeButton(QMessageBox::Cancel);
    } else {
      box->setStandardButtons(QMessageBox::Ok);
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, reply](int) {
      auto* clicked = box->clickedButton();
      const auto role = clicked != nullptr ? box->standardButton(clicked) : QMessageBox::NoButton;
      reply(json::Json(role == QMessageBox::Yes || role == QMessageBox::Ok));
    });
    box->open();
    return;
  }
  if (op == "dialog_open" || op == "dialog_save") {
    auto* dialog = new QFileDialog(&caller, qtext(text_arg(args, "title")),
                                   qtext(text_arg(args, "defaultPath")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setNameFilters(name_filters(args));
    const bool multiple = bool_arg(args, "multiple", false);
    if (op == "dialog_save") {
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->setFileMode(QFileDialog::AnyFile);
    } else if (bool_arg(args, "directory", false)) {
      dialog->setFileMode(QFileDialog::Directory);
    } else {
      dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, reply, multiple](int result) {
      if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        reply(json::Json(nullptr));
        return;
      }
      if (!multiple) {
        reply(json::Json(dialog->selectedFiles().front().toStdString()));
        return;
      }
      json::Json files = json::Json::array();
      for (const auto& f : dialog->selectedFiles())
        files.push_back(f.toStdString());
      reply(files);
    });
    dialog->open();
    return;
  }
  reply(window_operation(caller, op, args));
}

Outcome WindowHost::window_operation(AppWindow& caller, const std::string& op,
                                     const json::Json& args) {
  const std::string label = text_arg(args, "label", caller.label());
  if (op == "page_ready") {
    logging::get("nimbrel::platform")->info("Window {} page ready", caller.label());
    return json::Json(nullptr);
  }
  if (op == "event_emit" || op == "event_emit_to") {
    const std::string event = text_arg(args, "event");
    if (event.empty())
      return fail(std::string("an event needs a name"));
    auto payload = args.contains("payload") ? args["payload"] : json::Json(nullptr);
    broadcast(event, payload, caller.label(),
              op == "event_emit_to" ? text_arg(args, "target") : "");
    // Events for everyone also reach the back end's listeners, with the
    // sender's label, the one fact a page cannot make up.
    if (op == "event_emit" && app_.listeners)
      app_.listeners->deliver({event, caller.label(), json::to_compact(payload)});
    return json::Json(nullptr);
  }
  if (op == "window_exists")
    return json::Json(find(label) != nullptr);
  if (op == "window_create") {
    auto created =
        create_window(label, args.contains("options") ? args["options"] : json::Json::object());
    if (!created)
      return fail(created.error());
    return json::Json(nullptr);
  }
  if (op == "window_guard") {
    // Only the caller's own close request can be guarded.
    caller.set_close_guard(bool_arg(args, "enabled", false));
    return json::Json(nullptr);
  }
  if (op == "open_url") {
    if (auto r = opener().open_url(text_arg(args, "url")); !r)
      return fail(r.error());
    return json::Json(nullptr);
  }
  if (op == "process_relaunch") {
    QProcess::startDetached(QCoreApplication::applicationFilePath(),
                            QCoreApplication::arguments().mid(1));
    QCoreApplication::exit(0);
    return json::Json(nullptr);
  }
  if (op == "process_exit") {
    auto it = args.find("code");
    QCoreApplication::exit(it != args.end() && it->is_number_integer() ? it->get<int>() : 0);
    return json::Json(nullptr);
  }
  if (op == "clipboard_write") {
    QGuiApplication::clipboard()->setText(qtext(text_arg(args, "text")));
    return json::Json(nullptr);
  }
  if (op == "clipboard_read")
    return json::Json(QGuiApplication::clipboard()->text().toStdString());
  if (op == "menu_create") {
    auto* menu = new QMenu(&caller);
    auto* page = caller.view()->page();
    auto items = args.find("items");
    if (items == args.end() || !items->is_array())
      return fail(std::string("a menu needs items"));
    static const std::map<std::string, QWebEnginePage::WebAction> kItems = {
        {"undo", QWebEnginePage::Undo},   {"redo", QWebEnginePage::Redo},
        {"cut", QWebEnginePage::Cut},     {"copy", QWebEnginePage::Copy},
        {"paste", QWebEnginePage::Paste}, {"select_all", QWebEnginePage::SelectAll}};
    for (const auto& item : *items) {
      const std::string kind = item.is_string() ? item.get<std::string>() : "";
      if (kind == "separator") {
        menu->addSeparator();
      } else if (auto it = kItems.find(kind); it != kItems.end()) {
        menu->addAction(page->action(it->second));
      } else {
        delete menu;
        return fail(fmt::format("unknown menu item `{}`", kind));
      }
    }
    auto& list = menus_[&caller];
    list.push_back(menu);
    return json::Json(list.size() - 1);
  }
  if (op == "menu_popup") {
    auto& list = menus_[&caller];
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_unsigned() || id->get<std::size_t>() >= list.size())
      return fail(std::string("unknown menu"));
    auto number = [&](const char* key) {
      auto it = args.find(key);
      if (it == args.end() || !it->is_number())
        return 0;
      const double value = it->get<double>();
      return value >= -kMaxWindowExtent && value <= kMaxWindowExtent ? static_cast<int>(value) : 0;
    };
    list[id->get<std::size_t>()]->popup(
        caller.view()->mapToGlobal(QPoint(number("x"), number("y"))));
    return json::Json(nullptr);
  }

  AppWindow* target = find(label);
  if (target == nullptr)
    return fail(fmt::format("window not found: {}", label));
  if (op == "window_show") {
    target->isMinimized() ? target->showNormal() : target->show();
  } else if (op == "window_focus") {
    target->raise();
    target->activateWindow();
  } else if (op == "window_hide") {
    target->hide();
  } else if (op == "window_close") {
    target->request_close();
  } else if (op == "window_destroy") {
    target->destroy_window();
  } else if (op == "window_title") {
    target->setWindowTitle(qtext(text_arg(args, "title")));
  } else {
    return fail(fmt::format("unknown operation `{}`", op));
  }
  return json::Json(nullptr);
}

std::uint64_t GoneWatchers::watch(const std::string& label, std::function<void()> gone) {
  std::lock_guard lock(mutex_);
  watchers_[next_] = {label, std::move(gone)};
  return next_++;
}

void GoneWatchers::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

void GoneWatchers::notify(const std::string& label) {
  std::vector<std::function<void()>> notices;
  {
    std::lock_guard lock(mutex_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (it->second.first == label) {
        notices.push_back(std::move(it->second.second));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& notice : notices)
    notice();
}

WindowDefinition definition_from(const WindowSettings& s) {
  WindowDefinition d;
  d.title = qtext(s.title);
  d.size = QSize(static_cast<int>(std::min<std::uint32_t>(s.width, kMaxBuiltExtent)),
                 static_cast<int>(std::min<std::uint32_t>(s.height, kMaxBuiltExtent)));
  d.minimum = QSize(0, 0);
  d.resizable = s.resizable;
  d.minimizable = s.minimizable;
  d.maximizable = s.maximizable;
  d.closable = s.closable;
  d.tool = s.skip_taskbar;
  d.centered = s.centered;
  d.focused = s.focus;
  d.decorated = s.decorations;
  d.always_on_top = s.always_on_top;
  d.visible = s.visible;
  d.address = qtext(s.page);
  return d;
}

QtDesktopWindows::QtDesktopWindows(WindowHost& host)
    : host_(&host), watchers_(host.gone_watchers()) {}

bool QtDesktopWindows::exists(const std::string& label) {
  return call_on_gui_thread([host = host_, label] { return host && host->find(label) != nullptr; },
                            false);
}

Result<void, std::string> QtDesktopWindows::build(const WindowSettings& settings) {
  return run_on_gui_thread([host = host_, settings]() -> Result<void, std::string> {
    if (!host)
      return fail(std::string("the application is ending"));
    auto created = host->create_window(settings.label, definition_from(settings));
    if (!created)
      return fail(created.error());
    return {};
  });
}

std::optional<PhysicalSize> QtDesktopWindows::monitor_size(const std::string& label) {
  return call_on_gui_thread(
      [host = host_, label]() -> std::optional<PhysicalSize> {
        AppWindow* window = host ? host->find(label) : nullptr;
        QScreen* screen = window != nullptr ? window->screen() : nullptr;
        if (screen == nullptr)
          return std::nullopt;
        const QSize size = screen->geometry().size() * screen->devicePixelRatio();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(size.width(), 0)),
                            static_cast<std::uint32_t>(std::max(size.height(), 0))};
      },
      std::optional<PhysicalSize>());
}

std::optional<PhysicalSize> QtDesktopWindows::outer_size(const std::string& label) {
  return call_on_gui_thread(
      [host = host_, label]() -> std::optional<PhysicalSize> {
        AppWindow* window = host ? host->find(label) : nullptr;
        if (window == nullptr)
          return std::nullopt;
        const QSize size = window->frameGeometry().size() * window->devicePixelRatioF();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(size.width(), 0)),
                            static_cast<std::uint32_t>(std::max(size.height(), 0))};
      },
      std::optional<PhysicalSize>());
}

Result<void, std::string> QtDesktopWindows::set_position(const std::string& label,
                                                         PhysicalPosition position) {
  return run_on_gui_thread([host = host_, label, position]() -> Result<void, std::string> {
    AppWindow* window = host ? host->find(label) : nullptr;
    if (window == nullptr)
      return fail(fmt::format("window not found: {}", label));
    const qreal ratio = window->devicePixelRatioF();
    window->move(
        QPoint(static_cast<int>(position.x / ratio), static_cast<int>(position.y / ratio)));
    return {};
  });
}

Result<void, std::string> QtDesktopWindows::close(const std::string& label) {
  return run_on_gui_thread([host = host_, label]() -> Result<void, std::string> {
    AppWindow* window = host ? host->find(label) : nullptr;
    if (window == nullptr)
      return fail(fmt::format("window not found: {}", label));
    window->destroy_window();
    return {};
  });
}

std::uint64_t QtDesktopWindows::watch_gone(const std::string& label, std::function<void()> gone) {
  return watchers_->watch(label, std::move(gone));
}

void QtDesktopWindows::unwatch_gone(std::uint64_t id) {
  watchers_->unwatch(id);
}

Result<void, std::string> QtEventSink::emit(std::string_view event, const json::Json& payload) {
  post_to_gui_thread([host = host_, event = std::string(event), payload] {
    if (host)
      host->broadcast(event, payload, "");
  });
  return {};
}

QtWindowHandle::QtWindowHandle(AppWindow& window) : label_(window.label()), window_(&window) {}

namespace {
Result<void, std::string> window_gone() {
  return fail(std::string("the window is closed"));
}
}  // namespace

Result<void, std::string> QtWindowHandle::set_always_on_top(bool on_top) {
  return run_on_gui_thread([w = window_, on_top]() -> Result<void, std::string> {
    AppWindow* window = w.data();
    if (window == nullptr)
      return window_gone();
    // On the native window the flag changes in place; the widget's own flag
    // change would hide and re-create the window.
    if (QWindow* native = window->windowHandle()) {
      native->setFlag(Qt::WindowStaysOnTopHint, on_top);
      return {};
    }
    window->setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
    return {};
  });
}

Result<void, std::string> QtWindowHandle::set_focus() {
  return run_on_gui_thread([w = window_]() -> Result<void, std::string> {
    AppWindow* window = w.data();
    if (window == nullptr)
      return window_gone();
    window->raise();
    window->activateWindow();
    return {};
  });
}

Result<void, std::string> QtWindowHandle::show() {
  return run_on_gui_thread([w = window_]() -> Result<void, std::string> {
    AppWindow* window = w.data();
    if (window == nullptr)
      return window_gone();
    if (window->isMinimized())
      window->showNormal();
    else
      window->show();
    return {};
  });
}

}  // namespace nimbrel::platform
