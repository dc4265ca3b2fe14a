#pragma once
// The windows of the application, at most one per label, and what the back
// end sees of them: window handles for commands and the event sink that
// reaches every window.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/app_handle.hpp"
#include "platform/app_context.hpp"
#include "platform/host_operations.hpp"

class QWebEngineProfile;
class QMenu;

namespace nimbrel::platform {

class AppWindow;

// Who waits for a window to go: each notice runs once, on the window thread.
class GoneWatchers {
 public:
  std::uint64_t watch(const std::string& label, std::function<void()> gone);
  void unwatch(std::uint64_t id);
  void notify(const std::string& label);

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void()>>> watchers_;
};

class WindowHost final : public QObject {
  Q_OBJECT
 public:
  WindowHost(AppHandle& app, AppContext context, QWebEngineProfile* profile);
  ~WindowHost() override;

  AppHandle& app() { return app_; }
  Opener& opener() { return *app_.opener; }
  QWebEngineProfile* profile() const { return profile_; }
  const AppContext& context() const { return context_; }

  // Creates the window `label` from its definition, with `overrides` (the page's
  // window options) applied. Fails for an unknown label or one in use.
  Result<AppWindow*, std::string> create_window(const std::string& label,
                                                const json::Json& overrides = json::Json::object());
  AppWindow* find(const std::string& label) const;

  bool allowed(const std::string& label, const std::string& operation,
               const std::string& target = {}) const;

  // Delivers an event to every window (or only to `target`).
  void broadcast(const std::string& event, const json::Json& payload, const std::string& source,
                 const std::string& target = {});

  // A page's operation (a row of the host operation table) on behalf of its
  // own window `caller`.
  void run_operation(AppWindow& caller, const std::string& op, const json::Json& args,
                     OperationReply reply);

  // The native menus the page of `window` has created, by id.
  std::vector<QMenu*>& menus_of(AppWindow& window) { return menus_[&window]; }

  // Called by a window as it goes away, or when its page's process ended.
  void forget(AppWindow* window);
  void page_process_gone(AppWindow* window);

  // Creates a window the back end describes (the formula renderer); its
  // page gets the permissions of its label.
  Result<AppWindow*, std::string> create_window(const std::string& label,
                                                const WindowDefinition& definition);

  // Notices of windows that go; any thread may register.
  const std::shared_ptr<GoneWatchers>& gone_watchers() const { return gone_watchers_; }
  // Called when a window's page (re)loads: what the old page set up goes.
  void page_reloaded(AppWindow* window);

 private:
  AppHandle& app_;
  AppContext context_;
  QWebEngineProfile* profile_;
  std::map<std::string, QPointer<AppWindow>> windows_;
  std::map<AppWindow*, std::vector<QMenu*>> menus_;
  std::shared_ptr<GoneWatchers> gone_watchers_ = std::make_shared<GoneWatchers>();
};

// The back end's view of the windows (`DesktopWindows`): every request runs
// on the window thread.
class QtDesktopWindows final : public DesktopWindows {
 public:
  explicit QtDesktopWindows(WindowHost& host);
  bool exists(const std::string& label) override;
  Result<void, std::string> build(const WindowSettings& settings) override;
  std::optional<PhysicalSize> monitor_size(const std::string& label) override;
  std::optional<PhysicalSize> outer_size(const std::string& label) override;
  Result<void, std::string> set_position(const std::string& label,
                                         PhysicalPosition position) override;
  Result<void, std::string> close(const std::string& label) override;
  std::uint64_t watch_gone(const std::string& label, std::function<void()> gone) override;
  void unwatch_gone(std::uint64_t id) override;

 private:
  // Dereferenced on the window thread only; null once the host is gone.
  QPointer<WindowHost> host_;
  std::shared_ptr<GoneWatchers> watchers_;
};

// A window definition from the back end's settings.
WindowDefinition definition_from(const WindowSettings& settings);

// The back end's events, fanned out to all windows on the window thread.
class QtEventSink final : public EventSink {
 public:
  explicit QtEventSink(WindowHost& host) : host_(&host) {}
  Result<void, std::string> emit(std::string_view event, const json::Json& payload) override;

 private:
  // Dereferenced on the window thread only; null once the host is gone.
  QPointer<WindowHost> host_;
};

// A command's calling window; every request runs on the window thread.
class QtWindowHandle final : public WindowHandle {
 public:
  explicit QtWindowHandle(AppWindow& window);
  std::string label() const override { return label_; }
  Result<void, std::string> set_always_on_top(bool on_top) override;
  Result<void, std::string> set_focus() override;
  Result<void, std::string> show() override;

 private:
  std::string label_;
  QPointer<AppWindow> window_;
};

}  // namespace nimbrel::platform
