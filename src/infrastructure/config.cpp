/*
 * Makes sure a config.toml exists in the data folder, parses it strictly into an AppConfig and
 * publishes that for the whole process. init_config runs the steps in order: ensure_config_file
 * copies or generates the file, load_config_file reads and parses it, store_config sets the global
 * pointer once. While parsing, Reader throws ConfigError at the first problem and parse_config
 * turns it into a Result. get_config depends on a successful store and aborts without one.
 */
#include "infrastructure/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>

#include "infrastructure/atomic_file.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/paths.hpp"

namespace nimbrel {

// This text has to satisfy read_config, which requires every key it reads: a key added there must
// be added here too, or a freshly generated file fails to load. An existing config.toml is not
// rewritten, so files already in data folders need the new key as well.
const std::string_view kDefaultConfigText =
    "[epub]\n"
    "include_toc = true\n"
    "toc_depth = 1\n"
    "\n"
    "[storage]\n"
    "temp_dir = \"temp\"\n"
    "\n"
    "[logging]\n"
    "level = \"info\"\n"
    "\n"
    "[timeouts]\n"
    "http_request_timeout = 300\n"
    "url_fetch_timeout = 30\n"
    "file_upload_timeout = 120\n"
    "file_download_timeout = 120\n"
    "\n"
    "[debug]\n"
    "keep_temp_files = false\n"
    "\n"
    "[auth]\n"
    "landing_root = \"https://api.nimbrel.example\"\n"
    "\n"
    "[pdf]\n"
    "ocr_bridge_url = \"https://ocr.nimbrel.example\"\n"
    "include_images = true\n"
    "\n"
    "[pdf.post_processor]\n"
    "llm_api_endpoint = \"https://ocr.nimbrel.example/api/pdf/post-process\"\n"
    "max_tokens = 4096\n"
    "temperature = 0.1\n"
    "enable_content_cleaning = true\n"
    "enable_heading_correction = true\n"
    "\n"
    "[presigned_url]\n"
    "upload_expires_seconds = 3600\n"
    "download_expires_seconds = 3600\n";

namespace {

constexpr std::string_view kLogTarget = "nimbrel::infrastructure::config";
// The development layout's folder of the desktop shell's sources.
constexpr std::string_view kShellSourceFolder = "src/platform";

// Carries an error text from any depth of Reader up to parse_config, the one place that catches
// it.
struct ConfigError {
  std::string text;
};

// Words a value for "invalid type" errors: toc_depth = "1" becomes string "1" in the message.
// Kinds without a branch, such as dates and times, end up as "value".
std::string describe_node(const toml::node& node) {
  if (auto s = node.as_string())
    return fmt::format("string \"{}\"", s->get());
  if (auto i = node.as_integer())
    return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point())
    return fmt::format("floating point `{}`", f->get());
  if (auto b = node.as_boolean())
    return fmt::format("boolean `{}`", b->get());
  if (node.is_table())
    return "map";
  if (node.is_array())
    return "sequence";
  return "value";
}

// Typed access to the parsed tables; each failed lookup throws. It keeps only a reference to the
// root and a view of the file name, so both must outlive it.
class Reader {
 public:
  Reader(const toml::table& root, std::string_view file) : root_(root), file_(file) {}

  // Follows a dotted path one table at a time: "pdf.post_processor" looks up "pdf" in the root,
  // then "post_processor" inside it. An empty path answers the root. A missing part is reported by
  // its own name, a part that is no table with the full path.
  const toml::table& table(std::string_view path) const {
    const toml::table* t = &root_;
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto dot = rest.find('.');
      const auto part = rest.substr(0, dot);
      const toml::node* child = t->get(part);
      if (child == nullptr)
        throw ConfigError{fmt::format("missing field `{}`", part)};
      if (!child->is_table()) {
        throw ConfigError{fmt::format("invalid type: {}, expected a map for key `{}` in {}",
                                      describe_node(*child), path, file_)};
      }
      t = child->as_table();
      // The last part has no dot, and npos + 1 wraps to 0: without this check the same part would
      // be looked up again inside its own table.
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return *t;
  }

  const toml::node& node(std::string_view table_path, std::string_view key) const {
    const toml::node* n = table(table_path).get(key);
    if (n == nullptr)
      throw ConfigError{fmt::format("missing field `{}`", key)};
    return *n;
  }

