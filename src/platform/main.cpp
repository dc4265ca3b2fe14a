// The desktop application: start-up steps 1 to 4, the logger, the Qt
// application with its windows, and the window event loop.

#include <QApplication>
#include <QWebEngineProfile>
#include <cstdlib>
#include <iostream>

#include "infrastructure/app_version.hpp"
#include "infrastructure/logging.hpp"
#include "main/startup.hpp"
#include "platform/app_context.hpp"
#include "platform/app_window.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/process_control.hpp"
#include "platform/scene_graph.hpp"
#include "platform/startup_failure.hpp"
#include "platform/web_profile.hpp"
#include "platform/window_host.hpp"
#include "services/mistral_files.hpp"
#include "services/updater/updater.hpp"

namespace {

// A fatal error of Qt (no display, say) ends the process with the fatal exit
// code and one line, instead of Qt's abort.
void route_fatal_messages() {
  static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                            const QString& text) {
    if (type == QtFatalMsg) {
      std::cerr << "error while running nimbrel application: " << text.simplified().toStdString()
                << std::endl;
      std::_Exit(nimbrel::kExitFatal);
    }
    if (previous != nullptr)
      previous(type, context, text);
  });
}

void setup_app() {
  // The executable's folder holds the application's resources.
  const QString dir = QCoreApplication::applicationDirPath();
  if (!dir.isEmpty())
    nimbrel::resource_dir_cell().set(dir.toStdString());
  nimbrel::logging::get("nimbrel")->info("Nimbrel Desktop App started successfully");
}

}  // namespace

// The Qt application and its windows, until the event loop ends. Everything
// Qt made is gone when this returns, the web profile included.
int run_event_loop(int& argc, char** argv, nimbrel::AppHandle& app,
                   nimbrel::platform::AppContext context) {
  QApplication qt_app(argc, argv);
  nimbrel::platform::use_software_scene_graph_without_gpu();
  auto* profile = nimbrel::platform::create_app_profile(&qt_app);
  int exit_code = 0;
  {
    nimbrel::platform::WindowHost host(app, std::move(context), profile);
    app.events = std::make_shared<nimbrel::platform::QtEventSink>(host);
    app.listeners = std::make_shared<nimbrel::EventListeners>();
    app.windows = std::make_shared<nimbrel::platform::QtDesktopWindows>(host);

    auto main_window = host.create_window("main");
    if (!main_window) {
      std::cerr << "error while running nimbrel application: " << main_window.error() << '\n';
      return nimbrel::kExitFatal;
    }
    setup_app();
    exit_code = QApplication::exec();
  }
  // The pages are gone; the profile writes out what they stored.
  delete profile;
  return exit_code;
}

namespace {

// Start-up, the windows and the event loop; answers the exit code.
int run_application(int& argc, char** argv) {
  auto started = nimbrel::run_startup_steps();
  if (!started) {
    // Standard error has the line; a desktop user sees the window.
    nimbrel::platform::show_startup_failure(argc, argv, nimbrel::startup_notice(started.error()));
    return started.error().exit_code;
  }
  // Outlives the event loop: tasks still running at exit may reach it.
  static nimbrel::AppHandle app = std::move(started).value();

  nimbrel::install_logger();
  nimbrel::clean_up_interrupted_work(app);
  // Tests point the own-key OCR requests at a loopback stand-in.
  if (auto warning = nimbrel::services::apply_mistral_api_root_override(
          std::getenv("NIMBREL_MISTRAL_API_ROOT")))
    nimbrel::logging::get("nimbrel")->warn("{}", *warning);
  app.opener = std::make_shared<nimbrel::platform::DesktopOpener>();
  // A process-wide object: the handle must not delete it.
  app.process = std::shared_ptr<nimbrel::ProcessControl>(&nimbrel::platform::process_control(),
                                                         [](nimbrel::ProcessControl*) {});
  app.updater = nimbrel::updater::built_in_settings();
#ifdef NIMBREL_TEST_BUILD
  // The never-packaged test build of the desktop application takes the
  // feed and key of a loopback fake from the environment.
  nimbrel::updater::apply_test_overrides(app.updater, false);
#endif

  auto context = nimbrel::platform::build_app_context_on_large_stack();
  if (!context)
    return context.error();

  nimbrel::platform::register_app_scheme();
  nimbrel::platform::enable_remote_debugging_if_asked();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication::setApplicationName(nimbrel::platform::kProductName);
  QApplication::setOrganizationName("Tarnwick");
  QApplication::setApplicationVersion(QString::fromStdString(std::string(nimbrel::kAppVersion)));
  QApplication::setDesktopFileName(nimbrel::platform::kIdentifier);
  route_fatal_messages();
  return run_event_loop(argc, argv, app, std::move(context).value());
}

}  // namespace

int main(int argc, char** argv) {
  return nimbrel::shut_down_before_exit(run_application(argc, argv), [](int exit_code) {
    if (auto executable = nimbrel::platform::process_control().pending()) {
      const std::string why = nimbrel::platform::exec_executable(*executable);
      nimbrel::logging::get("nimbrel")->error("Failed to restart {}: {}", executable->string(),
                                              why);
      std::cerr << "Failed to restart " << executable->string() << ": " << why << '\n';
      return 1;
    }
    return exit_code;
  });
}
