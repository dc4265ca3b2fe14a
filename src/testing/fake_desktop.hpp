#pragma once
// Tests only: a desktop without Qt. Windows are entries in a table; the
// renderer page is a script that answers `render-formula` events through the
// back end's listeners, as the real page does through the bridge.

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "infrastructure/app_handle.hpp"
#include "testing/test_support.hpp"

namespace nimbrel::testing {

// A 1 x 1 PNG, as a reply's picture.
inline constexpr const char* kTinyPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

class FakeDesktop final : public DesktopWindows, public EventSink {
 public:
  struct Reply {
    std::string payload_json;
    std::string source = "formula-renderer";
  };
  // Answers the n-th request (0-based) with its replies (none: the page
  // stays silent).
  using Page = std::function<std::vector<Reply>(std::size_t n, const json::Json& request)>;

  explicit FakeDesktop(std::shared_ptr<EventListeners> listeners)
      : listeners_(std::move(listeners)) {}

  // A page that renders every formula as a `width` x `height` picture.
  static Page rendering_page(std::uint32_t width = 30, std::uint32_t height = 21) {
    return [width, height](std::size_t, const json::Json& request) {
      return std::vector<Reply>{{fmt::format(
          R"({{"request_id":"{}","success":true,"base64":"{}","width":{},"height":{}}})",
          request["request_id"].get<std::string>(), kTinyPngBase64, width, height)}};
    };
  }

  // --- what the test sets up
  Page page = rendering_page();
  bool ready_on_build = true;
  std::string ready_source = "formula-renderer";
  std::optional<std::string> build_error;
  std::optional<PhysicalSize> monitor = PhysicalSize{1920, 1080};
  std::optional<PhysicalSize> outer = PhysicalSize{436, 299};
  // Closes the renderer window as the n-th request (0-based) arrives.
  std::optional<std::size_t> close_at_request;

  // --- what the test reads
  std::vector<WindowSettings> built;
  std::vector<PhysicalPosition> positions;
  std::size_t closes = 0;

  bool exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return open_.contains(label);
  }
  Result<void, std::string> build(const WindowSettings& settings) override {
    {
      std::lock_guard lock(mutex_);
      if (build_error)
        return fail(*build_error);
      built.push_back(settings);
      open_.insert(settings.label);
    }
    if (ready_on_build)
      listeners_->deliver({"formula-renderer-ready", ready_source, R"({"ready":true})"});
    return {};
  }
  std::optional<PhysicalSize> monitor_size(const std::string&) override { return monitor; }
  std::optional<PhysicalSize> outer_size(const std::string&) override { return outer; }
  Result<void, std::string> set_position(const std::string&, PhysicalPosition p) override {
    std::lock_guard lock(mutex_);
    positions.push_back(p);
    return {};
  }
  Result<void, std::string> close(const std::string& label) override {
    std::vector<std::function<void()>> notices;
    {
      std::lock_guard lock(mutex_);
      ++closes;
      if (open_.erase(label) == 0)
        return {};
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
    return {};
  }
  std::uint64_t watch_gone(const std::string& label, std::function<void()> gone) override {
    std::lock_guard lock(mutex_);
    watchers_[next_watch_] = {label, std::move(gone)};
    return next_watch_++;
  }
  void unwatch_gone(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
  }
  std::size_t watchers() {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }

  // The back end's events; the renderer page answers its requests at once.
  Result<void, std::string> emit(std::string_view event, const json::Json& payload) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      if (event != "render-formula")
        return {};
      n = requests_++;
      if (!open_.contains("formula-renderer"))
        return {};
    }
    if (close_at_request && *close_at_request == n) {
      (void)close("formula-renderer");
      return {};
    }
    for (const Reply& reply : page(n, payload))
      listeners_->deliver({"formula-rendered", reply.source, reply.payload_json});
    return {};
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "state current/total" of every formula-progress event, in order.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "formula-progress")
        continue;
      out.push_back(fmt::format("{} {}/{}", e.payload["state"].get<std::string>(),
                                e.payload["current"].get<std::size_t>(),
                                e.payload["total"].get<std::size_t>()));
    }
    return out;
  }

 private:
  std::shared_ptr<EventListeners> listeners_;
  std::mutex mutex_;
  std::set<std::string> open_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void()>>> watchers_;
  std::uint64_t next_watch_ = 1;
  std::size_t requests_ = 0;
  std::vector<RecordedEvent> events_;
};

// An application handle whose windows and events are a FakeDesktop.
struct FakeDesktopApp {
  TestApp test;
  std::shared_ptr<EventListeners> listeners = std::make_shared<EventListeners>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(listeners);

  FakeDesktopApp() {
    test.app.listeners = listeners;
    test.app.windows = desktop;
    test.app.events = desktop;
  }
  const AppHandle& app() const { return test.app; }
};

}  // namespace nimbrel::testing
