/*
 * Turns a command name and a JSON argument text into one outcome for the caller's responder.
 * dispatch_command finds the row in a constant table, then has run_routine parse the text, build
 * the context and call the row's function, either at once on the calling thread or in a task on
 * the asynchronous runtime. The rows hold no logic of their own: they decode, pass on the parts of
 * the application handle that the function needs, and wrap the result. Failures in parsing,
 * decoding or the body all end as error text in the same outcome type.
 */
#include "main/dispatcher.hpp"

#include <fmt/format.h>

#include <array>

#include "infrastructure/async_runtime.hpp"
#include "infrastructure/logging.hpp"
#include "main/app_commands.hpp"
#include "main/key_commands.hpp"
#include "main/settings_commands.hpp"
#include "pdf/cancel_pdf_conversion.hpp"
#include "pdf/convert_pdf_to_epub.hpp"
#include "pdf/page_count.hpp"
#include "pdf/preview/preview_commands.hpp"
#include "services/contact.hpp"
#include "services/updater/update_commands.hpp"
#include "services/worker_client.hpp"
#include "storage/database/conversion_history.hpp"
#include "storage/database/ebook_library.hpp"
#include "storage/database/pdf_history.hpp"

namespace nimbrel {
namespace {

using Ctx = CommandContext;

// The index of all commands. Each row decodes the arguments in their declared
// order and calls the command's function, named as the command, in the module
// that owns it.
constexpr std::array kCommands = {
    // Application shell
    CommandEntry{"health_check", RunMode::async,
                 [](Ctx&) -> CommandOutcome { return answer_value(health_check()); }},
    CommandEntry{"get_app_version", RunMode::async,
                 [](Ctx&) -> CommandOutcome { return answer_value(get_app_version()); }},
    CommandEntry{
        "bring_window_to_front", RunMode::async,
        [](Ctx& c) -> CommandOutcome { return answer(bring_window_to_front(c.app, c.window)); }},
    CommandEntry{"bring_window_to_front_and_navigate", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // A key that is missing or of the wrong type throws out of the row here, so the
                   // body does not start on partial arguments. The key text is the front end's
                   // argument name, so renaming it on one side alone makes the call fail.
                   auto page = c.args.get<std::string>("page");
                   return answer(bring_window_to_front_and_navigate(c.app, c.window, page));
                 }},
    CommandEntry{"reveal_file_in_folder", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto file_path = c.args.get<std::string>("filePath");
                   return answer(reveal_file_in_folder(*c.app.opener, file_path));
                 }},
    CommandEntry{"get_user_settings", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   // answer_value is for functions that return a plain value and have no error to
                   // report. Functions that return a Result go through answer, which turns their
                   // error text into the failed outcome.
                   return answer_value(get_user_settings(*c.app.user_settings));
                 }},
    CommandEntry{"save_user_settings", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto settings = c.args.get<PublicUserSettings>("settings");
                   return answer(save_user_settings(*c.app.user_settings, settings));
                 }},
    CommandEntry{"get_device_id", RunMode::sync,
                 [](Ctx&) -> CommandOutcome { return answer(get_device_id()); }},
    CommandEntry{"get_mistral_key_status", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   return answer_value(get_mistral_key_status(*c.app.user_settings));
                 }},
    CommandEntry{"remove_mistral_api_key", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   return answer(remove_mistral_api_key(*c.app.user_settings));
                 }},
    CommandEntry{"save_mistral_api_key", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto api_key = c.args.get<std::string>("apiKey");
                   return answer(save_mistral_api_key(*c.app.user_settings, api_key));
                 }},
    CommandEntry{"test_mistral_api_key", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // The stop token comes from the runtime task and is handed down as far as the
                   // HTTP request. A new row that waits on the network should pass it on in the
                   // same way.
                   return answer(test_mistral_api_key(*c.app.user_settings, c.stop));
                 }},
    CommandEntry{"submit_contact_message", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto message = c.args.get<std::string>("message");
                   // The optional type makes this argument one the caller may leave out:
                   // {"message":"hi"} is a complete call, while a call without `message` is
                   // refused.
                   auto website = c.args.get<std::optional<std::string>>("website");
                   return answer(services::submit_contact_message(message, website, c.stop));
                 }},
    CommandEntry{"get_latest_app_notification", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   return answer(services::get_latest_app_notification(c.stop));
                 }},
    CommandEntry{"report_app_notification_read", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto version = c.args.get<std::uint64_t>("version");
                   return answer(services::report_app_notification_read(version, c.stop));
                 }},
    CommandEntry{"check_for_updates", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // The result is a plain value, so a failure can reach the caller either inside
                   // that value or as an exception, which run_routine turns into an error answer.
                   return answer_value(updater::check_for_updates(c.app, c.stop));
                 }},
    CommandEntry{"install_update", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   return answer_value(updater::install_update(c.app, c.stop));
                 }},
    // Library and history
    CommandEntry{"get_conversion_statistics", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   return answer(storage::get_conversion_statistics(*c.app.database_manager));
                 }},
    CommandEntry{"get_conversion_history", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // An absent limit is passed on as none and not replaced by a number here; what
                   // none means is left to the storage function.
                   auto limit = c.args.get<std::optional<std::int64_t>>("limit");
                   return answer(storage::get_conversion_history(*c.app.database_manager, limit));
                 }},
    CommandEntry{"get_ebooks_library", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto limit = c.args.get<std::optional<std::int64_t>>("limit");
                   return answer(storage::get_ebooks_library(*c.app.database_manager, limit));
                 }},
    CommandEntry{"update_ebook_favorite", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // Decoding order decides which argument an error names. With {} both keys are
                   // missing, but the answer speaks of `ebookId`, because the first failure ends
                   // the row.
                   auto id = c.args.get<std::string>("ebookId");
                   auto is_favorite = c.args.get<bool>("isFavorite");
                   return answer(
                       storage::update_ebook_favorite(*c.app.database_manager, id, is_favorite));
                 }},
    CommandEntry{"update_ebook_tags", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto id = c.args.get<std::string>("ebookId");
                   // The list is required. Leaving the key out is refused and not read as "no
                   // tags", so a caller has to send a list each time.
                   auto tags = c.args.get<std::vector<std::string>>("tags");
                   return answer(storage::update_ebook_tags(*c.app.database_manager, id, tags));
                 }},
    CommandEntry{"update_ebook_notes", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto id = c.args.get<std::string>("ebookId");
                   // Unlike the tags, notes may be absent. A call with just `ebookId` is accepted
                   // and hands none to storage, the same as an explicit null.
                   auto notes = c.args.get<std::optional<std::string>>("notes");
                   return answer(storage::update_ebook_notes(*c.app.database_manager, id, notes));
                 }},
    CommandEntry{"update_ebook_last_accessed", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto id = c.args.get<std::string>("ebookId");
                   return answer(storage::update_ebook_last_accessed(*c.app.database_manager, id));
                 }},
    CommandEntry{"delete_ebook_from_library", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto id = c.args.get<std::string>("ebookId");
                   // The flag has no default: a call that leaves it out is refused before storage
                   // is reached.
                   auto delete_file = c.args.get<bool>("deleteFile");
                   return answer(storage::delete_ebook_from_library(*c.app.database_manager, id,
                                                                    delete_file));
                 }},
    CommandEntry{"search_ebooks", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto query = c.args.get<std::string>("query");
                   return answer(storage::search_ebooks(*c.app.database_manager, query));
                 }},
    CommandEntry{"get_pdf_history_items", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto limit = c.args.get<std::optional<std::int64_t>>("limit");
                   return answer(storage::get_pdf_history_items(
                       *c.app.database_manager, storage::editable_book_source(), limit));
                 }},
    // Conversion and OCR extraction
    CommandEntry{"convert_pdf_to_epub", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // prepare_pdf_preview decodes the same PdfRequest type, so a change to its
                   // fields alters what both commands accept.
                   auto request = c.args.get<PdfRequest>("request");
                   return answer(pdf::convert_pdf_to_epub(c.app, request));
                 }},
    CommandEntry{"cancel_pdf_conversion", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   // Cancelling is a command of its own that works through the concurrency
                   // controller. That controller belongs to the same application handle that
                   // convert_pdf_to_epub receives, so the two calls need no other link.
                   return answer(pdf::cancel_pdf_conversion(*c.app.concurrency_controller));
                 }},
    CommandEntry{"get_pdf_page_count", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto pdf_path = c.args.get<std::string>("pdfPath");
                   return answer(pdf::get_pdf_page_count(pdf_path));
                 }},
    // Preview sessions
    CommandEntry{
        "list_pdf_preview_sessions", RunMode::sync,
        [](Ctx& c) -> CommandOutcome {
          // Passes the plain pointer where the storage rows dereference the manager, so this row
          // itself does not need one to be present. Ownership stays with the application handle.
          return answer(preview::list_pdf_preview_sessions(c.app.database_manager.get()));
        }},
    CommandEntry{"get_pdf_preview_page", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   auto page_index = c.args.get<std::uint64_t>("pageIndex");
                   return answer(preview::get_pdf_preview_page(session_id, page_index));
                 }},
    CommandEntry{"save_pdf_preview_page", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   // The fields sit one level down, under the single top-level key `request`. An
                   // error in one of them is therefore reported against `request`, with the detail
                   // left to the decoder's message.
                   auto request = c.args.get<preview::SavePreviewPageRequest>("request");
                   return answer(preview::save_pdf_preview_page(request));
                 }},
    CommandEntry{"search_pdf_preview", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   auto query = c.args.get<std::string>("query");
                   return answer(preview::search_pdf_preview(session_id, query));
                 }},
    CommandEntry{"find_pdf_preview_page", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   // Not interchangeable with the `pageIndex` of get_pdf_preview_page: it is a
                   // separate argument, 32 bits wide instead of 64, and goes to a different
                   // function.
                   auto number = c.args.get<std::uint32_t>("sourcePageNumber");
                   return answer(preview::find_pdf_preview_page(session_id, number));
                 }},
    CommandEntry{"update_pdf_preview_settings", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto request = c.args.get<preview::UpdatePreviewSettingsRequest>("request");
                   return answer(preview::update_pdf_preview_settings(request));
                 }},
    CommandEntry{"save_pdf_preview_draft", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   return answer(preview::save_pdf_preview_draft(session_id));
                 }},
    CommandEntry{"discard_pdf_preview_working", RunMode::sync,
                 [](Ctx& c) -> CommandOutcome {
                   // Gets the session id alone and runs on the calling thread. discard_pdf_preview
                   // below differs in both: it runs as a task and is also given the database
                   // manager.
                   auto session_id = c.args.get<std::string>("sessionId");
                   return answer(preview::discard_pdf_preview_working(session_id));
                 }},
    CommandEntry{"prepare_pdf_preview", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto request = c.args.get<PdfRequest>("request");
                   return answer(preview::prepare_pdf_preview(c.app, request));
                 }},
    CommandEntry{"resume_pdf_preview_preparation", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   return answer(preview::resume_pdf_preview_preparation(c.app, session_id));
                 }},
    CommandEntry{"get_pdf_preview_session", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   return answer(preview::get_pdf_preview_session(c.app, session_id));
                 }},
    CommandEntry{"discard_pdf_preview", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto session_id = c.args.get<std::string>("sessionId");
                   return answer(preview::discard_pdf_preview(*c.app.database_manager, session_id));
                 }},
    CommandEntry{"finalize_pdf_preview", RunMode::async,
                 [](Ctx& c) -> CommandOutcome {
                   auto request = c.args.get<preview::FinalizePreviewRequest>("request");
                   // The opener goes in as a plain pointer and stays owned by the application
                   // handle; the database manager and the settings go in as references.
                   return answer(preview::finalize_pdf_preview(
                       *c.app.database_manager, *c.app.user_settings, c.app.opener.get(), request));
                 }},
};

