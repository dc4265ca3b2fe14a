/*
 * Opens or reuses one small window, sends it formulas one by one and collects a picture or an
 * error text for each. A batch takes its turn, makes sure the window's page has reported ready,
 * then watches the window while it renders. The window lock, the batch's gone flag and the turn's
 * generation number are the shared state: they stop double building, cut waits short when the
 * window goes, and tie the delayed closing to this batch.
 */
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>

#include "infrastructure/logging.hpp"
#include "pdf/formula_resolution.hpp"

namespace nimbrel::pdf {
namespace {

using services::kRendererLabel;

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::services::formula_renderer_service");
}

// Held while the window is looked for, built and awaited, so two batches
// never build two renderer windows.
std::mutex& renderer_window_lock() {
  static std::mutex lock;
  return lock;
}

// Rust's Debug form of a duration: "1.5s", "250.1ms", "12µs", "800ns".
std::string duration_text(std::chrono::nanoseconds elapsed) {
  // A negative duration counts as zero and reads "0ns"; the cast to unsigned would otherwise turn
  // it into a huge number.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits,
                          const char* unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
      // Zero padding keeps the fraction's place value: 1,000,050,000 ns leaves 50,000, padded to
      // 000050000 and trimmed to 1.00005s. Without it the text would read 1.5s.
      std::string f = fmt::format("{:0{}}", fraction, digits);
      while (!f.empty() && f.back() == '0')
        f.pop_back();
      text += "." + f;
    }
    return text + unit;
  };
  if (ns >= 1'000'000'000)
    return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000)
    return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000)
    return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

// Ends the batch's turn on every way out.
struct BatchTurn {
  // Taken when the object is made, so an early return still pairs this begin with one end through
  // the destructor; the flag keeps an explicit end from being counted twice.
  std::uint64_t generation = services::begin_renderer_batch();
  bool ended = false;
  void end() {
    if (!ended)
      services::end_renderer_batch();
    ended = true;
  }
  ~BatchTurn() { end(); }
};

}  // namespace

WindowSettings renderer_window_settings() {
  WindowSettings s;
  s.label = kRendererLabel;
  s.page = "formula-renderer.html";
  s.title = "Formula Renderer";
  s.width = 420;
  s.height = 260;
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.closable = false;
  s.visible = true;
  s.decorations = true;
  s.always_on_top = true;
  s.skip_taskbar = true;
  s.centered = true;
  s.focus = true;
  return s;
}

