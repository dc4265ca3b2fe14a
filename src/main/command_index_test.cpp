// The front end's command index (CommandMap in frontend/src/api/commands.ts)
// and the dispatcher table must name the same commands, apart from the ones
// whose code has not landed yet.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "main/dispatcher.hpp"
#include "testing/test_support.hpp"

namespace nimbrel {
namespace {

// Commands the front end already names but the back end does not answer
// yet. Landing a command removes its line here.
const std::set<std::string> kNotBuiltYet = {};

// The member names of `export interface CommandMap { ... }`.
std::set<std::string> front_end_commands(const std::string& source) {
  const auto open = source.find("export interface CommandMap {");
  const auto close = source.find("\n}", open);
  if (open == std::string::npos || close == std::string::npos)
    return {};
  const std::string body = source.substr(open, close - open);
  const std::regex member(R"(\n  ([a-z][a-z0-9_]*)\??:)");
  std::set<std::string> names;
  for (std::sregex_iterator it(body.begin(), body.end(), member), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(CommandIndex, FrontEndAndDispatcherNameTheSameCommands) {
  const auto front_end =
      front_end_commands(testing::read_file(NIMBREL_SOURCE_DIR "/frontend/src/api/commands.ts"));
  ASSERT_GT(front_end.size(), kNotBuiltYet.size()) << "CommandMap not found in commands.ts";

  std::set<std::string> dispatched;
  for (const auto& entry : command_table())
    dispatched.emplace(entry.name);

  for (const auto& name : front_end)
    EXPECT_TRUE(dispatched.contains(name) || kNotBuiltYet.contains(name))
        << name << " is in CommandMap but neither in kCommands nor marked as not built yet";
  for (const auto& name : dispatched)
    EXPECT_TRUE(front_end.contains(name)) << name << " is in kCommands but not in CommandMap";
  for (const auto& name : kNotBuiltYet) {
    EXPECT_FALSE(dispatched.contains(name)) << name << " has landed: drop it from kNotBuiltYet";
    EXPECT_TRUE(front_end.contains(name))
        << name << " is marked as not built but not in CommandMap";
  }
}

}  // namespace
}  // namespace nimbrel
