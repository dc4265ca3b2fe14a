/*
 * Drives the dispatcher with real table rows and checks which calls it answers, the exact text of
 * its refusals, the form of the names, and the thread a command runs on. Simple cases use
 * TestApp's call helper; where the responder itself matters, a CommandCall is built by hand and
 * given to dispatch_command. The concurrency case needs two raises in flight together, which a
 * special window enforces.
 */
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "infrastructure/app_version.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

TEST(Dispatcher, AnswersKnownCommandsAndIgnoresExtraKeys) {
  testing::TestApp t;
  EXPECT_EQ(t.call("get_app_version", R"({"extra":1})").value(), std::string(kAppVersion));
  EXPECT_EQ(t.call("health_check").value(), "Desktop app is running normally");
}

TEST(Dispatcher, DeclinesUnknownNamesComparedByteForByte) {
  testing::TestApp t;
  CommandCall call;
  // Differs from the registered health_check in letter case alone.
  call.name = "Health_Check";
  bool answered = false;
  call.respond = [&](CommandOutcome) { answered = true; };
  EXPECT_FALSE(dispatch_command(t.app, std::move(call)));
  EXPECT_FALSE(answered);
  EXPECT_EQ(command_not_found("Health_Check"), "Command Health_Check not found");
}

TEST(Dispatcher, RefusesMissingAndMisshapenArguments) {
  testing::TestApp t;
  // The command's name appears twice because two layers add it: run_routine writes the prefix, and
  // CommandArgs::get the message after the colon.
  EXPECT_EQ(t.call("reveal_file_in_folder", "{}").error(),
            "invalid args `filePath` for command `reveal_file_in_folder`: command "
            "reveal_file_in_folder missing required key filePath");
  EXPECT_EQ(t.call("reveal_file_in_folder", R"({"filePath": 5})").error(),
            "invalid args `filePath` for command `reveal_file_in_folder`: invalid type: integer "
            "`5`, expected a string");
}

TEST(Dispatcher, EveryNameIsUniqueAndWellFormed) {
  std::set<std::string_view> seen;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 11u) << entry.name;
    // bring_window_to_front_and_navigate has exactly 34 characters, so a longer name fails until
    // this bound is raised.
    EXPECT_LE(entry.name.size(), 34u) << entry.name;
  }
}

// A window whose raise blocks until two raises are in flight at once.
class RendezvousWindow final : public WindowHandle {
 public:
  std::string label() const override { return "main"; }
  Result<void, std::string> set_always_on_top(bool on) override {
    // Releasing the flag is neither counted nor blocked, so `arrived_` counts raises alone.
    if (!on)
      return {};
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    // The first raise waits with the count at 1; the second makes it 2, wakes the first and
    // passes. Were the commands run one after another, the first would time out after ten seconds
    // and answer with the error below. The predicate also covers a wake-up that comes before the
    // wait begins.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= 2; }))
      return fail(std::string("the other command never ran at the same time"));
    return {};
  }
  Result<void, std::string> set_focus() override { return {}; }
  Result<void, std::string> show() override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST(Dispatcher, AsynchronousCommandsRunConcurrentlyBesideSynchronousOnes) {
  testing::TestApp t;
  auto window = std::make_shared<RendezvousWindow>();
  std::promise<CommandOutcome> first, second;
  auto start_raise = [&](std::promise<CommandOutcome>& done) {
    CommandCall call;
    call.name = "bring_window_to_front";
    call.window = window;
    call.respond = [&done](CommandOutcome o) { done.set_value(std::move(o)); };
    ASSERT_TRUE(dispatch_command(t.app, std::move(call)));
  };
  start_raise(first);
  start_raise(second);
  // While both wait for each other on workers, a synchronous command answers
  // inside dispatch_command on this thread.
  std::thread::id sync_thread;
  CommandCall sync_call;
  sync_call.name = "get_user_settings";
  // Records the thread that answers. The plain local can be read right after dispatch because a
  // synchronous answer has already been given by then.
  sync_call.respond = [&](CommandOutcome) { sync_thread = std::this_thread::get_id(); };
  ASSERT_TRUE(dispatch_command(t.app, std::move(sync_call)));
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  // Blocks until the worker has answered; a timed-out rendezvous would arrive here as an error,
  // not as this text.
  EXPECT_EQ(first.get_future().get().value(), "Window brought to front successfully");
  EXPECT_EQ(second.get_future().get().value(), "Window brought to front successfully");
}

}  // namespace
}  // namespace nimbrel
