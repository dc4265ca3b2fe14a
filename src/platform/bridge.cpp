/*
 * Turns calls from a window's page into commands or host operations and sends their outcomes back
 * as a signal. Both entry points check the window's permission first, then pass the call on with a
 * callback that holds the call id and a guarded pointer to the bridge. The callbacks end in one
 * place, which emits the result or the error text as JSON.
 */
#include "platform/bridge.hpp"

#include <fmt/format.h>

#include <QPointer>

#include "main/dispatcher.hpp"
#include "platform/app_window.hpp"
#include "platform/gui_thread.hpp"
#include "platform/window_host.hpp"

namespace nimbrel::platform {

Bridge::Bridge(WindowHost& host, AppWindow& window, QObject* parent)
    : QObject(parent), host_(host), window_(window) {}

QString Bridge::label() const {
  return QString::fromStdString(window_.label());
}

void Bridge::answer(const QString& call_id, const Result<json::Json, std::string>& outcome) {
  if (outcome) {
    Q_EMIT answered(call_id, true, QString::fromStdString(json::to_compact(outcome.value())));
  } else {
    // A plain error string becomes a quoted JSON string here, so the page can parse the payload in
    // both cases.
    Q_EMIT answered(call_id, false, QString::fromStdString(json::to_compact(outcome.error())));
  }
}

void Bridge::invoke(const QString& call_id, const QString& name, const QString& args_json) {
  const std::string command = name.toStdString();
  if (!host_.allowed(window_.label(), "invoke")) {
    answer(call_id, fail(fmt::format("Command {} is not allowed in the window {}", command,
                                     window_.label())));
    return;
  }
  CommandCall call;
  call.name = command;
  call.args_json = args_json.isEmpty() ? std::string("{}") : args_json.toStdString();
  call.window = window_.handle();
  // Async commands answer from a worker thread; the answer goes back to the
  // page on the window thread, and only while the window still exists.
  QPointer<Bridge> self(this);
  // The pointer is tested inside the posted lambda, because the window may close between the
  // worker's answer and its turn on the window thread.
  call.respond = [self, call_id](CommandOutcome outcome) {
    post_to_gui_thread([self, call_id, outcome = std::move(outcome)] {
      if (self)
        self->answer(call_id, outcome);
    });
  };
  // A false return has to mean that `respond` will not be called, or the page would get two
  // answers for one id.
  if (!dispatch_command(host_.app(), std::move(call)))
    answer(call_id, fail(command_not_found(command)));
}

void Bridge::request(const QString& call_id, const QString& operation, const QString& args_json) {
  const std::string op = operation.toStdString();
  // With exceptions switched off, a syntax error gives a discarded value; text such as [1] parses
  // but is no object. Both count as unreadable.
  auto args = json::Json::parse(args_json.isEmpty() ? QByteArray("{}") : args_json.toUtf8(),
                                nullptr, false);
  const bool readable = !args.is_discarded() && args.is_object();
  const std::string target = readable && args.contains("label") && args["label"].is_string()
                                 ? args["label"].get<std::string>()
                                 : std::string();
  // Permission is decided before unreadable arguments are reported; the target is empty when no
  // label text was sent.
  if (!host_.allowed(window_.label(), op, target)) {
    answer(call_id, fail(fmt::format("The operation {} is not allowed in the window {}", op,
                                     window_.label())));
    return;
  }
  if (!readable) {
    answer(call_id, fail(fmt::format("invalid arguments for the operation {}", op)));
    return;
  }
  QPointer<Bridge> self(this);
  host_.run_operation(window_, op, args, [self, call_id](Result<json::Json, std::string> outcome) {
    if (self)
      self->answer(call_id, outcome);
  });
}

}  // namespace nimbrel::platform