  // Being noreturn lets the typed readers below end with this call instead of a return value.
  [[noreturn]] void wrong(const toml::node& n, std::string_view expected,
                          std::string_view table_path, std::string_view key) const {
    throw ConfigError{fmt::format("invalid type: {}, expected {} for key `{}.{}` in {}",
                                  describe_node(n), expected, table_path, key, file_)};
  }

  bool boolean(std::string_view t, std::string_view key) const {
    const auto& n = node(t, key);
    if (auto b = n.as_boolean())
      return b->get();
    wrong(n, "a boolean", t, key);
  }

  std::string text(std::string_view t, std::string_view key) const {
    const auto& n = node(t, key);
    if (auto s = n.as_string())
      return s->get();
    wrong(n, "a string", t, key);
  }

  template <class U>
  U integer(std::string_view t, std::string_view key, std::string_view type_name) const {
    const auto& n = node(t, key);
    auto i = n.as_integer();
    if (i == nullptr)
      wrong(n, type_name, t, key);
    const std::int64_t v = i->get();
    // The sign is checked first because the cast would turn -1 into the largest 64-bit value,
    // which a u64 field would accept. For a u8 field 255 passes and 256 is refused. TOML integers
    // are signed 64-bit, so a u64 field takes at most 2^63 - 1.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
      throw ConfigError{
          fmt::format("invalid value: integer `{}`, expected {} for key `{}.{}` in {}", v,
                      type_name, t, key, file_)};
    }
    return static_cast<U>(v);
  }

  float real(std::string_view t, std::string_view key) const {
    const auto& n = node(t, key);
    if (auto f = n.as_floating_point())
      return static_cast<float>(f->get());
    // A whole number is accepted too, so temperature = 1 reads as 1.0.
    if (auto i = n.as_integer())
      return static_cast<float>(i->get());
    wrong(n, "f32", t, key);
  }

 private:
  const toml::table& root_;
  std::string_view file_;
};

// Every field is overwritten, so the defaults in the structs never stand in for a missing key. The
// order of the reads decides which error is reported when a file has several: the first one read
// wins.
AppConfig read_config(const Reader& r) {
  AppConfig c;
  c.epub.include_toc = r.boolean("epub", "include_toc");
  c.epub.toc_depth = r.integer<std::uint8_t>("epub", "toc_depth", "u8");
  c.storage.temp_dir = r.text("storage", "temp_dir");
  c.logging.level = r.text("logging", "level");
  c.timeouts.http_request_timeout =
      r.integer<std::uint64_t>("timeouts", "http_request_timeout", "u64");
  c.timeouts.url_fetch_timeout = r.integer<std::uint64_t>("timeouts", "url_fetch_timeout", "u64");
  c.timeouts.file_upload_timeout =
      r.integer<std::uint64_t>("timeouts", "file_upload_timeout", "u64");
  c.timeouts.file_download_timeout =
      r.integer<std::uint64_t>("timeouts", "file_download_timeout", "u64");
  c.debug.keep_temp_files = r.boolean("debug", "keep_temp_files");
  c.auth.landing_root = r.text("auth", "landing_root");
  auto& pp = c.pdf.post_processor;
  pp.llm_api_endpoint = r.text("pdf.post_processor", "llm_api_endpoint");
  pp.max_tokens = r.integer<std::uint32_t>("pdf.post_processor", "max_tokens", "u32");
  pp.temperature = r.real("pdf.post_processor", "temperature");
  pp.enable_content_cleaning = r.boolean("pdf.post_processor", "enable_content_cleaning");
  pp.enable_heading_correction = r.boolean("pdf.post_processor", "enable_heading_correction");
  c.pdf.ocr_bridge_url = r.text("pdf", "ocr_bridge_url");
  c.pdf.include_images = r.boolean("pdf", "include_images");
  c.presigned_url.upload_expires_seconds =
      r.integer<std::uint64_t>("presigned_url", "upload_expires_seconds", "u64");
  c.presigned_url.download_expires_seconds =
      r.integer<std::uint64_t>("presigned_url", "download_expires_seconds", "u64");
  return c;
}

// Null until store_config succeeds, then fixed. Readers load it without a lock; the mutex only
// serializes those who store.
std::atomic<const AppConfig*> g_config{nullptr};
std::mutex g_store_mutex;

