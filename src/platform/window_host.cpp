/*
 * Keeps the application's windows by label and lets the back end reach them from other threads. A
 * window is made from a definition, either the context's with a page's overrides or one converted
 * from back-end settings, and both ways end in the same checks. When a window goes, its menu list
 * is dropped, the notices waiting for its label run, and the event loop ends if it was the last.
 * The back end's adapters hold guarded pointers and pass window work to the window thread, where
 * they check that the target still exists; the notices have their own lock instead.
 */
#include "platform/window_host.hpp"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QMenu>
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

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

// Lays a page's options over the definition, key by key: a key that is missing or unusable leaves
// the value the definition already had. Options that are not an object change nothing.
void apply_overrides(WindowDefinition& definition, const json::Json& o) {
  // Window measures in logical pixels; anything outside a sane range keeps the default.
  auto number = [&](const char* key, int fallback) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number())
      return fallback;
    const double value = it->get<double>();
    // A size out of range is dropped, not clamped: 20000 keeps the fallback, and so does NaN,
    // which fails both comparisons. Fractions are cut off, so 800.9 gives 800.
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
  // A name that Qt cannot read as a colour leaves the background as it was.
  if (auto bg = text_arg(o, "backgroundColor"); !bg.empty() && QColor::isValidColorName(qtext(bg)))
    definition.background = QColor(qtext(bg));
}

}  // namespace

// The app is held by reference and the profile by plain pointer, and neither is deleted here, so
// both must outlive the host.
WindowHost::WindowHost(AppHandle& app, AppContext context, QWebEngineProfile* profile)
    : app_(app), context_(std::move(context)), profile_(profile) {}

WindowHost::~WindowHost() {
  // Windows go before the profile their pages live on.
  std::vector<QPointer<AppWindow>> open;
  // The pointers are copied first because a window that goes calls forget, which erases from
  // windows_ and would break a loop over it. They are guarded, so one whose window is already
  // deleted reads as null, and deleting null does nothing.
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
  // A copy, so the overrides hold for this one window and the next one starts from the context's
  // definition again.
  WindowDefinition definition = definition_it->second;
  apply_overrides(definition, overrides);
  return create_window(label, definition);
}

// Both ways of creating a window end here, so the checks also cover what a page's overrides
// changed, above all the address. They all run before the window is constructed, so a refusal
// leaves nothing to undo. The label needs an entry in the permissions but none in the context's
// windows, which is how a window described by the back end gets through.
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

// An entry whose window is already deleted counts as no window, so its label can be used again.
AppWindow* WindowHost::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

void WindowHost::page_reloaded(AppWindow* window) {
  auto it = menus_.find(window);
  if (it == menus_.end())
    return;
  // Deletion waits for the event loop, so a menu that is still handling a signal is not destroyed
  // under it. The list itself goes at once, and menus_of starts an empty one for the new page.
  for (QMenu* menu : it->second)
    menu->deleteLater();
  menus_.erase(it);
}

void WindowHost::forget(AppWindow* window) {
  // The key is an address that a later window may be given again; an entry left behind would hand
  // it the old page's menus.
  menus_.erase(window);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second == window || it->second.isNull()) {
      // Copied because erasing the entry destroys the key, which the notice still needs. The
      // iterator is invalid from then on too, so the loop must not continue.
      const std::string label = it->first;
      windows_.erase(it);
      // Runs after the erase, so a notice that looks the label up finds no window, and before the
      // test for the last window, so one that opens a new window at once keeps the process
      // running.
      gone_watchers_->notify(label);
      // The process ends with its last window. Qt's own rule does not count
      // the renderer's tool window, yet a main window closed while the
      // renderer lingers after a batch left Qt waiting, and the renderer's
      // later close did not end the loop either: a process without windows.
      if (windows_.empty())
        QCoreApplication::quit();
      return;
    }
  }
}

// The window keeps its entry and can still be found; only the waiters are told. When it closes
// later, forget notifies again, but the notices run here are no longer registered.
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
  // The payload is turned into text once, before the loop, and every receiver gets the same
  // string.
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
  const HostOperation* operation = find_host_operation(op);
  if (operation == nullptr) {
    reply(fail(fmt::format("unknown operation `{}`", op)));
    return;
  }
  // The reply moves into the call, so from here on the operation has to answer, not this method.
  OperationCall call{*this, caller, args, std::move(reply)};
  operation->run(call);
}

// Does not check that the window exists: a notice registered after its window went waits until the
// label is notified again. Ids count up and are not reused, so unwatching one whose notice has run
// removes nothing.
std::uint64_t GoneWatchers::watch(const std::string& label, std::function<void()> gone) {
  std::lock_guard lock(mutex_);
  watchers_[next_] = {label, std::move(gone)};
  return next_++;
}

// Stops only a notice that notify has not yet taken out of the map.
void GoneWatchers::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

// Takes the matching notices out under the lock and runs them after releasing it, since a notice
// may itself call watch or unwatch and the mutex is not recursive. With 1 for `a`, 2 for `b` and 3
// for `a`, notifying `a` runs 1, then 3, and leaves 2.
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
  // Clamped while still unsigned: 4294967295 becomes 16384, where a plain cast to int would turn
  // it negative.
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

// Shares ownership of the watchers, so registering needs neither the host nor the window thread.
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
    // Only success or the error text goes back; the window pointer stays on the window thread.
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
        // Qt measures in logical pixels: a 1280x720 screen at ratio 1.5 is reported as 1920x1080.
        // Negative sides become 0 below, as they would wrap to huge unsigned values.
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
        // Includes the window frame, scaled like the monitor size so that the two can be compared.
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
    // The reverse conversion, from physical to logical: x = 301 at ratio 1.5 is 200.67 and is cut
    // to 200.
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
  // The name is copied into a string because the view's buffer may be gone when the task runs.
  // Success is returned without waiting, so it says nothing about delivery.
  post_to_gui_thread([host = host_, event = std::string(event), payload] {
    if (host)
      host->broadcast(event, payload, "");
  });
  return {};
}

// The label is copied so that it can be read on any thread, even after the window is gone.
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
    // Without a native window the flag is stored on the widget and applies once the window is
    // created.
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
    // show() alone would leave a minimized window minimized.
    if (window->isMinimized())
      window->showNormal();
    else
      window->show();
    return {};
  });
}

}  // namespace nimbrel::platform
