/*
 * Carries out what a page asks of the host, from one constant table that pairs an operation's name
 * with its scope and routine. A routine reads its arguments leniently, acts on the calling window
 * or on one found by label, and hands its outcome to the call's reply. Plain routines return their
 * outcome and are wrapped so that it is sent at once, while dialogs keep the reply until they
 * finish. The same table yields the permission sets, so a new row changes both what can be run and
 * who may run it. The routines touch widgets and therefore belong on the window thread.
 */
#include "platform/host_operations.hpp"

#include <fmt/format.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <array>
#include <cstdint>
#include <map>

#include "infrastructure/logging.hpp"
#include "platform/app_window.hpp"
#include "platform/process_control.hpp"
#include "platform/window_host.hpp"

namespace nimbrel::platform {
namespace {

using Outcome = Result<json::Json, std::string>;
using Call = OperationCall;

// The limit in both directions for the menu coordinates a page sends; menu_popup tests it before
// converting a double to int.
constexpr double kMaxWindowExtent = 16384;

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

// The reply of an operation that succeeds without a value. It is JSON null, which the file dialogs
// also send when the user cancels.
json::Json done() {
  return json::Json(nullptr);
}

// "Images (*.png *.jpg)" entries from [{name, extensions: [...]}].
QStringList name_filters(const json::Json& args) {
  QStringList filters;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array())
    return filters;
  // Entries that are no objects and extensions that are no strings are skipped, so one bad item
  // does not spoil the rest of the filter list.
  for (const auto& f : *it) {
    if (!f.is_object())
      continue;
    QStringList patterns;
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const auto& e : *ext)
        if (e.is_string())
          patterns << QStringLiteral("*.%1").arg(qtext(e.get<std::string>()));
    filters << QStringLiteral("%1 (%2)").arg(qtext(text_arg(f, "name", "Files")),
                                             patterns.join(' '));
  }
  return filters;
}

// Shows a message box without blocking and replies true for Yes or OK, false otherwise. The box
// deletes itself on closing, so the lambda connected to it is the last user of the pointer.
void dialog_message(Call& c) {
  auto* box = new QMessageBox(&c.caller);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(qtext(text_arg(c.args, "title", kProductName)));
  box->setText(qtext(text_arg(c.args, "message")));
  const std::string kind = text_arg(c.args, "kind", "info");
  box->setIcon(kind == "warning" ? QMessageBox::Warning
               : kind == "error" ? QMessageBox::Critical
                                 : QMessageBox::Information);
  const std::string buttons = text_arg(c.args, "buttons", "ok");
  if (buttons == "yesno") {
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::Yes);
    // Esc and the title bar's close button count as this button, so dismissing the question
    // replies false.
    box->setEscapeButton(QMessageBox::No);
  } else if (buttons == "okcancel") {
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box->setEscapeButton(QMessageBox::Cancel);
  } else {
    box->setStandardButtons(QMessageBox::Ok);
  }
  // The reply is copied into the lambda because the call object is only a reference here and may
  // be gone when the user answers. The signal's number is ignored; the clicked button decides.
  QObject::connect(box, &QMessageBox::finished, box, [box, reply = c.reply](int) {
    auto* clicked = box->clickedButton();
    const auto role = clicked != nullptr ? box->standardButton(clicked) : QMessageBox::NoButton;
    reply(json::Json(role == QMessageBox::Yes || role == QMessageBox::Ok));
  });
  // open() returns at once and keeps the event loop free, where exec() would hold up this routine
  // until the box closes.
  box->open();
}

// Serves both the open and the save operation. The shape of the reply follows `multiple` alone:
// one chosen file gives "/a/x.png" without it and ["/a/x.png"] with it, also when a folder is
// picked.
void file_dialog(Call& c, bool save) {
  auto* dialog = new QFileDialog(&c.caller, qtext(text_arg(c.args, "title")),
                                 qtext(text_arg(c.args, "defaultPath")));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setNameFilters(name_filters(c.args));
  const bool multiple = bool_arg(c.args, "multiple", false);
  if (save) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
  } else if (bool_arg(c.args, "directory", false)) {
    // The folder mode wins over `multiple`: only one folder can be picked, though the reply is
    // then still an array.
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, reply = c.reply, multiple](int result) {
                     // Cancelling is a normal outcome and replies null, not an error.
                     if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
                       reply(json::Json(nullptr));
                       return;
                     }
                     if (!multiple) {
                       reply(json::Json(dialog->selectedFiles().front().toStdString()));
                       return;
                     }
                     json::Json files = json::Json::array();
                     for (const auto& f : dialog->selectedFiles())
                       files.push_back(f.toStdString());
                     reply(files);
                   });
  dialog->open();
}

