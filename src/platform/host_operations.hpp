#pragma once
// The one index of host operations: what a page may ask of the host besides
// commands (events, windows, dialogs, menus, the clipboard, the process).
// Each row names the operation as the front end's HostOperationMap does,
// says which windows may use it and holds its routine; the permission sets
// of the windows are derived from these rows.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "infrastructure/json_records.hpp"
#include "infrastructure/result.hpp"
#include "platform/app_context.hpp"

namespace nimbrel::platform {

class AppWindow;
class WindowHost;

using OperationReply = std::function<void(Result<json::Json, std::string>)>;

// Which windows may use an operation: the shell's windows (main, preferences,
// preview) use every one but those of the main window alone; the formula
// renderer exchanges events and acts on its own window only (listed as
// "name:own").
enum class OperationScope { shell_windows, every_window, own_window, main_window };

struct OperationCall {
  WindowHost& host;
  // The page's own window; whatever the page sends, it acts for this one.
  AppWindow& caller;
  const json::Json& args;
  // Called once, at once or when a dialog closes.
  OperationReply reply;
};

using OperationRoutine = void (*)(OperationCall&);

struct HostOperation {
  std::string_view name;
  OperationScope scope;
  OperationRoutine run;
};

std::span<const HostOperation> host_operation_table();
const HostOperation* find_host_operation(std::string_view name);

// The name under which a page may call commands at all.
inline constexpr std::string_view kInvokePermission = "invoke";

// What a window of `scope` may use: the operations of its scope (and, for
// the shell's windows, commands).
PermissionSet permissions_for(OperationScope scope);

// Reading a page's arguments: a value of the wrong type counts as absent.
std::string text_arg(const json::Json& args, const char* key, std::string fallback = {});
bool bool_arg(const json::Json& args, const char* key, bool fallback);

}  // namespace nimbrel::platform
