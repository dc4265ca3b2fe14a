/*
 * Turns a gzip tarball into an application folder in two calls. unpack_package creates a temporary
 * folder, streams the archive's entries into it through extract and tests the result with
 * check_executable; swap_in later takes the returned path and exchanges the two folders. The
 * helpers stop at the first error and clean up nothing themselves, because unpack_package removes
 * the half-filled folder whichever step failed. Inside extract the order matters: contents are
 * written and flushed first, and folder modes come last.
 */
#include "services/updater/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <file_bytes.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "infrastructure/logging.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
  // Freeing a read handle also closes the package file it opened.
  void operator()(archive* a) const { archive_read_free(a); }
};

// Owns one descriptor. A negative value means there is nothing to close, so the result of a failed
// open can be wrapped directly and tested through get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    // Forgotten before closing, so the destructor does not close the same number again, even when
    // this close reports an error.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string errno_text() {
  return std::strerror(errno);
}

bool fsync_path(const fs::path& path, int flags) {
  // Plain read: nothing is read, the installed file is opened to be flushed.
  Fd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// The entry's name as relative components, or none when it is not a plain
// relative name inside the package. "./" prefixes and "." parts are dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  // An empty name is refused, but "." or "./" passes and gives an empty list, which stands for the
  // package's top folder.
  if (name.empty() || name.front() == '/')
    return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // Refused wherever it stands, even in "a/../b", which would stay inside; no name is ever
    // resolved.
    if (part == "..")
      return std::nullopt;
    if (!part.empty() && part != ".")
      parts.emplace_back(part);
    if (slash == std::string_view::npos)
      break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

Result<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  if (const int error = brevane::write_all(fd, std::string_view(data, size)); error != 0)
    return fail(fmt::format("cannot write the new version: {}", std::strerror(error)));
  return {};
}

// Folders on the way to a file that the package does not list themselves.
Result<void, std::string> make_parents(const fs::path& root, const std::vector<std::string>& parts,
                                       std::vector<fs::path>& folders) {
  fs::path at = root;
  // Stops before the last component: "resources/libpdfium.so" creates only "resources". Writing i
  // + 1 < size() also keeps an empty list from underflowing.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("the package's \"{}\" is both a file and a folder", parts[i]));
      continue;
    }
    // Owner-only access is enough to fill the folder. It stays that way unless the package lists
    // the folder itself and so gives it a mode.
    if (::mkdir(at.c_str(), 0700) != 0)
      return fail(fmt::format("cannot create the new version's folders: {}", errno_text()));
    folders.push_back(at);
  }
  return {};
}

struct FolderMode {
  fs::path path;
  mode_t mode;
};

Result<void, std::string> extract(archive* a, const fs::path& root) {
  std::vector<FolderMode> modes;
  // The top folder needs a flush as well, since its own entries are new; created folders join the
  // list as they appear.
  std::vector<fs::path> folders{root};
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF)
      break;
    // A warning still delivers a usable entry; the other codes end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(fmt::format("the package cannot be read: {}", archive_error_string(a)));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    auto parts = safe_components(name);
    if (!parts)
      return fail(fmt::format("the package holds the unsafe name \"{}\"", name));
    const auto type = archive_entry_filetype(entry);
    // The file type does not tell a hard link, so that is asked for separately.
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK)
      return fail(fmt::format("the package holds the link \"{}\"", name));
    if (type != AE_IFREG && type != AE_IFDIR)
      return fail(
          fmt::format("the package holds \"{}\", which is neither a file nor a folder", name));
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 07777);
    if (type == AE_IFDIR) {
      fs::path at = root;
      for (const auto& p : *parts)
        at /= p;
      // An entry for the top folder itself has nothing to create, only a mode to record.
      if (!parts->empty()) {
        if (auto made = make_parents(root, *parts, folders); !made)
          return made;
        struct stat st {};
        // The folder may exist already, because a file listed earlier needed it as a parent.
        if (::lstat(at.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode))
            return fail(fmt::format("the package's \"{}\" is both a file and a folder", name));
        } else if (::mkdir(at.c_str(), 0700) != 0) {
          return fail(fmt::format("cannot create the new version's folders: {}", errno_text()));
        } else {
          folders.push_back(at);
        }
      }
      // Set last, so a read-only folder can still be filled first.
      modes.push_back({at, mode});
      continue;
    }
    if (parts->empty())
      return fail(fmt::format("the package holds the unsafe name \"{}\"", name));
    if (auto made = make_parents(root, *parts, folders); !made)
      return made;
    fs::path at = root;
    for (const auto& p : *parts)
      at /= p;
    // O_EXCL keeps a later entry from overwriting an earlier one. The file stays private to its
    // owner until its contents are complete.
    Fd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST)
        return fail(fmt::format("the package holds \"{}\" twice", name));
      return fail(fmt::format("cannot create the new version's files: {}", errno_text()));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    while (true) {
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF)
        break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        return fail(fmt::format("the package cannot be read: {}", archive_error_string(a)));
      // Sparse entries come with gaps; the file is written as it stands.
      if (offset > written) {
        // A block at offset 4096 after 1000 written bytes moves the position to 4096, and the
        // skipped bytes read as zeros.
        if (::lseek(fd.get(), offset, SEEK_SET) < 0)
          return fail(fmt::format("cannot write the new version: {}", errno_text()));
        written = offset;
      }
      if (auto w = write_all(fd.get(), static_cast<const char*>(block), size); !w)
        return w;
      written += static_cast<la_int64_t>(size);
    }
    // A seek alone does not lengthen a file, so the length is set here in case a gap ends it. The
    // mode is set after the writes, which can clear setuid bits, and before the flush, which then
    // covers it. Close comes last because it can still report a write error.
    if (::ftruncate(fd.get(), written) != 0 || ::fchmod(fd.get(), mode) != 0 ||
        ::fsync(fd.get()) != 0 || !fd.close())
      return fail(fmt::format("cannot write the new version: {}", errno_text()));
  }
  // Flushed before the modes are set, since a folder whose mode denies reading could not be opened
  // for this.
  for (const auto& folder : folders)
    if (!fsync_path(folder, O_DIRECTORY))
      return fail(fmt::format("cannot flush the new version: {}", errno_text()));
  // Deepest first, so a folder's own mode never blocks setting its children's.
  std::sort(modes.begin(), modes.end(), [](const FolderMode& x, const FolderMode& y) {
    // A child's path contains its parent's and is therefore longer, so sorting by length puts
    // "a/b" ahead of "a".
    return x.path.native().size() > y.path.native().size();
  });
  for (const auto& [path, mode] : modes)
    if (::chmod(path.c_str(), mode) != 0)
      return fail(fmt::format("cannot set the new version's folder modes: {}", errno_text()));
  return {};
}