Outcome page_ready(Call& c) {
  logging::get("nimbrel::platform")->info("Window {} page ready", c.caller.label());
  return done();
}

Outcome emit_event(Call& c, bool to_one) {
  const std::string event = text_arg(c.args, "event");
  if (event.empty())
    return fail(std::string("an event needs a name"));
  // The arguments are const, and reading a missing key of a const JSON object with [] is
  // undefined, hence the test. An event without a payload carries null.
  auto payload = c.args.contains("payload") ? c.args["payload"] : json::Json(nullptr);
  c.host.broadcast(event, payload, c.caller.label(), to_one ? text_arg(c.args, "target") : "");
  // Events for everyone also reach the back end's listeners, with the
  // sender's label: the one fact a page cannot make up.
  if (!to_one && c.host.app().listeners)
    c.host.app().listeners->deliver({event, c.caller.label(), json::to_compact(payload)});
  return done();
}

// The table's wrapper takes routines with the call as their only parameter, so this function and
// the next fix the flag.
Outcome emit_to_all(Call& c) {
  return emit_event(c, false);
}

Outcome emit_to_one(Call& c) {
  return emit_event(c, true);
}

// The window named by the `label` argument, else the caller's own.
std::string target_label(const Call& c) {
  // A label that is no string counts as absent here and gives the caller's own; Bridge::request
  // passes an empty target to the permission check in that case. Keep the two readings in step.
  return text_arg(c.args, "label", c.caller.label());
}

Outcome window_exists(Call& c) {
  return json::Json(c.host.find(target_label(c)) != nullptr);
}

Outcome window_create(Call& c) {
  // The options are passed on unchecked, whatever their type; only a missing entry is replaced by
  // an empty object.
  auto created = c.host.create_window(
      target_label(c), c.args.contains("options") ? c.args["options"] : json::Json::object());
  if (!created)
    return fail(created.error());
  return done();
}

// A `label` argument has no effect here, and a missing or non-boolean `enabled` switches the guard
// off.
Outcome window_guard(Call& c) {
  // Only the caller's own close request can be guarded.
  c.caller.set_close_guard(bool_arg(c.args, "enabled", false));
  return done();
}

// An operation on an open window.
template <void (*Act)(AppWindow&, const json::Json&)>
Outcome on_window(Call& c) {
  const std::string label = target_label(c);
  // The window is looked up anew for each call, since it may have closed since the page learned
  // its label.
  AppWindow* target = c.host.find(label);
  if (target == nullptr)
    return fail(fmt::format("window not found: {}", label));
  Act(*target, c.args);
  return done();
}

void show_window(AppWindow& w, const json::Json&) {
  // show() alone would leave a minimized window minimized. showNormal() is kept for that case
  // because it would also undo a maximized state.
  w.isMinimized() ? w.showNormal() : w.show();
}
void focus_window(AppWindow& w, const json::Json&) {
  // Raising changes only the stacking order; the keyboard focus has to be asked for separately.
  w.raise();
  w.activateWindow();
}
void hide_window(AppWindow& w, const json::Json&) {
  w.hide();
}
void close_window(AppWindow& w, const json::Json&) {
  w.request_close();
}
void destroy_window(AppWindow& w, const json::Json&) {
  w.destroy_window();
}
void title_window(AppWindow& w, const json::Json& args) {
  w.setWindowTitle(qtext(text_arg(args, "title")));
}

Outcome open_url(Call& c) {
  if (auto r = c.host.opener().open_url(text_arg(c.args, "url")); !r)
    return fail(r.error());
  return done();
}