// Runs one command from text to outcome on whichever thread calls it. It does not touch the
// responder, so that both paths of dispatch_command can answer in their own way.
CommandOutcome run_routine(const CommandEntry& entry, AppHandle& app, const CommandCall& call,
                           std::stop_token stop) {
  auto parsed = json::parse(call.args_json);
  if (!parsed) {
    return fail(fmt::format("invalid args for command `{}`: {}", entry.name, parsed.error()));
  }
  // CommandArgs keeps a reference to the parsed value and a view of the name, so `parsed` must
  // stay alive in this frame until the body returns. Text that parses to something other than an
  // object, such as [], passes this point: each key then counts as missing, and a command without
  // arguments still answers.
  const CommandArgs args(entry.name, *parsed);
  // The window is shared, not borrowed, so a body can copy the pointer and keep the window alive
  // after the call has been answered.
  CommandContext context{entry.name, args, app, call.window, stop};
  try {
    return entry.run(context);
  } catch (const ArgumentError& e) {
    // This handler must stand before the one for std::exception, from which ArgumentError derives.
    // In the other order a caller's bad argument would be logged and answered as an internal
    // failure.
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", e.key, entry.name, e.what()));
  } catch (const std::exception& e) {
    // A body must answer even when it fails unexpectedly.
    logging::get("nimbrel")->error("Command {} failed: {}", entry.name, e.what());
    return fail(AppError::internal(e.what()).display());
  }
}

}  // namespace

