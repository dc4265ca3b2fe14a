/*
 * Turns LaTeX into the hash that identifies a formula and writes the formula pictures and their
 * list to disk. The hash links the steps: it makes the file name here and is the key of the
 * returned map, which picture placement takes to find the files. Saving goes through the records
 * in order and carries on past bad ones, so a hash absent from the map got no picture in this
 * call.
 */
#include "pdf/formula/formula_records.hpp"

#include <openssl/evp.h>

#include <array>
#include <set>
#include <system_error>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/base64.hpp"
#include "infrastructure/logging.hpp"

namespace nimbrel::pdf {
namespace {

constexpr std::string_view kLogTarget = "nimbrel::pdf::formula_renderer";

}  // namespace

std::string formula_hash(std::string_view latex) {
  // Room for the longest digest OpenSSL makes. `length` receives the bytes really used, 32 for
  // SHA-256, and only those become hex digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(latex.data(), latex.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // SHA-256 is always available in OpenSSL 3's default provider.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xBA becomes "ba".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string formula_image_name(std::string_view hash) {
  return "formula_" + std::string(hash) + ".png";
}

AppResult<std::map<std::string, std::string>> save_formula_images(
    const std::vector<FormulaData>& formulas, const std::filesystem::path& target_folder) {
  auto log = logging::get(kLogTarget);
  std::error_code ec;
  std::filesystem::create_directories(target_folder, ec);
  if (ec)
    return AppError::file("Failed to create images directory: " + ec.message());

  // A hash enters only after its file is written, so a record with no data or a failed write
  // doesn't block a later record with the same hash.
  std::set<std::string> saved;
  std::map<std::string, std::string> files;
  for (const FormulaData& formula : formulas) {
    if (saved.contains(formula.hash)) {
      log->debug("Skipping duplicate formula hash: {}", formula.hash);
      continue;
    }
    // `svg` carries the PNG as base64 text. Empty text is valid base64 for zero bytes, so without
    // this check an empty file would be written and mapped.
    if (formula.svg.empty()) {
      log->warn("Skipping formula {}: no PNG data (frontend rendering failed)", formula.hash);
      continue;
    }
    const std::string name = formula_image_name(formula.hash);
    // Gathers the ways one record can fail into one result, so that they share one warning and the
    // loop goes on.
    AppResult<void> written = [&]() -> AppResult<void> {
      // The hash names the file, so it must not carry a path of its own.
      if (formula.hash.find_first_of("/\\") != std::string::npos || formula.hash.empty() ||
          formula.hash == "." || formula.hash == "..") {
        return AppError::file("Failed to save PNG: invalid formula hash");
      }
      const auto bytes = base64::decode_strict(formula.svg);
      if (!bytes)
        return AppError::processing("Failed to decode PNG base64: Invalid input");
      auto result = write_file_atomic(target_folder / name, *bytes, {.sync = false});
      if (!result.ok())
        return AppError::file("Failed to save PNG: " + result.error().display());
      return {};
    }();
    if (!written.ok()) {
      log->warn("Failed to save PNG for formula {}: {}. Skipping.", formula.hash,
                written.error().display());
      continue;
    }
    log->debug("Saved formula image: {} ({})", name, formula.is_block ? "block" : "inline");
    files.emplace(formula.hash, name);
    saved.insert(formula.hash);
  }
  log->info("Saved {} formula images (from {} formulas)", files.size(), formulas.size());
  return files;
}

AppResult<void> write_formulas_file(const std::filesystem::path& path,
                                    const std::vector<FormulaData>& formulas) {
  return write_file_atomic(path, json::to_pretty_text(formulas));
}

}  // namespace nimbrel::pdf