Outcome process_relaunch(Call&) {
  // The new process starts only after this one has let go of the profile.
  process_control().relaunch(QCoreApplication::applicationFilePath().toStdString());
  return done();
}

Outcome process_exit(Call& c) {
  auto it = c.args.find("code");
  // This only tells the event loop to end, so the routine still returns and its reply is sent. A
  // code that is no integer, such as 2.5 or "2", becomes 0.
  QCoreApplication::exit(it != c.args.end() && it->is_number_integer() ? it->get<int>() : 0);
  return done();
}

Outcome clipboard_write(Call& c) {
  QGuiApplication::clipboard()->setText(qtext(text_arg(c.args, "text")));
  return done();
}

Outcome clipboard_read(Call&) {
  // A clipboard without text gives an empty string, not an error.
  return json::Json(QGuiApplication::clipboard()->text().toStdString());
}

// The XDG user folder when one is configured, else ~/Documents.
Outcome path_documents(Call&) {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (documents.isEmpty())
    return fail(std::string("the Documents folder is unknown"));
  return json::Json(documents.toStdString());
}

// The size from the file's metadata; its content is never opened. A path
// that is gone, no regular file or not readable by the user is refused, so
// the page keeps what it showed.
Outcome file_size(Call& c) {
  const std::string path = text_arg(c.args, "path");
  if (path.empty())
    return fail(std::string("a file size needs a path"));
  // QFileInfo follows symbolic links: a link to a file gives the size of that file, and a dangling
  // link counts as not existing.
  const QFileInfo info(QString::fromStdString(path));
  if (!info.exists())
    return fail(fmt::format("{} does not exist", path));
  if (!info.isFile())
    return fail(fmt::format("{} is not a file", path));
  if (!info.isReadable())
    return fail(fmt::format("{} cannot be read", path));
  return json::Json(static_cast<std::int64_t>(info.size()));
}

// Builds a context menu from item names and replies with its id, the index in the caller's list: 0
// for the first menu, 1 for the second. Ids stay valid only as long as entries are not removed or
// reordered.
Outcome menu_create(Call& c) {
  auto items = c.args.find("items");
  if (items == c.args.end() || !items->is_array())
    return fail(std::string("a menu needs items"));
  auto* menu = new QMenu(&c.caller);
  auto* page = c.caller.view()->page();
  static const std::map<std::string, QWebEnginePage::WebAction> kItems = {
      {"undo", QWebEnginePage::Undo},   {"redo", QWebEnginePage::Redo},
      {"cut", QWebEnginePage::Cut},     {"copy", QWebEnginePage::Copy},
      {"paste", QWebEnginePage::Paste}, {"select_all", QWebEnginePage::SelectAll}};
  for (const auto& item : *items) {
    const std::string kind = item.is_string() ? item.get<std::string>() : "";
    if (kind == "separator") {
      menu->addSeparator();
    } else if (auto it = kItems.find(kind); it != kItems.end()) {
      // The action belongs to the page, not to the menu. It works on the page directly, and
      // deleting the menu leaves it alone.
      menu->addAction(page->action(it->second));
    } else {
      // The menu is a child of the window and would otherwise live as long as it does. It is not
      // in the list yet, so no id refers to it.
      delete menu;
      return fail(fmt::format("unknown menu item `{}`", kind));
    }
  }
  auto& list = c.host.menus_of(c.caller);
  list.push_back(menu);
  return json::Json(list.size() - 1);
}

Outcome menu_popup(Call& c) {
  auto& list = c.host.menus_of(c.caller);
  auto id = c.args.find("id");
  // The id must be an unsigned integer below the list's size before it is used as an index; -1,
  // 1.0 and "1" are refused.
  if (id == c.args.end() || !id->is_number_unsigned() || id->get<std::size_t>() >= list.size())
    return fail(std::string("unknown menu"));
  auto number = [&](const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_number())
      return 0;
    const double value = it->get<double>();
    // Converting a double that does not fit an int is undefined, so the range comes first: 12.7
    // gives 12, while 20000 gives 0.
    return value >= -kMaxWindowExtent && value <= kMaxWindowExtent ? static_cast<int>(value) : 0;
  };
  // The page's coordinates are relative to its view, but popup() wants screen coordinates. It does
  // not wait, so the reply goes out while the menu is open.
  list[id->get<std::size_t>()]->popup(
      c.caller.view()->mapToGlobal(QPoint(number("x"), number("y"))));
  return done();
}

