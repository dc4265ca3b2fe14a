#pragma once
// The host's built-in configuration: the windows it knows by label and the
// operations each window's page may use. The embedded front-end assets are
// the executable's resources under kAssetRoot, served by the asset scheme.

#include <QColor>
#include <QSize>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "infrastructure/result.hpp"

namespace nimbrel::platform {

inline constexpr const char* kProductName = "Nimbrel";
inline constexpr const char* kIdentifier = "Tarnwick.Nimbrel";

// What a window is created with; the page may override all but the label.
struct WindowDefinition {
  QString title;
  QSize size;
  QSize minimum;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  // By the user; the app and the page may always close it.
  bool closable = true;
  // A tool window: no task-bar entry.
  bool tool = false;
  bool centered = false;
  bool focused = true;
  bool decorated = true;
  bool always_on_top = false;
  bool visible = true;
  std::optional<QColor> background;
  QString address = "index.html";
};

// The operations of a page besides commands, grouped as the pages use them.
using PermissionSet = std::set<std::string>;

struct AppContext {
  std::map<std::string, WindowDefinition> windows;
  std::map<std::string, PermissionSet> permissions;  // by window label
};

// Builds the context. Fails when the embedded front end lacks its page.
Result<AppContext, std::string> build_app_context();

// Builds the context on a thread with an 8 MiB stack, as start-up does. On
// failure the message is printed and the error is the exit code (101).
Result<AppContext, int> build_app_context_on_large_stack();

// Whether `label`'s page may use `operation` on the window `target`: an
// operation listed as "name:own" reaches the page's own window only.
bool is_allowed(const AppContext& context, const std::string& label, const std::string& operation,
                const std::string& target = {});

}  // namespace nimbrel::platform