// The span covers a constant array with static lifetime, so it and the row pointers from
// find_command stay valid while the program runs.
std::span<const CommandEntry> command_table() {
  return kCommands;
}

const CommandEntry* find_command(std::string_view name) {
  // A scan from the top that returns the first match. A second row with the same name would never
  // be reached, so names have to be unique.
  for (const auto& entry : kCommands)
    if (entry.name == name)
      return &entry;
  return nullptr;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// True means that the command was found and the responder is used, not that the command succeeded:
// malformed arguments also return true and arrive as an error outcome. The call is taken by value
// so that it can be moved into a task.
bool dispatch_command(AppHandle& app, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr)
    return false;
  if (entry->mode == RunMode::sync) {
    // The empty stop token has no source behind it, so a synchronous body can never see a stop
    // request.
    auto outcome = run_routine(*entry, app, call, {});
    // The answer is given before dispatch_command returns, so a responder for a synchronous
    // command may refer to the caller's locals.
    call.respond(std::move(outcome));
    return true;
  }
  // The task owns the call; the application handle lives as long as the process.
  async_runtime().spawn([entry, &app, call = std::move(call)](std::stop_token stop) {
    // Runs on the runtime, so the responder may be called from another thread and even before
    // dispatch_command has returned. The captured row pointer leads into the constant table and
    // needs no owner.
    auto outcome = run_routine(*entry, app, call, stop);
    call.respond(std::move(outcome));
  });
  // The task has been handed over but may not have started, so its outcome is still unknown here.
  return true;
}

}  // namespace nimbrel