// Most operations answer at once; the dialogs answer when they close.
template <Outcome (*Run)(Call&)>
void now(Call& c) {
  c.reply(Run(c));
}

using S = OperationScope;

// Lookup takes the first row with a matching name, so names must be unique. The routines are plain
// function pointers, which is why the two lambdas must not capture anything.
constexpr std::array kHostOperations = {
    HostOperation{"page_ready", S::every_window, now<page_ready>},
    HostOperation{"event_emit", S::every_window, now<emit_to_all>},
    HostOperation{"event_emit_to", S::every_window, now<emit_to_one>},
    HostOperation{"window_exists", S::shell_windows, now<window_exists>},
    HostOperation{"window_create", S::shell_windows, now<window_create>},
    HostOperation{"window_show", S::shell_windows, now<on_window<show_window>>},
    HostOperation{"window_focus", S::shell_windows, now<on_window<focus_window>>},
    HostOperation{"window_hide", S::shell_windows, now<on_window<hide_window>>},
    HostOperation{"window_close", S::own_window, now<on_window<close_window>>},
    HostOperation{"window_destroy", S::shell_windows, now<on_window<destroy_window>>},
    HostOperation{"window_title", S::shell_windows, now<on_window<title_window>>},
    HostOperation{"window_guard", S::shell_windows, now<window_guard>},
    HostOperation{"dialog_message", S::shell_windows, dialog_message},
    HostOperation{"dialog_open", S::shell_windows, [](Call& c) { file_dialog(c, false); }},
    HostOperation{"dialog_save", S::shell_windows, [](Call& c) { file_dialog(c, true); }},
    HostOperation{"open_url", S::shell_windows, now<open_url>},
    HostOperation{"process_relaunch", S::shell_windows, now<process_relaunch>},
    HostOperation{"process_exit", S::shell_windows, now<process_exit>},
    HostOperation{"menu_create", S::shell_windows, now<menu_create>},
    HostOperation{"menu_popup", S::shell_windows, now<menu_popup>},
    HostOperation{"clipboard_write", S::shell_windows, now<clipboard_write>},
    HostOperation{"clipboard_read", S::shell_windows, now<clipboard_read>},
    HostOperation{"path_documents", S::shell_windows, now<path_documents>},
    HostOperation{"file_size", S::main_window, now<file_size>},
};

}  // namespace

// The type test comes first because get() throws on a mismatch. Arguments that are no object also
// end in the fallback, since find() then returns end().
std::string text_arg(const json::Json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only true and false count: 1 or "true" gives the fallback.
bool bool_arg(const json::Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::span<const HostOperation> host_operation_table() {
  return kHostOperations;
}

// Returns a pointer into the constant table, valid for the whole run, or null for an unknown name.
const HostOperation* find_host_operation(std::string_view name) {
  for (const auto& op : kHostOperations)
    if (op.name == name)
      return &op;
  return nullptr;
}

// Derives the permission names of one kind of window from the table. The shell scope gets every
// row except file_size, plus commands; the main window gets file_size too. Any other scope gets
// page_ready, event_emit, event_emit_to and window_close:own.
PermissionSet permissions_for(OperationScope scope) {
  PermissionSet set;
  const bool shell = scope == OperationScope::shell_windows || scope == OperationScope::main_window;
  if (shell)
    set.emplace(kInvokePermission);
  for (const auto& op : kHostOperations) {
    // This case must be tested first: `shell` is also true for windows other than the main one,
    // and the next branch would grant them these rows.
    if (op.scope == OperationScope::main_window) {
      if (scope == OperationScope::main_window)
        set.emplace(op.name);
    } else if (shell || op.scope == OperationScope::every_window) {
      set.emplace(op.name);
    } else if (op.scope == OperationScope::own_window) {
      // The suffix limits the grant to the window itself; shell windows got the plain name in the
      // branch above.
      set.emplace(std::string(op.name) + ":own");
    }
  }
  return set;
}

}  // namespace nimbrel::platform
