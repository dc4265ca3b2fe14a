/*
 * Checks the configured feed for an update and installs an offered one over the application
 * folder. Updater::build validates the settings and parses the public key once, so check and
 * download_and_install work from a trimmed endpoint, a resolved folder and a ready key. check
 * fetches the manifest and hands it to read_manifest. download_and_install takes the resulting
 * offer through a fixed order: lock, signature and address checks, download with hashing,
 * verification, unpacking, swap. Each step returns early on failure, and the lock and the
 * downloaded file are released by their owners' destructors.
 */
#include "services/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <file_bytes.hpp>

#include "infrastructure/app_version.hpp"
#include "infrastructure/paths.hpp"
#include "services/http_client.hpp"
#include "services/updater/package_install.hpp"

#ifndef NIMBREL_UPDATE_ENDPOINT
// Defined here only if the build has not already supplied a value.
#define NIMBREL_UPDATE_ENDPOINT ""
#endif
#ifndef NIMBREL_UPDATE_PUBKEY
#define NIMBREL_UPDATE_PUBKEY ""
#endif

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;

// A string of nothing but whitespace gives an empty view. The result points into s, so the
// caller's text must stay alive while it is used.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};

// Returns nothing if curl cannot parse the address. A part that curl cannot deliver becomes an
// empty string, which is why check_transport tests the host separately.
std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr)
    return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart part) {
      char* value = nullptr;
      std::string out;
      if (curl_url_get(handle, part, &value, 0) == CURLUE_OK && value != nullptr)
        out = value;
      // The string belongs to curl and must go back through curl_free once copied. A null pointer
      // is accepted, so the failure path needs no branch.
      curl_free(value);
      return out;
    };
    parts = UrlParts{get(CURLUPART_SCHEME), get(CURLUPART_HOST), get(CURLUPART_PATH)};
  }
  curl_url_cleanup(handle);
  return parts;
}

// The bracketed form is there because curl keeps the brackets around an IPv6 host. The comparison
// is exact, so other 127.x.x.x addresses do not count.
bool is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// https, or plain http to this machine when a test binary allows it.
Result<void, std::string> check_transport(const std::string& url, bool allow_loopback_http,
                                          std::string_view what) {
  // Used for both the feed address and the package address, since the latter comes from the
  // manifest and is not covered by the check in build. The what text names the address in the
  // error message.
  auto parts = split_url(url);
  if (!parts || parts->host.empty())
    return fail(fmt::format("the {} is not a valid address", what));
  if (parts->scheme == "https")
    return {};
  if (parts->scheme == "http" && allow_loopback_http && is_loopback(parts->host))
    return {};
  return fail(fmt::format("the {} must be an https address", what));
}

std::string errno_text() {
  return std::strerror(errno);
}

