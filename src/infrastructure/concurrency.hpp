#pragma once
// The conversion request and the one-conversion-at-a-time slot.
//
// The slot is Idle or Running. Running holds the managed OCR job id once Step 1
// has created one, and one std::stop_source that the conversion's guard shares:
// firing it through the slot (the cancel command) is seen by every network
// wait of the conversion, which races its requests against the guard's token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "infrastructure/error.hpp"
#include "infrastructure/file_lock.hpp"
#include "infrastructure/formula_records.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel {

class UserSettingsState;

struct PdfRequest {
  std::string pdf_path;
  std::string ebook_title;
  std::optional<std::string> ebook_author;
  std::uint32_t start_page = 0;
  std::uint32_t end_page = 0;
  bool render_formulas = false;
  // Carried along unused; each element must read as a FormulaData.
  std::optional<std::vector<pdf::FormulaData>> formulas;
};

class ConcurrencyController;

// Holding the guard is holding the slot; its end (every exit path of the
// command, also an abandoned task) sets the slot back to Idle.
class ConversionGuard {
 public:
  ConversionGuard(std::shared_ptr<ConcurrencyController> controller, std::stop_source source);
  ~ConversionGuard();
  ConversionGuard(ConversionGuard&& other) noexcept = default;
  ConversionGuard& operator=(ConversionGuard&&) = delete;
  ConversionGuard(const ConversionGuard&) = delete;
  ConversionGuard& operator=(const ConversionGuard&) = delete;

  // The token every long network wait of this conversion races against.
  std::stop_token token() const { return source_.get_token(); }
  ConcurrencyController& controller() const { return *controller_; }

 private:
  std::shared_ptr<ConcurrencyController> controller_;
  std::stop_source source_;
};

// Created empty at start-up, before the database; shared by reference counting.
class ConcurrencyController : public std::enable_shared_from_this<ConcurrencyController> {
 public:
  ConcurrencyController() = default;
  ConcurrencyController(const ConcurrencyController&) = delete;
  ConcurrencyController& operator=(const ConcurrencyController&) = delete;

 private:
  friend Result<ConversionGuard, std::string> begin_conversion(
      const std::shared_ptr<ConcurrencyController>& controller);
  friend Result<std::optional<std::string>, std::string> cancel_conversion(
      ConcurrencyController& controller);
  friend std::optional<std::string> current_job_id(ConcurrencyController& controller);
  friend void set_job_id(ConcurrencyController& controller, std::string job_id);
  friend void keep_until_conversion_ends(ConcurrencyController& controller, FileLock lock);
  friend class ConversionGuard;
  friend struct ConcurrencyControllerTestAccess;

  struct Running {
    std::optional<std::string> job_id;
    std::stop_source cancel;
    // Let go with the slot: they tell other processes that this conversion runs.
    std::vector<FileLock> locks;
  };

  // Runs `fn` on the slot under the lock. An exception escaping `fn` marks the
  // lock broken for the rest of the process (the slot may be half-changed) and
  // goes on to the caller. Returns false, without running `fn`, when broken.
  template <class F>
  bool with_slot(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_)
      return false;
    try {
      fn(slot_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  std::mutex mutex_;
  bool broken_ = false;
  std::optional<Running> slot_;  // empty: Idle
};

inline constexpr std::string_view kConversionRunning = "A PDF conversion is already running";
inline constexpr std::string_view kConversionStateUnavailable = "Conversion state is unavailable";

// Takes the slot, or "A PDF conversion is already running", or "Conversion
// state is unavailable" when the lock is broken.
Result<ConversionGuard, std::string> begin_conversion(
    const std::shared_ptr<ConcurrencyController>& controller);
// Fires the running conversion's token and returns its managed job id; none
// when Idle (nothing is fired). "Conversion state is unavailable" when broken.
Result<std::optional<std::string>, std::string> cancel_conversion(
    ConcurrencyController& controller);
// The managed job id of the running conversion; none when Idle, without one,
// or broken.
std::optional<std::string> current_job_id(ConcurrencyController& controller);
// Records the managed job id; discarded when Idle or broken.
void set_job_id(ConcurrencyController& controller, std::string job_id);

// Keeps `lock` until the running conversion releases the slot (a lock is let
// go at once when no conversion runs).
void keep_until_conversion_ends(ConcurrencyController& controller, FileLock lock);

// ---- which history rows have a running conversion, seen from any process
//
// A running conversion holds {data root}/conversion_locks/{history id}.lock
// exclusively; the kernel drops it when the process dies, so a "processing"
// row without it belongs to a conversion that no process runs any more.

// The folder of those locks.
std::filesystem::path conversion_locks_dir();

// Creates the running conversion's history row through `create_row` (which
// answers the new row's id) and takes that row's lock for as long as the
// conversion holds the slot. Both happen under the folder's shared lock, so
// that a repair holding it exclusively (lock_conversion_starts) never sees a
// row whose lock is not taken yet. A lock that cannot be taken is only
// logged: the conversion itself goes on.
AppResult<std::string> create_locked_history_row(
    ConcurrencyController& controller, const std::function<AppResult<std::string>()>& create_row);

// Waits until no conversion is between creating its row and locking it, and
// keeps new ones from starting until the lock ends; none when the folder
// cannot be made.
std::optional<FileLock> lock_conversion_starts();

// Whether a conversion, in this process or another, holds the lock of the row.
bool history_row_locked(const std::string& history_id);

// Removes the lock files that no conversion holds (left by killed
// processes). Only while lock_conversion_starts() is held: a starting
// conversion has its file before it locks it.
void remove_abandoned_history_locks();

// The user's own OCR key for one conversion as it was decrypted, or none when
// none is stored or it is blank; a store failure answers its display text.
Result<std::optional<std::string>, std::string> resolve_ocr_api_key(
    const UserSettingsState& settings);

}  // namespace nimbrel

template <>
struct nimbrel::json::Record<nimbrel::PdfRequest> {
  static constexpr std::string_view name = "PdfRequest";
  static constexpr auto fields = std::make_tuple(
      field("pdf_path", &PdfRequest::pdf_path), field("ebook_title", &PdfRequest::ebook_title),
      field("ebook_author", &PdfRequest::ebook_author),
      field("start_page", &PdfRequest::start_page), field("end_page", &PdfRequest::end_page),
      field("render_formulas", &PdfRequest::render_formulas),
      field("formulas", &PdfRequest::formulas));
};
