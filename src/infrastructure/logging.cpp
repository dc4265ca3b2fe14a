#include "infrastructure/logging.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "infrastructure/line_output.hpp"

namespace nimbrel::logging {
namespace {

// Every module logger writes through this one fan-out sink, so installing the
// sinks later reaches loggers that were created before.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

std::mutex g_mutex;
spdlog::level::level_enum g_level = spdlog::level::info;

// Each record goes out in one write, so a record is never cut by another
// thread's line, nor (on standard output, or the log file that nimbrel-cmd
// and the application may write at once) by another process's.
class WholeLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WholeLineSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    line_output::write_whole(fd_, std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}

 private:
  int fd_;
};

// The log file, appended to with one write per record. Past `max_bytes` it
// moves to `nimbrel.1.log` (replacing the one before) and starts anew.
class WholeLineFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  WholeLineFileSink(std::filesystem::path file, std::size_t max_bytes)
      : file_(std::move(file)), max_bytes_(max_bytes) {
    open_file(O_APPEND);
    if (fd_ < 0)
      throw spdlog::spdlog_ex("cannot open " + file_.string(), errno);
  }
  ~WholeLineFileSink() override {
    if (fd_ >= 0)
      ::close(fd_);
  }
  WholeLineFileSink(const WholeLineFileSink&) = delete;
  WholeLineFileSink& operator=(const WholeLineFileSink&) = delete;

  static std::filesystem::path rotated_name(const std::filesystem::path& file) {
    return file.parent_path() / (file.stem().string() + ".1" + file.extension().string());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() > max_bytes_)
      rotate();
    if (fd_ < 0)
      return;
    if (line_output::write_whole(fd_, std::string_view(formatted.data(), formatted.size())))
      size_ += formatted.size();
  }
  void flush_() override {}

 private:
  void open_file(int mode) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
    struct stat st {};
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

  void rotate() {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::rename(file_, rotated_name(file_), ec);
    // Without the move the file starts anew in place, as it would after it.
    open_file(O_TRUNC);
  }

  std::filesystem::path file_;
  std::size_t max_bytes_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::lock_guard lock(g_mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name))
    return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(g_level);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

spdlog::level::level_enum level_from_config(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error")
    return spdlog::level::err;
  if (lower == "warn")
    return spdlog::level::warn;
  if (lower == "debug")
    return spdlog::level::debug;
  if (lower == "trace")
    return spdlog::level::trace;
  return spdlog::level::info;
}

void set_level(spdlog::level::level_enum level) {
  {
    std::lock_guard lock(g_mutex);
    g_level = level;
  }
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void install(spdlog::level::level_enum level, const std::filesystem::path& log_dir, bool console) {
  {
    std::lock_guard lock(g_mutex);
    g_level = level;
  }
  auto sink = shared_sink();
  if (console)
    sink->add_sink(console_sink(STDOUT_FILENO));
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  try {
    sink->add_sink(file_sink(log_dir / "nimbrel.log", kMaxLogFileBytes));
  } catch (const spdlog::spdlog_ex&) {
    // Without a writable log folder the console is the only target.
  }
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(level);
    l->flush_on(spdlog::level::info);
  });
}

std::shared_ptr<spdlog::sinks::sink> console_sink(int fd) {
  return std::make_shared<WholeLineSink>(fd);
}

std::shared_ptr<spdlog::sinks::sink> file_sink(const std::filesystem::path& file,
                                               std::size_t max_bytes) {
  return std::make_shared<WholeLineFileSink>(file, max_bytes);
}

std::filesystem::path rotated_log_file(const std::filesystem::path& file) {
  return WholeLineFileSink::rotated_name(file);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  shared_sink()->add_sink(sink);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

}  // namespace nimbrel::logging