void say(std::string_view line) {
  std::cerr << line << '\n';
}

// An entry whose metadata can be read, after following links; a folder counts.
bool entry_exists(const std::filesystem::path& path) {
  // The error_code form does not throw: a path that cannot be examined, for instance for lack of
  // permission, counts as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // On Linux this link points to the running program's file, however it was started.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::nullopt;
  return exe;
}

// Step A: makes sure config.toml exists in the data folder.
Result<void, std::string> ensure_config_file() {
  auto data_dir = paths::app_data_dir();
  // Not a failure at this point: init_config asks for the folder again and answers the error
  // itself.
  if (!data_dir) {
    say("⚠️  Cannot determine data directory, skipping config copy");
    return {};
  }
  const auto target = *data_dir / "config.toml";
  say(fmt::format("🎯 Target config path: {}", target.string()));
  // Whatever is already there is left untouched, so the user's edits survive later starts.
  if (entry_exists(target)) {
    say(fmt::format("✅ Config file already exists at: {}", target.string()));
    return {};
  }
  say("🔍 Config file not found at target location, searching for source...");
  say(fmt::format("📁 Creating parent directory: {}", data_dir->string()));
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec)
    return fail(fmt::format("Cannot create config directory: {}", ec.message()));
  // Replaces the folder's mode with read, write and search for the owner alone. The outcome is not
  // checked; current_path below sets ec anew.
  std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, ec);

  // The order of this list is the priority, since the first existing entry is used: the working
  // directory, its shell source folder, the folder two levels above the program's own, the
  // program's folder, and Resources next to that.
  std::vector<std::filesystem::path> candidates;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / "config.toml");
    say(fmt::format("🔍 Checking CWD: {}", candidates.back().string()));
    candidates.push_back(cwd / kShellSourceFolder / "config.toml");
    say(fmt::format("🔍 Checking {}: {}", kShellSourceFolder, candidates.back().string()));
  } else {
    say("❌ Cannot get current working directory");
  }
  if (auto exe = executable_path()) {
    say(fmt::format("🔍 Executable path: {}", exe->string()));
    if (exe->has_parent_path()) {
      const auto exe_dir = exe->parent_path();
      say(fmt::format("🔍 Exe directory: {}", exe_dir.string()));
      // The parent of "/" is "/" itself, so comparing the two stops the climb at the root.
      if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
        const auto parent = exe_dir.parent_path();
        say(fmt::format("🔍 Parent directory: {}", parent.string()));
        if (parent.has_parent_path() && parent.parent_path() != parent) {
          // For a program at /opt/app/build/bin/nimbrel, exe_dir is /opt/app/build/bin and parent
          // is /opt/app/build, so this candidate is /opt/app/config.toml.
          candidates.push_back(parent.parent_path() / "config.toml");
          say(fmt::format("🔍 Checking grandparent: {}", candidates.back().string()));
        }
      }
    }
  } else {
    say("❌ Cannot get executable path");
  }
  // A separate block, so that the program's own folder ranks below the one two levels above it.
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    const auto exe_dir = exe->parent_path();
    candidates.push_back(exe_dir / "config.toml");
    say(fmt::format("🔍 Checking exe dir: {}", candidates.back().string()));
    // A program in /opt/app/bin gets /opt/app/Resources/config.toml here; the ".." is left for the
    // file system to resolve.
    candidates.push_back(exe_dir / "../Resources/config.toml");
    say(fmt::format("🔍 Checking Resources: {}", candidates.back().string()));
  }
  say(fmt::format("🔍 Total paths to check: {}", candidates.size()));

  std::optional<std::filesystem::path> source;
  for (const auto& candidate : candidates) {
    const bool exists = entry_exists(candidate);
    say(fmt::format("🔍 Testing path: {} - exists: {}", candidate.string(), exists));
    if (exists) {
      source = candidate;
      break;
    }
  }

  // Both ways of creating the file write it atomically: a start cut off
  // half-way must not leave a torn file that fails every later start.
  if (source) {
    say(fmt::format("✅ Found source config file at: {}", source->string()));
    say(fmt::format("📋 Copying config from {} to {}", source->string(), target.string()));
    // Plain read: the configuration shipped beside the program, copied in.
    auto bytes = read_file_bytes(*source);
    // Once a source has been chosen, a failure to read it ends the start; neither a later
    // candidate nor the default text is tried.
    if (!bytes)
      return fail(fmt::format("Failed to copy config file: {}", bytes.error().message()));
    if (auto w = write_file_atomic(target, *bytes); !w) {
      return fail(fmt::format("Failed to copy config file: {}", w.error().message));
    }
    say("✅ Config file copied successfully");
    return {};
  }
  say("❌ No source config file found in any location");
  say("🔨 No source config file found, generating default configuration...");
  if (auto w = write_file_atomic(target, kDefaultConfigText); !w) {
    return fail(fmt::format("Failed to generate default config: {}", w.error().message));
  }
  say("✅ Default config file generated successfully");
  return {};
}

}  // namespace

