/*
 * Pairs formula render requests, sent as events to the renderer window, with the replies that come
 * back as events. A task registers a promise under a fresh request id, emits the request and
 * blocks on the future; the listener looks the id up and fulfils the promise. Whoever removes an
 * entry from the map settles that request, be it a reply, a time-out or a dropped batch. Around
 * the tasks, a batch is begun and ended, and its number is handed to the delayed closing of the
 * window.
 */
#include "services/formula_renderer_service.hpp"

#include <fmt/format.h>

#include <atomic>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/uuid.hpp"

namespace nimbrel::services {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return logging::get("nimbrel::services::formula_renderer_service");
}

// After this many time-outs in a row the renderer is taken as stuck: waiting
// out every further formula would hold a formula-heavy book for hours.
constexpr std::size_t kTimeoutsBeforeGivingUp = 2;

std::mutex g_waits_mutex;
RendererWaits g_waits;

// Guards both counters below and is also held while the window is closed.
std::mutex g_batches_mutex;
std::uint64_t g_batch_generation = 0;
std::size_t g_batches_running = 0;

}  // namespace

RendererWaits renderer_waits() {
  std::lock_guard lock(g_waits_mutex);
  return g_waits;
}

void set_renderer_waits(RendererWaits waits) {
  std::lock_guard lock(g_waits_mutex);
  g_waits = waits;
}

void emit_formula_progress(const AppHandle& app, const char* state, std::size_t current,
                           std::size_t total, const std::string* error) {
  // Without an event sink, progress is skipped quietly and rendering is not affected.
  if (!app.events)
    return;
  json::Json payload = {{"state", state}, {"current", current}, {"total", total}};
  if (error != nullptr)
    payload["error"] = *error;
  (void)app.events->emit(kFormulaProgressEvent, payload);
}

FormulaOutcome outcome_of_reply(const pdf::FormulaRenderResult& reply) {
  if (!reply.success)
    return fail(reply.error.value_or("Unknown error"));
  if (!reply.base64 || reply.base64->empty() || !reply.width || !reply.height ||
      *reply.width == 0 || *reply.height == 0)
    return fail(std::string("Formula renderer returned no image"));
  // Both limits are needed: 16384 x 1024 is exactly 16777216 pixels and passes, while 5000 x 4000
  // keeps within the side limit but has 20000000 pixels and is refused.
  if (*reply.width > kMaxFormulaSide || *reply.height > kMaxFormulaSide ||
      std::uint64_t{*reply.width} * *reply.height > kMaxFormulaPixels)
    return fail(fmt::format("Formula too large to render ({}x{} px)", *reply.width, *reply.height));
  return RenderedFormula{*reply.base64, *reply.width, *reply.height};
}

// Comparing raw pointers is enough, because the service shares ownership of its registry: the
// address cannot be reused by another registry while the service lives. A replaced service lives
// on as long as a caller still holds it.
std::shared_ptr<FormulaRendererService> FormulaRendererService::shared(const AppHandle& app) {
  static std::mutex mutex;
  static std::shared_ptr<FormulaRendererService> service;
  std::lock_guard lock(mutex);
  // One registry per process in the application; a test that brings its own
  // registry gets a service of its own.
  if (!service || service->listeners() != app.listeners.get())
    service = std::make_shared<FormulaRendererService>(app.listeners);
  return service;
}

FormulaRendererService::FormulaRendererService(std::shared_ptr<EventListeners> listeners)
    : listeners_(std::move(listeners)) {
  // Without a registry the service still works, but replies reach it only through
  // on_formula_rendered.
  if (!listeners_)
    return;
  // The listener holds the map, not the service: it may outlive it.
  auto pending = pending_;
  listener_id_ =
      listeners_->listen(kFormulaRenderedEvent, kRendererLabel,
                         [pending](const PageEvent& event) { deliver(*pending, event); });
}

FormulaRendererService::~FormulaRendererService() {
  if (listeners_ && listener_id_ != 0)
    listeners_->unlisten(listener_id_);
}

void FormulaRendererService::on_formula_rendered(const PageEvent& event) {
  deliver(*pending_, event);
}

void FormulaRendererService::deliver(Pending& pending, const PageEvent& event) {
  auto reply = json::from_text<pdf::FormulaRenderResult>(event.payload_json);
  if (!reply)
    return;
  log()->debug("Received formula render result: {}", reply->request_id);
  std::lock_guard lock(pending.mutex);
  auto it = pending.senders.find(reply->request_id);
  // A reply that comes after its request was forgotten, or a second reply to the same request,
  // finds no entry and ends here.
  if (it == pending.senders.end())
    return;
  it->second.set_value(std::move(reply).value());
  pending.senders.erase(it);
}