Result<void, std::string> check_executable(const fs::path& root) {
  struct stat st {};
  const fs::path exe = root / kExecutableName;
  // lstat does not follow links, so only a regular file with the owner's execute bit passes.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(fmt::format("the package holds no executable \"{}\"", kExecutableName));
  return {};
}

}  // namespace

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  // A read-only folder from a package cannot be emptied until it is writable.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the access granted here comes in
    // time. is_directory follows links, hence the second test: a link's target must keep its mode.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // Errors of the walk, such as a path that is a plain file, do not matter; only the removal below
  // decides whether to warn.
  ec.clear();
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  ec.clear();
  fs::remove_all(path, ec);
  if (ec)
    logging::get("nimbrel::updater")->warn("Failed to remove {}: {}", path.string(), ec.message());
}

Result<fs::path, std::string> unpack_package(const fs::path& package, const fs::path& app_dir) {
  const fs::path parent = app_dir.parent_path();
  // For "/opt/Nimbrel" this gives "/opt/.Nimbrel.new-XXXXXX", whose X's mkdtemp replaces in place.
  // Sharing the parent matters because a rename cannot cross file systems.
  std::string pattern = (parent / ("." + app_dir.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(fmt::format("cannot create the folder for the new version: {}", errno_text()));
  const fs::path staged = pattern;
  // The new folder starts with the old one's mode; the package's own entry
  // for its top folder, when it has one, sets it instead.
  struct stat old {};
  if (::stat(app_dir.c_str(), &old) == 0)
    ::chmod(staged.c_str(), old.st_mode & 07777);

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  // Gathers each failure after the folder's creation in one result, so the cleanup stands in one
  // place.
  auto result = [&]() -> Result<void, std::string> {
    if (!a)
      return fail(std::string("the archive library cannot be set up"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), package.c_str(), 256 * 1024) != ARCHIVE_OK)
      return fail(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
    // A gzip tarball and nothing else: no other filter or format is enabled.
    if (auto done = extract(a.get(), staged); !done)
      return done;
    return check_executable(staged);
  }();
  a.reset();
  if (!result) {
    remove_quietly(staged);
    return fail(std::move(result).error());
  }
  return staged;
}

Result<void, std::string> swap_in(const fs::path& staged, const fs::path& app_dir) {
  // Both paths must exist. Afterwards `staged` names the old version, which is why the same
  // removal serves failure and success.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) != 0) {
    // Taken before the removal, whose system calls may change errno.
    const std::string why = errno_text();
    remove_quietly(staged);
    return fail(fmt::format("cannot put the new version in place: {}", why));
  }
  // From here on the new version is in place; what remains only tidies up.
  if (!fsync_path(app_dir.parent_path(), O_DIRECTORY))
    logging::get("nimbrel::updater")
        ->warn("Failed to flush the application's parent folder: {}", errno_text());
  remove_quietly(staged);
  return {};
}

}  // namespace nimbrel::updater
