// nimbrel-fake-services: the loopback stand-in for the outside services of a
// conversion as a program of its own (see testing/fake_services.hpp).
//
//   build/src/testing/nimbrel-fake-services --journal /tmp/j.jsonl &
//   # prints http://127.0.0.1:PORT; use it as landing_root in config.toml and
//   # as NIMBREL_MISTRAL_API_ROOT.

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "infrastructure/app_handle.hpp"
#include "testing/fake_services.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> scenario, journal, port_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scenario") {
      scenario = argv[i + 1];
    } else if (flag == "--journal") {
      journal = argv[i + 1];
    } else if (flag == "--port-file") {
      port_file = argv[i + 1];
    } else {
      std::cerr << "usage: nimbrel-fake-services [--scenario FILE] [--journal FILE] "
                   "[--port-file FILE]\n";
      return 2;
    }
  }
  // PDFium is searched beside the build's resources first.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    nimbrel::resource_dir_cell().set(self.parent_path().parent_path().parent_path() / "resources");

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  nimbrel::testing::FakeServices fake;
  if (scenario)
    fake.set_scenario_file(*scenario);
  if (journal)
    fake.set_journal_file(*journal);
  if (port_file)
    std::ofstream(*port_file) << fake.port() << '\n';
  std::cout << fake.root() << std::endl;

  // Ends on a signal or when standard input closes (its parent went away).
  std::thread watch_stdin([] {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    g_stop = 1;
  });
  watch_stdin.detach();
  while (!g_stop)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