std::future<pdf::FormulaRenderResult> FormulaRendererService::expect_reply(
    const std::string& request_id) {
  std::promise<pdf::FormulaRenderResult> sender;
  auto receiver = sender.get_future();
  std::lock_guard lock(pending_->mutex);
  pending_->senders.insert_or_assign(request_id, std::move(sender));
  return receiver;
}

bool FormulaRendererService::forget_request(const std::string& request_id) {
  std::lock_guard lock(pending_->mutex);
  return pending_->senders.erase(request_id) > 0;
}

void FormulaRendererService::drop_all_requests() {
  // Declared before the lock so that it is destroyed after it: the promises break, and their
  // waiters wake, once the mutex is free again.
  std::map<std::string, std::promise<pdf::FormulaRenderResult>> dropped;
  std::lock_guard lock(pending_->mutex);
  dropped.swap(pending_->senders);
}

std::size_t FormulaRendererService::waiting_requests() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->senders.size();
}

FormulaOutcome render_formula_task(FormulaRendererService& service, const AppHandle& app,
                                   RenderBatch& batch, const std::string& latex, bool is_block) {
  const RendererWaits waits = renderer_waits();
  // Every exit goes through here, failures included, so the progress count still reaches the total
  // when formulas fail.
  auto finish = [&](FormulaOutcome outcome) {
    ++batch.finished;
    emit_formula_progress(app, "update", batch.finished, batch.total);
    return outcome;
  };
  // After two time-outs in a row, the remaining formulas of the batch fail at once without a
  // request being sent.
  if (batch.timeouts_in_a_row >= kTimeoutsBeforeGivingUp)
    return finish(fail(std::string("Formula renderer is not responding")));

  const std::string request_id = uuid::new_v4();
  log()->debug("Rendering formula (request_id: {})", request_id.substr(0, 8));
  // Must come before the emit: a reply that arrived before its entry existed would be dropped, and
  // the wait would run to its full length.
  auto reply = service.expect_reply(request_id);
  // Looked at once the entry is in: a gone notice from now on drops it, one
  // before has set the flag.
  if (batch.window_gone->load()) {
    service.forget_request(request_id);
    return finish(fail(std::string("Formula renderer window closed")));
  }
  json::Json request = {{"request_id", request_id}, {"latex", latex}, {"is_block", is_block}};
  auto emitted = app.events ? app.events->emit(kRenderFormulaEvent, request)
                            : Result<void, std::string>(fail(std::string("no event sink")));
  if (!emitted) {
    service.forget_request(request_id);
    return finish(fail(fmt::format("Failed to emit render-formula event: {}", emitted.error())));
  }

  if (reply.wait_for(waits.reply) != std::future_status::ready) {
    // Removes the entry so that a late reply is dropped and the map does not keep requests nobody
    // waits for.
    service.forget_request(request_id);
    ++batch.timeouts_in_a_row;
    return finish(fail(std::string("Formula rendering timeout (60s exceeded)")));
  }
  // Only time-outs in an unbroken row count. A dropped entry also makes the future ready, so it
  // resets the count too.
  batch.timeouts_in_a_row = 0;
  try {
    // get() throws on a broken promise before finish is entered, so the formula is counted once,
    // in the handler.
    return finish(outcome_of_reply(reply.get()));
  } catch (const std::future_error&) {
    // The entry was dropped without a reply.
    return finish(fail(std::string(batch.window_gone->load() ? "Formula renderer window closed"
                                                             : "Result receiver dropped")));
  }
}

// The returned number belongs in the later call that closes the window. Each begin needs its
// matching end, since a batch still counted as running keeps the window open.
std::uint64_t begin_renderer_batch() {
  std::lock_guard lock(g_batches_mutex);
  ++g_batches_running;
  return ++g_batch_generation;
}

void end_renderer_batch() {
  std::lock_guard lock(g_batches_mutex);
  if (g_batches_running > 0)
    --g_batches_running;
}

void close_formula_renderer_window(const AppHandle& app, std::uint64_t batch_generation) {
  auto windows = app.windows;
  if (!windows)
    return;
  async_runtime().spawn_after(
      renderer_waits().close_delay, [windows, batch_generation](std::stop_token) {
        // Held across the close, so a batch cannot begin on a window going away.
        std::lock_guard lock(g_batches_mutex);
        // If batch 1 schedules a closing and batch 2 begins within the delay, the generation is 2
        // when the timer fires, so the window stays for batch 2.
        if (g_batch_generation != batch_generation || g_batches_running > 0)
          return;
        if (!windows->exists(kRendererLabel))
          return;
        (void)windows->close(kRendererLabel);
        log()->info("Formula renderer window closed after render completion");
      });
}

}  // namespace nimbrel::services
