#pragma once
// The command dispatcher: one table from command name to the routine that
// decodes its arguments, runs its body (on the calling thread or as a task on
// the asynchronous runtime) and answers once.

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "infrastructure/app_handle.hpp"
#include "infrastructure/json_records.hpp"

namespace nimbrel {

using CommandOutcome = Result<json::Json, std::string>;
using Responder = std::function<void(CommandOutcome)>;

struct CommandCall {
  std::string name;
  // One JSON object; its top-level keys are the camelCase argument names.
  std::string args_json = "{}";
  std::shared_ptr<WindowHandle> window;
  Responder respond;
};

enum class RunMode { sync, async };

// Thrown by CommandArgs when an argument cannot be decoded; the dispatcher
// answers "invalid args `{key}` for command `{name}`: {message}".
struct ArgumentError : std::runtime_error {
  ArgumentError(std::string key, std::string message)
      : std::runtime_error(message), key(std::move(key)) {}
  std::string key;
};

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  // The value under `key` decoded as T. A missing key is an error unless T is
  // a std::optional (missing and null are both none).
  template <class T>
  T get(std::string_view key) const {
    const json::Value* value = args_.is_object() ? args_.find(key) : nullptr;
    if (value == nullptr) {
      if constexpr (json::IsOptional<T>::value) {
        return T{};
      } else {
        throw ArgumentError(std::string(key), "command " + std::string(command_) +
                                                  " missing required key " + std::string(key));
      }
    }
    auto decoded = json::decode<T>(*value);
    if (!decoded)
      throw ArgumentError(std::string(key), std::move(decoded).error());
    return std::move(decoded).value();
  }

 private:
  std::string_view command_;
  const json::Value& args_;
};

struct CommandContext {
  std::string_view name;
  const CommandArgs& args;
  AppHandle& app;
  std::shared_ptr<WindowHandle> window;
  std::stop_token stop;
};

using CommandRoutine = CommandOutcome (*)(CommandContext&);

struct CommandEntry {
  std::string_view name;
  RunMode mode;
  CommandRoutine run;
};

// Every command the back end answers; names are compared byte for byte.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// Returns false, without touching the responder, for an unknown name.
bool dispatch_command(AppHandle& app, CommandCall call);

// "Command {} not found": what the host answers when dispatch_command declines.
std::string command_not_found(std::string_view name);

// Encodes a command body's result for the answer.
template <class T>
CommandOutcome answer(Result<T, std::string> result) {
  if (!result)
    return fail(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return json::Json(nullptr);
  } else {
    return json::to_json(result.value());
  }
}

template <class T>
CommandOutcome answer_value(const T& value) {
  return json::to_json(value);
}

}  // namespace nimbrel