PhysicalPosition renderer_window_position(PhysicalSize monitor, PhysicalSize outer) {
  // For a 1920x1080 monitor and a 436x299 window x is (1920 - 436) / 2 = 742 and y is (1080 - 299
  // + 120) / 2 = 450. The 120 is halved too, which gives the 60 px drop.
  const std::int64_t x =
      monitor.width < outer.width ? 0 : (std::int64_t{monitor.width} - outer.width) / 2;
  const std::int64_t dy = std::int64_t{monitor.height} - outer.height + 120;
  const std::int64_t y = dy < 0 ? 0 : dy / 2;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Result<void, std::string> ensure_renderer_window(const AppHandle& app) {
  if (!app.windows || !app.listeners)
    return fail(
        std::string("Failed to create renderer window: no desktop windows in this process"));
  std::lock_guard lock(renderer_window_lock());
  // An existing window is taken as ready and not waited for again. The lock stays held through the
  // ready wait below, so a second caller gets here only once the first has finished or given up.
  if (app.windows->exists(kRendererLabel)) {
    log()->debug("Formula renderer window already exists (after lock check)");
    return {};
  }
  log()->info("Creating hidden formula renderer window...");
  // Registered before the window exists, so a page that is ready at once is
  // not missed; only the renderer window's signal counts.
  struct ReadySlot {
    std::mutex mutex;
    std::optional<std::promise<void>> sender;
  };
  auto slot = std::make_shared<ReadySlot>();
  slot->sender.emplace();
  auto ready = slot->sender->get_future();
  const std::uint64_t listener =
      app.listeners->once(services::kRendererReadyEvent, kRendererLabel, [slot](const PageEvent&) {
        logging::get("nimbrel::services::formula_renderer_service")
            ->info("Formula renderer ready signal received");
        // The promise is moved out under the slot's lock and fulfilled after it is released. A
        // second signal finds the slot empty, so set_value, which throws when called twice, runs
        // once.
        std::optional<std::promise<void>> sender;
        {
          std::lock_guard slot_lock(slot->mutex);
          sender.swap(slot->sender);
        }
        if (sender)
          sender->set_value();
      });

  if (auto built = app.windows->build(renderer_window_settings()); !built) {
    app.listeners->unlisten(listener);
    return fail(fmt::format("Failed to create renderer window: {}", built.error()));
  }
  if (app.windows->exists(kRendererLabel)) {
    // Placement is optional: with either size unknown, or a failed move, the batch goes on with
    // the window where it is.
    auto monitor = app.windows->monitor_size(kRendererLabel);
    auto outer = app.windows->outer_size(kRendererLabel);
    if (monitor && outer)
      (void)app.windows->set_position(kRendererLabel, renderer_window_position(*monitor, *outer));
  }
  log()->info("Hidden formula renderer window created");

  const auto waited = ready.wait_for(services::renderer_waits().ready);
  if (waited != std::future_status::ready) {
    // Only the listener is cleaned up here; the unready window is left for the caller to close.
    app.listeners->unlisten(listener);
    return fail(std::string("Formula renderer initialization timeout"));
  }
  try {
    ready.get();
  } catch (const std::future_error&) {
    return fail(std::string("Ready signal sender dropped"));
  }
  log()->info("Formula renderer ready");
  return {};
}

std::vector<FormulaOutcome> render_formula_batch(
    const AppHandle& app, const std::shared_ptr<services::FormulaRendererService>& service,
    const std::vector<ExtractedFormula>& formulas) {
  constexpr std::size_t kConcurrencyLimit = 1;
  const std::size_t total = formulas.size();
  log()->info("Rendering {} formulas with concurrency limit of {}", total, kConcurrencyLimit);
  BatchTurn turn;

  auto ensured = ensure_renderer_window(app);
  if (!ensured) {
    const std::string& error = ensured.error();
    log()->error("Failed to ensure renderer ready: {}", error);
    services::emit_formula_progress(app, "failed", 0, total, &error);
    // A window that never reported ready would be reused unready by the next
    // batch, and the user cannot close it.
    if (app.windows && app.windows->exists(kRendererLabel))
      (void)app.windows->close(kRendererLabel);
    return std::vector<FormulaOutcome>(total, FormulaOutcome(fail(error)));
  }

  const auto started = std::chrono::steady_clock::now();
  services::emit_formula_progress(app, "start", 0, total);
  services::RenderBatch batch;
  batch.total = total;
  // A window that goes (or whose page process ends) ends the waiting formula
  // and the rest at once instead of one time-out each.
  auto gone = batch.window_gone;
  const std::uint64_t watch = app.windows->watch_gone(kRendererLabel, [gone, service] {
    gone->store(true);
    service->drop_all_requests();
  });
  // Covers the gap between the window check above and the watch: a window lost in between may not
  // reach this watcher.
  if (!app.windows->exists(kRendererLabel))
    gone->store(true);

  std::vector<FormulaOutcome> outcomes;
  outcomes.reserve(total);
  std::size_t succeeded = 0;
  for (const ExtractedFormula& formula : formulas) {
    try {
      outcomes.push_back(
          services::render_formula_task(*service, app, batch, formula.latex, formula.is_block));
    } catch (const std::exception& e) {
      // A throwing task becomes this formula's own error, so the list keeps one outcome per
      // formula and the loop goes on.
      outcomes.push_back(fail(fmt::format("Task join error: {}", e.what())));
    }
    if (outcomes.back())
      ++succeeded;
    else
      log()->debug("Formula {}/{} not rendered: {}", outcomes.size(), total,
                   outcomes.back().error());
  }
  // The watch covers just the loop, so the closing scheduled below does not set off a finished
  // batch's callback.
  app.windows->unwatch_gone(watch);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  log()->info("Batch rendering completed: {} succeeded, {} failed", succeeded, total - succeeded);
  log()->info("Batch render duration: {} (avg {:.3f}s/formula, max {} concurrent)",
              duration_text(elapsed), total == 0 ? 0.0 : seconds / static_cast<double>(total),
              kConcurrencyLimit);
  services::emit_formula_progress(app, "done", total, total);
  turn.end();
  // The generation lets the delayed closing be skipped when a newer batch has begun in the
  // meantime.
  services::close_formula_renderer_window(app, turn.generation);
  return outcomes;
}

}  // namespace nimbrel::pdf
