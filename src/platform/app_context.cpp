/*
 * Assembles the table of windows and the permissions of their pages, both keyed by the same
 * labels, then checks that the two embedded pages exist. Start-up can run this on a thread with a
 * larger stack, which turns each failure into a printed message and an exit code. Later permission
 * checks only read the finished tables.
 */
#include "platform/app_context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <iostream>

#include "main/startup.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/host_operations.hpp"

namespace nimbrel::platform {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

WindowDefinition window_definition(QString title, QSize size, QSize minimum) {
  WindowDefinition s;
  s.title = std::move(title);
  s.size = size;
  s.minimum = minimum;
  return s;
}

}  // namespace

Result<AppContext, std::string> build_app_context() {
  AppContext context;
  context.windows["main"] = window_definition("Nimbrel", {1040, 760}, {860, 640});

  auto preferences = window_definition("Nimbrel Settings", {900, 680}, {760, 560});
  preferences.centered = true;
  preferences.background = QColor("#ffffff");
  preferences.address = "/?window=preferences&page=settings";
  context.windows["preferences"] = preferences;

  auto preview = window_definition("Nimbrel Editor", {1280, 820}, {1000, 680});
  preview.centered = true;
  preview.background = QColor("#f5f5f4");
  preview.address = "/?window=preview&session=";
  context.windows["preview"] = preview;

  // Shown while it works: Chromium throttles the pages of hidden windows.
  auto renderer = window_definition("Formula Renderer", {420, 260}, {0, 0});
  // AppWindow fixes a window that is not resizable at its size, here 420 by 260, and skips the
  // empty 0 by 0 minimum.
  renderer.resizable = false;
  renderer.minimizable = false;
  renderer.maximizable = false;
  // The user's close is refused, while destroy_window and request_close still end the window.
  renderer.closable = false;
  renderer.tool = true;
  renderer.always_on_top = true;
  renderer.centered = true;
  renderer.address = "/formula-renderer.html";
  context.windows["formula-renderer"] = renderer;

  context.permissions["main"] = permissions_for(OperationScope::main_window);
  for (const char* label : {"preferences", "preview"})
    context.permissions[label] = permissions_for(OperationScope::shell_windows);
  context.permissions["formula-renderer"] = permissions_for(OperationScope::every_window);

  // A missing page fails the build here instead of showing up later as a failed load; `page + 1`
  // drops the leading slash from the message.
  for (const char* page : {"/index.html", "/formula-renderer.html"})
    if (!asset_for_path(page))
      return fail(fmt::format("the embedded front end has no {}", page + 1));
  return context;
}

Result<AppContext, int> build_app_context_on_large_stack() {
  struct Job {
    // Stays empty when the build threw, which keeps an exception apart from an error the build
    // returned.
    std::optional<Result<AppContext, std::string>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        // An exception that left the thread's start routine would terminate the process, so it
        // ends here.
        try {
          j->result = build_app_context();
        } catch (...) {
          j->result.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number and does not set errno, hence strerror(rc).
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << '\n';
    return fail(kExitFatal);
  }
  // The job lives on this function's stack and the thread writes to it, so the join must come
  // before the result is read or the function returns.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::cerr << "the generated context failed during creation"
              << (job.result ? ": " + job.result->error() : std::string()) << '\n';
    return fail(kExitFatal);
  }
  return std::move(*job.result).value();
}

bool is_allowed(const AppContext& context, const std::string& label, const std::string& operation,
                const std::string& target) {
  auto it = context.permissions.find(label);
  // A label without an entry may do nothing.
  if (it == context.permissions.end())
    return false;
  if (it->second.contains(operation))
    return true;
  // With only "close:own" listed, "main" may close "main" or an empty target, which counts as its
  // own window, but not "preview".
  return it->second.contains(operation + ":own") && (target.empty() || target == label);
}

}  // namespace nimbrel::platform