// Turns both kinds of failure into text: syntax errors carry line and column, while missing or
// mistyped keys carry the wording made by Reader.
Result<AppConfig, std::string> parse_config(std::string_view text, std::string_view file_name) {
  // Declared outside the try block because the Reader in the second one refers to it.
  toml::table root;
  try {
    root = toml::parse(text, file_name);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} at line {} column {} in {}", e.description(), where.line,
                            where.column, file_name));
  }
  try {
    return read_config(Reader(root, file_name));
  } catch (const ConfigError& e) {
    return fail(e.text);
  }
}

// Far above any configuration.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

Result<AppConfig, std::string> load_config_file(const std::filesystem::path& path) {
  // Read as its own regular file: a FIFO or a device in its place would
  // stop or fill every start.
  auto text = read_own_file(path, kMaxConfigBytes);
  // Told apart first, because every other read failure shares the "not found" text below.
  if (!text && is_foreign_file(text.error()))
    return fail(fmt::format("configuration file \"{}\" is not a regular file of the data folder",
                            path.string()));
  if (!text)
    return fail(fmt::format("configuration file \"{}\" not found", path.string()));
  return parse_config(*text, path.string());
}

// The steps depend on each other and each failure ends the sequence, so the global configuration
// is set only from a file that parsed completely.
Result<void, std::string> init_config() {
  if (auto ensured = ensure_config_file(); !ensured)
    return ensured;

  auto log = logging::get(kLogTarget);
  auto data_dir = paths::app_data_dir();
  std::error_code ec;
  // Also reached when ensure_config_file skipped its work for want of a data folder; the missing
  // file becomes an error only here.
  if (!data_dir || !entry_exists(*data_dir / "config.toml")) {
    log->warn("No config file found in data directory");
    return fail(std::string("Configuration file not found in data directory"));
  }
  const auto target = *data_dir / "config.toml";
  log->info("Found config file at: {}", target.string());
  log->info("Loading config from: {}", target.string());
  auto config = load_config_file(target);
  if (!config)
    return fail(std::move(config).error());
  log->info("✅ Config loaded successfully");
  log->info("🔗 Worker URL: {}", config->auth.landing_root);
  // Storing works once per process, so a second init_config fails here even though its file loaded
  // well.
  if (!store_config(std::move(config).value())) {
    return fail(std::string("Failed to set global config"));
  }
  return {};
}

bool store_config(AppConfig config) {
  // Checking and storing must be one step under the lock: otherwise two callers could both see
  // null and the later would replace a configuration already handed out.
  std::lock_guard lock(g_store_mutex);
  if (g_config.load() != nullptr)
    return false;
  // Lives, unchanged, until the process ends.
  g_config.store(new AppConfig(std::move(config)));  // NOLINT(cppcoreguidelines-owning-memory)
  return true;
}

bool config_loaded() {
  return g_config.load() != nullptr;
}

// The reference stays valid until the process ends, because the stored object is neither replaced
// nor freed. Code that may run before start-up has finished should ask config_loaded first.
const AppConfig& get_config() {
  const AppConfig* config = g_config.load();
  if (config == nullptr) {
    std::fputs("Config not initialized\n", stderr);
    std::abort();
  }
  return *config;
}

std::string landing_root_base(const AppConfig& config) {
  return landing_root_base(config.auth.landing_root);
}

std::string landing_root_base(std::string_view landing_root) {
  while (!landing_root.empty() && landing_root.back() == '/')
    landing_root.remove_suffix(1);
  return std::string(landing_root);
}

}  // namespace nimbrel
