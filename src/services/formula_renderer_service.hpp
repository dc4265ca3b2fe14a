#pragma once
// The back end's side of the renderer window: the render requests it sends
// (`render-formula`), the replies it pairs with them (`formula-rendered`, by
// request id), the progress it reports (`formula-progress`) and the window's
// closing after a batch. One service per process: its reply listener is
// registered once and serves every batch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/formula_records.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel::services {

inline constexpr const char* kRendererLabel = "formula-renderer";
inline constexpr const char* kRenderFormulaEvent = "render-formula";
inline constexpr const char* kFormulaRenderedEvent = "formula-rendered";
inline constexpr const char* kRendererReadyEvent = "formula-renderer-ready";
inline constexpr const char* kFormulaProgressEvent = "formula-progress";

// The renderer page refuses bigger captures before it allocates them; the
// back end refuses bigger replies all the same.
inline constexpr std::uint32_t kMaxFormulaSide = 16384;
inline constexpr std::uint64_t kMaxFormulaPixels = 16ull * 1024 * 1024;

// One formula's picture as the renderer returned it.
struct RenderedFormula {
  std::string png_base64;
  std::uint32_t width = 0;  // device pixels
  std::uint32_t height = 0;
};

// A picture or the error text of one formula.
using FormulaOutcome = Result<RenderedFormula, std::string>;

// The waits of a batch. Only the render harness shortens them.
struct RendererWaits {
  std::chrono::milliseconds reply{60'000};
  std::chrono::milliseconds ready{10'000};
  std::chrono::milliseconds close_delay{2'000};
};
RendererWaits renderer_waits();
void set_renderer_waits(RendererWaits waits);

// Sends `formula-progress`; a failure to emit is ignored.
void emit_formula_progress(const AppHandle& app, const char* state, std::size_t current,
                           std::size_t total, const std::string* error = nullptr);

// What a reply becomes: the picture, or the page's error ("Unknown error"
// without one); a success without picture or size, or one beyond the size
// limits, is refused.
FormulaOutcome outcome_of_reply(const pdf::FormulaRenderResult& reply);

class FormulaRendererService {
 public:
  // The process's service for the listeners of `app`, made on first use.
  static std::shared_ptr<FormulaRendererService> shared(const AppHandle& app);

  explicit FormulaRendererService(std::shared_ptr<EventListeners> listeners);
  ~FormulaRendererService();
  FormulaRendererService(const FormulaRendererService&) = delete;
  FormulaRendererService& operator=(const FormulaRendererService&) = delete;

  // Adds a request's entry before its event goes out; the future gets the
  // reply, or a broken promise when the entry is dropped.
  std::future<pdf::FormulaRenderResult> expect_reply(const std::string& request_id);
  // Takes a request's entry out when it gives up; false when it was gone.
  bool forget_request(const std::string& request_id);
  // Drops every waiting entry, so their waits end at once.
  void drop_all_requests();
  std::size_t waiting_requests() const;

  // The `formula-rendered` listener's work: a payload that does not read as
  // a FormulaRenderResult, or whose request is not waiting, is dropped.
  void on_formula_rendered(const PageEvent& event);

  const EventListeners* listeners() const { return listeners_.get(); }

 private:
  struct Pending {
    mutable std::mutex mutex;
    std::map<std::string, std::promise<pdf::FormulaRenderResult>> senders;
  };
  static void deliver(Pending& pending, const PageEvent& event);

  std::shared_ptr<EventListeners> listeners_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::uint64_t listener_id_ = 0;
};

// What the formulas of one batch share besides the service.
struct RenderBatch {
  std::size_t total = 0;
  std::size_t finished = 0;
  std::size_t timeouts_in_a_row = 0;
  // Set by the window's gone notice; the formulas still to come end at once.
  std::shared_ptr<std::atomic<bool>> window_gone = std::make_shared<std::atomic<bool>>(false);
};

// Renders one formula: sends it, waits for its reply, then reports "update".
FormulaOutcome render_formula_task(FormulaRendererService& service, const AppHandle& app,
                                   RenderBatch& batch, const std::string& latex, bool is_block);

// Batches started so far; a closing scheduled by an older batch skips the
// window a newer one uses.
std::uint64_t begin_renderer_batch();
void end_renderer_batch();

// After `close_delay`, closes the renderer window unless a newer batch has
// begun or one still runs. Runs on a timer; nobody waits for it.
void close_formula_renderer_window(const AppHandle& app, std::uint64_t batch_generation);

}  // namespace nimbrel::services
