#pragma once
// Command: stops the running conversion. Fires the slot's token (every
// network wait of Step 1 races it) and, when the conversion has created a
// managed OCR job, asks the vendor's service to cancel that job too.

#include <string>

#include "infrastructure/concurrency.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel::pdf {

// Null on success; "Conversion state is unavailable" or "Failed to cancel
// reserved PDF job: {}" (the local cancellation stands either way).
Result<void, std::string> cancel_pdf_conversion(ConcurrencyController& controller);

}  // namespace nimbrel::pdf
