#include "platform/window_host.hpp"

#include <fmt/format.h>

#include <QMenu>
#include <QWebEngineProfile>
#include <QWindow>

#include "platform/app_window.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/bridge.hpp"
#include "platform/gui_thread.hpp"

namespace nimbrel::platform {
namespace {

using Outcome = Result<json::Json, std::string>;

constexpr double kMaxWindowExtent = 16384;

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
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
  if (find(label) != nullptr)
    return fail(fmt::format("a window with the label `{}` already exists", label));
  WindowDefinition definition = definition_it->second;
  apply_overrides(definition, overrides);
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
      windows_.erase(it);
      return;
    }
  }
}

bool WindowHost::allowed(const std::string& label, const std::string& operation) const {
  return is_allowed(context_, label, operation);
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
  const HostOperation* operation = find_host_operation(op);
  if (operation == nullptr) {
    reply(fail(fmt::format("unknown operation `{}`", op)));
    return;
  }
  OperationCall call{*this, caller, args, std::move(reply)};
  operation->run(call);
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
