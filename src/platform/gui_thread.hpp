#pragma once
// Window operations requested by commands on worker threads are carried out
// on the window thread, in the order requested.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "infrastructure/result.hpp"

namespace nimbrel::platform {

inline bool on_gui_thread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Runs `fn` (returning Result<void, std::string>) on the window thread and
// waits for it. A window thread that no longer runs its loop (the process is
// ending) answers with an error instead of blocking the caller forever.
template <class F>
Result<void, std::string> run_on_gui_thread(F fn) {
  if (QCoreApplication::instance() == nullptr)
    return fail(std::string("the application is not running"));
  if (on_gui_thread())
    return fn();
  auto promise = std::make_shared<std::promise<Result<void, std::string>>>();
  auto future = promise->get_future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }, Qt::QueuedConnection);
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return fail(std::string("the window thread did not answer"));
  return future.get();
}

// Runs `fn` (returning R) on the window thread and waits for its value; the
// fallback when the window thread does not answer.
template <class R, class F>
R call_on_gui_thread(F fn, R fallback) {
  if (QCoreApplication::instance() == nullptr)
    return fallback;
  if (on_gui_thread())
    return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }, Qt::QueuedConnection);
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return fallback;
  return future.get();
}

// Queues `fn` on the window thread without waiting.
template <class F>
void post_to_gui_thread(F fn) {
  if (QCoreApplication::instance() != nullptr)
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace nimbrel::platform
