#pragma once
// Tests only: runs the command harness nimbrel-cmd as a child process with the
// current environment (a TempHome's HOME and XDG_DATA_HOME) plus extra
// variables, optionally in another working folder, and collects its exit code, standard output and
// standard error.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace nimbrel::testing {

struct HarnessRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::filesystem::path harness_binary() {
  const char* dir = std::getenv("NIMBREL_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? dir : "build") / "src/main/nimbrel-cmd";
}

// Starts `nimbrel-cmd command args_json` with the current environment plus
// `env` (replacing variables of the same names), standard input from
// /dev/null and its output into the files given, in `cwd` unless empty.
// The child's pid, or -1 when it cannot be started.
inline pid_t spawn_nimbrel_cmd(const std::string& command, const std::string& args_json,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::filesystem::path& out_path,
                               const std::filesystem::path& err_path,
                               const std::filesystem::path& cwd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env)
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced)
      env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env)
    env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string binary = harness_binary().string();
  std::vector<std::string> argv_strings{binary, command, args_json};
  std::vector<char*> argv;
  for (auto& s : argv_strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline HarnessRun run_nimbrel_cmd(
    const std::string& command, const std::string& args_json,
    const std::vector<std::pair<std::string, std::string>>& env = {},
    const std::filesystem::path& scratch = std::filesystem::temp_directory_path(),
    const std::filesystem::path& cwd = {}) {
  // Unique per call, so calls from several threads do not share files.
  static std::atomic<unsigned> calls{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(calls++);
  const auto out_path = scratch / ("harness-out-" + tag);
  const auto err_path = scratch / ("harness-err-" + tag);
  HarnessRun run;
  const pid_t pid = spawn_nimbrel_cmd(command, args_json, env, out_path, err_path, cwd);
  if (pid < 0) {
    // Outside CTest, NIMBREL_TEST_BINARY_DIR must name the build folder.
    run.err = "cannot start " + harness_binary().string();
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  };
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::error_code ec;
  std::filesystem::remove(out_path, ec);
  std::filesystem::remove(err_path, ec);
  return run;
}

}  // namespace nimbrel::testing
