/*
 * Adapts the brevane file functions to the application's result types. Options go in through
 * package_options, a failed write comes back through describe as an AppError, and a read gives
 * either the bytes or the bare error code. Single writes all end in write_file_atomic_with: plain
 * bytes are wrapped in a fill function, and JSON text first gets its optional newline. A batch
 * keeps one set of options for its files and expects stage() calls followed by commit().
 */
#include "infrastructure/atomic_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <file_bytes.hpp>

namespace nimbrel {
namespace {

// Carries over only what the package acts on; rename_error and describe_failure stay behind for
// describe(). The folder flush needs both flags, so sync = false with sync_folder = true flushes
// nothing.
brevane::AtomicWriteOptions package_options(const AtomicWriteOptions& options) {
  brevane::AtomicWriteOptions out;
  out.temporary = brevane::TemporaryName::random;
  out.flush_file = options.sync;
  out.flush_folder = options.sync && options.sync_folder;
  out.permissions = static_cast<mode_t>(options.permissions);
  return out;
}

// The failure in the application's words: the caller's own, else an Io
// error, a File error naming the target for the rename.
AppError describe(const AtomicWriteOptions& options, const brevane::AtomicWriteFailure& failure) {
  // Only the number is kept and read as an errno value, so ENOENT gives the text "No such file or
  // directory".
  const std::error_code code(failure.error.value(), std::generic_category());
  // Asked before the rename case, so a caller's function also receives rename failures and
  // rename_error then goes unused.
  if (options.describe_failure)
    return options.describe_failure(failure.step, code.message());
  // The format is known only at run time, so a malformed one throws here instead of failing to
  // compile. The default with target "x/a.json" begins "Failed to replace a.json: ".
  if (failure.step == AtomicWriteStep::rename)
    return AppError::file(fmt::format(fmt::runtime(options.rename_error),
                                      failure.target.filename().string(), code.message()));
  return AppError::io(code);
}

AppResult<void> no_parent_error(const std::filesystem::path& target) {
  return AppError::internal(fmt::format("{} has no parent directory", target.string()));
}

}  // namespace

bool is_irregular_file(const std::filesystem::path& path) {
  struct stat info {};
  // A failed stat gives false: a missing path is not irregular, and the later open reports it.
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  std::string out;
  // Plain read: the reader itself, for files that are not the data folder's.
  if (const auto error = brevane::read_file_bytes(path, out))
    return fail(error);
  return out;
}

Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  std::string out;
  if (const auto error = brevane::read_regular_file(path, max_bytes, out))
    return fail(error);
  return out;
}

Result<std::string, std::error_code> read_own_file_beneath(const std::filesystem::path& folder,
                                                           std::string_view relative,
                                                           std::size_t max_bytes) {
  std::string out;
  if (const auto error = brevane::read_regular_file_beneath(folder, relative, max_bytes, out))
    return fail(error);
  return out;
}

Result<OwnFolder, std::error_code> OwnFolder::open(const std::filesystem::path& folder,
                                                   std::string_view relative) {
  int fd = -1;
  if (const auto error = brevane::open_folder_beneath(folder, relative, fd))
    return fail(error);
  // The descriptor now belongs to the returned object. A move leaves -1 in the source, so one
  // destructor closes it.
  return OwnFolder(fd);
}

OwnFolder::~OwnFolder() {
  if (fd_ >= 0)
    ::close(fd_);
}

Result<std::string, std::error_code> OwnFolder::read(const std::string& name,
                                                     std::size_t max_bytes) const {
  std::string out;
  if (const auto error = brevane::read_regular_file_at(fd_, name, max_bytes, out))
    return fail(error);
  return out;
}

bool is_foreign_file(const std::error_code& error) {
  return brevane::is_foreign_entry(error);
}

std::string own_file_failure(const std::error_code& error, std::string_view name,
                             std::string_view owner) {
  if (is_foreign_file(error))
    return fmt::format("{} is not a regular file of {}", name, owner);
  // This text holds neither `name` nor `owner`; a caller that wants them shown has to add them.
  return error.message();
}

std::string temporary_file_name() {
  return brevane::random_temporary_name();
}

bool is_temporary_file_name(std::string_view name) {
  return brevane::is_random_temporary_name(name);
}

void remove_abandoned_temporary_files(const std::filesystem::path& folder) {
  // The naming must be the one package_options sets, or leftovers of these writes would not be
  // recognised.
  brevane::remove_abandoned_temporaries(folder, brevane::TemporaryName::random);
}

AppResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  // The lambda copies the view, not the bytes, which must stay alive until this call returns.
  return write_file_atomic_with(
      target, [bytes](int fd) { return brevane::write_all(fd, bytes); }, options);
}

AppResult<void> write_file_atomic_with(const std::filesystem::path& target,
                                       const FillTemporary& fill,
                                       const AtomicWriteOptions& options) {
  // True for an empty path and for one ending in a slash, such as "pages/". Nothing has been
  // created yet.
  if (target.filename().empty())
    return no_parent_error(target);
  if (const auto failure = brevane::replace_file_with(target, fill, package_options(options)))
    return describe(options, *failure);
  return {};
}

// options_ is declared before batch_ and so is initialised first. batch_ must read the member,
// since the parameter has already been moved from.
AtomicWriteBatch::AtomicWriteBatch(AtomicWriteOptions options)
    : options_(std::move(options)), batch_(package_options(options_)) {}

AppResult<void> AtomicWriteBatch::stage(const std::filesystem::path& target,
                                        std::string_view bytes) {
  if (target.filename().empty())
    return no_parent_error(target);
  if (const auto failure = batch_.stage(target, bytes))
    return describe(options_, *failure);
  return {};
}

AppResult<void> AtomicWriteBatch::commit() {
  // The failure carries its own target, so the rename message names the file that failed, not the
  // last one staged.
  if (const auto failure = batch_.commit())
    return describe(options_, *failure);
  return {};
}

AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view json_text,
                                  bool trailing_newline, const AtomicWriteOptions& options) {
  if (!trailing_newline)
    return write_file_atomic(target, json_text, options);
  // The view cannot grow, so the text is copied. A newline already at its end is not looked for:
  // "{}\n" would get a second one.
  std::string bytes(json_text);
  bytes += '\n';
  return write_file_atomic(target, bytes, options);
}

}  // namespace nimbrel