// Held for one installation: a second one, from another dialog or another
// copy of the program, is refused instead of swapping over the first.
class InstallLock {
 public:
  static Result<InstallLock, std::string> take() {
    const fs::path dir = paths::data_root();
    std::error_code ec;
    // The result in ec is not examined: if the folder is missing afterwards, the open below fails
    // and reports it.
    fs::create_directories(dir, ec);
    const fs::path file = dir / "update.lock";
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this object is gone.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return fail(fmt::format("cannot create the update lock: {}", errno_text()));
    // flock belongs to the open file description, so a second take in the same process is refused
    // just like one in another process. LOCK_NB makes it fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close may overwrite errno.
      const int why = errno;
      ::close(fd);
      if (why == EWOULDBLOCK)
        return fail(std::string("another update is being installed"));
      return fail(fmt::format("cannot take the update lock: {}", std::strerror(why)));
    }
    return InstallLock(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor and drop the lock
  // the new object now holds.
  InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstallLock& operator=(InstallLock&&) = delete;
  // Closing the descriptor releases the lock. The file itself stays on disk, and its mere presence
  // does not block a later update.
  ~InstallLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_;
};

// The downloaded package, removed when it goes out of scope.
class TempPackage {
 public:
  static Result<TempPackage, std::string> create(const fs::path& app_dir) {
    // The file is placed beside the application folder under a hidden name: for /opt/app the
    // pattern is /opt/.app.download-XXXXXX. mkostemp replaces the X characters in this string, so
    // pattern holds the real name afterwards.
    std::string pattern =
        (app_dir.parent_path() / ("." + app_dir.filename().string() + ".download-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
      return fail(fmt::format("cannot create the download file: {}", errno_text()));
    return TempPackage(fd, pattern);
  }
  // Both members are emptied in the source, otherwise its destructor would close the descriptor
  // and delete the file still in use.
  TempPackage(TempPackage&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
  TempPackage& operator=(TempPackage&&) = delete;
  ~TempPackage() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  TempPackage(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

}  // namespace

UpdaterSettings built_in_settings() {
  UpdaterSettings settings;
  settings.endpoint = NIMBREL_UPDATE_ENDPOINT;
  settings.public_key = NIMBREL_UPDATE_PUBKEY;
  std::error_code ec;
  // On Linux this link points to the running executable, so its parent is the installed folder. If
  // it cannot be read, app_dir keeps its default, and build refuses an empty one.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec)
    settings.app_dir = exe.parent_path();
  return settings;
}

// A variable that is not set leaves its setting alone. The folder is replaced only when
// with_app_dir is true and the variable is not empty.
void apply_test_overrides(UpdaterSettings& settings, bool with_app_dir) {
  settings.allow_loopback_http = true;
  if (const char* endpoint = std::getenv("NIMBREL_UPDATE_ENDPOINT"))
    settings.endpoint = endpoint;
  if (const char* key = std::getenv("NIMBREL_UPDATE_PUBKEY"))
    settings.public_key = key;
  if (const char* dir = std::getenv("NIMBREL_UPDATE_APP_DIR"); with_app_dir && dir && *dir)
    settings.app_dir = dir;
}

bool feed_configured(const UpdaterSettings& settings) {
  return !trim(settings.endpoint).empty() && !trim(settings.public_key).empty();
}

Result<Updater, std::string> Updater::build(const UpdaterSettings& settings) {
  if (!feed_configured(settings))
    return fail(std::string("no update feed is configured"));
  UpdaterSettings s = settings;
  s.endpoint = std::string(trim(settings.endpoint));
  if (auto ok = check_transport(s.endpoint, s.allow_loopback_http, "update feed"); !ok)
    return fail(std::move(ok).error());
  // The path is compared without the query, so an address with parameters after the manifest name
  // still passes.
  auto parts = split_url(s.endpoint);
  if (!parts || !parts->path.ends_with(kManifestPath))
    return fail(fmt::format("the update feed's address must end with \"{}\"", kManifestPath));
  auto key = parse_public_key(trim(settings.public_key));
  if (!key)
    return fail(std::move(key).error());
  if (s.app_dir.empty() || !s.app_dir.has_parent_path())
    return fail(std::string("the application folder is unknown"));
  // The swap works on the folder itself, not on a link to it.
  std::error_code ec;
  // Later steps use the parent and the name of this folder, so it is made absolute with links
  // resolved before it is stored.
  s.app_dir = fs::weakly_canonical(fs::absolute(s.app_dir), ec);
  if (ec || !fs::is_directory(s.app_dir))
    return fail(std::string("the application folder is unknown"));
  return Updater(std::move(s), *key);
}

// An empty optional means the feed was read and holds nothing newer. Transport failures,
// non-success statuses and unreadable manifests come back as separate error texts.
Result<std::optional<UpdateOffer>, std::string> Updater::check(std::stop_token stop) const {
  auto client = http::HttpClient::build({kCheckTimeout, true});
  if (!client)
    return fail(std::move(client).error());
  auto response = client->send(http::Request::get(settings_.endpoint), stop);
  if (!response)
    return fail(fmt::format("the update feed cannot be reached: {}", response.error().message));
  if (!response->is_success())
    return fail(fmt::format("the update feed answered {}", http::status_text(response->status)));
  return read_manifest(response->body, kAppVersion);
}

Result<fs::path, std::string> Updater::download_and_install(const UpdateOffer& offer,
                                                            const DownloadCallbacks& callbacks,
                                                            std::stop_token stop) const {
  // Declared first so that it is destroyed last: the temporary file is removed before another
  // installation can start.
  auto lock = InstallLock::take();
  if (!lock)
    return fail(std::move(lock).error());
  // The signature's form and key id are checked before any transfer, so an update signed with
  // another key costs no download. The signature itself can only be verified once the package has
  // been hashed.
  auto signature = parse_signature(trim(offer.signature));
  if (!signature)
    return fail(std::move(signature).error());
  if (signature->key_id != key_.key_id)
    return fail(std::string("the update is signed with another key"));
  if (auto ok = check_transport(offer.url, settings_.allow_loopback_http, "update package"); !ok)
    return fail(std::move(ok).error());

  auto temp = TempPackage::create(settings_.app_dir);
  if (!temp)
    return fail(std::move(temp).error());
  auto client = http::HttpClient::build({kCheckTimeout, true});
  if (!client)
    return fail(std::move(client).error());

  PackageHash hash;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  // Set by the handlers before they return false, so that the specific reason can replace the
  // general download error.
  std::string failure;
  http::DownloadHandlers handlers;
  handlers.on_head = [&](const http::DownloadHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = fmt::format("the update server answered {}", http::status_text(head.status));
      return false;
    }
    announced = head.content_length;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (const int error = brevane::write_all(temp->fd(), chunk); error != 0) {
      failure = fmt::format("cannot write the download: {}", std::strerror(error));
      return false;
    }
    // Hashing follows a successful write, so the digest covers the same bytes, in the same order,
    // as the file.
    hash.update(chunk);
    received += chunk.size();
    if (callbacks.on_chunk)
      callbacks.on_chunk(chunk.size(), announced);
    return true;
  };
  http::Request request = http::Request::get(offer.url);
  request.stall_timeout = kDownloadStallTimeout;
  auto downloaded = client->download(request, handlers, stop);
  if (!downloaded) {
    if (!failure.empty())
      return fail(failure);
    return fail(fmt::format("the download failed: {}", downloaded.error().message));
  }
  // Applies only if the server announced a length: with 1000 announced and 999 received the update
  // stops here.
  if (announced && received != *announced)
    return fail(std::string("the download is incomplete"));
  // Signals the end of the transfer, not of the installation, which can still fail. The stop token
  // is not consulted from here on.
  if (callbacks.on_finished)
    callbacks.on_finished();

  // Must come before unpacking, so that nothing from the package is extracted until its signature
  // has been accepted.
  if (auto verified = verify_signature(key_, *signature, hash.finish(), temp->path()); !verified)
    return fail(std::move(verified).error());
  // Unpacking yields a staged result first, and swap_in runs only once that has succeeded.
  auto staged = unpack_package(temp->path(), settings_.app_dir);
  if (!staged)
    return fail(std::move(staged).error());
  if (auto swapped = swap_in(*staged, settings_.app_dir); !swapped)
    return fail(std::move(swapped).error());
  return settings_.app_dir / kExecutableName;
}

}  // namespace nimbrel::updater
