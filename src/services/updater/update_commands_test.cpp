// The self-update commands against a loopback fake feed: the check's answers,
// every bad input leaving the application folder as it was, a good package
// installed and relaunched, and one installation at a time.
#include "services/updater/update_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "infrastructure/app_version.hpp"
#include "infrastructure/logging.hpp"
#include "services/updater/update_feed.hpp"
#include "services/updater/updater.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/small_disk.hpp"
#include "testing/test_support.hpp"
#include "updater_test_support.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The updater accepts only feed addresses that end with this path, so the fake server has to
// answer under it.
constexpr const char* kFeedPath = "/release/nimbrel/latest.json";

// Every entry under `root`: its mode and bytes (a folder's mode only).
std::map<std::string, std::pair<unsigned, std::string>> snapshot(const fs::path& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the folder is read in.
  // The mode of `root` itself is not part of it.
  std::map<std::string, std::pair<unsigned, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat records a link as a link instead of describing its target.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string rel = fs::relative(e.path(), root).string();
    // st_mode carries the file type beside the permissions, so a file replaced by a folder shows
    // up as a difference too.
    out[rel] = {static_cast<unsigned>(st.st_mode),
                S_ISREG(st.st_mode) ? read_file(e.path()) : std::string()};
  }
  return out;
}

// A fake feed together with an installed application in a temporary home. Tests change the fields
// between runs, and the server's handlers read them at the time of each request. `home` has to
// stay declared ahead of the paths and the key, whose initialisers use it.
struct Feed {
  testing::FakeHttpServer server;
  testing::TempHome home;
  fs::path apps = home.root() / "apps";
  fs::path app_dir = apps / "Nimbrel";
  MinisignKey key = make_minisign_key(home.root() / "key");
  std::string manifest_body;
  std::string package_bytes;
  // How the package travels: with its length, in chunks without a length, or broken off halfway.
  enum class Delivery { whole, chunked, cut } delivery = Delivery::whole;
  // Another feed address, e.g. one where nothing listens.
  std::string endpoint;

  Feed() {
    // The installed version 1.0.0, as a folder of the application's shape.
    write_file(app_dir / "nimbrel", "#!/bin/sh\necho old\n");
    fs::permissions(app_dir / "nimbrel", fs::perms(0755));
    write_file(app_dir / "resources/libpdfium.so", "old pdfium");
    // Captures `this`, so the object must stay where it was built while the server is running.
    server.on("GET", kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_body, "application/json");
    });
    server.on("GET", "/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // The providers below run after this handler has returned, so they hold their own copy of
      // the bytes.
      const std::string bytes = package_bytes;
      switch (delivery) {
        case Delivery::whole:
          res.set_content(bytes, "application/gzip");
          break;
        case Delivery::chunked:
          // No length is announced, which makes the client count without a total and leave the
          // percentage empty.
          res.set_chunked_content_provider(
              "application/gzip", [bytes](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= bytes.size()) {
                  sink.done();
                  return true;
                }
                // Pieces of 3000 bytes, with a shorter last one: 7000 bytes go out as 3000, 3000
                // and 1000.
                const std::size_t n = std::min<std::size_t>(3000, bytes.size() - offset);
                sink.write(bytes.data() + offset, n);
                return true;
              });
          break;
        case Delivery::cut:
          // Announces the whole length, sends half, then hangs up.
          res.set_content_provider(
              bytes.size(), "application/gzip",
              [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The first call, at offset 0, sends half. The next one arrives at the halfway
                // offset, and returning false aborts the response.
                if (offset >= bytes.size() / 2)
                  return false;
                sink.write(bytes.data(), bytes.size() / 2);
                return true;
              });
          break;
      }
    });
  }

  std::string package_url() const { return server.base_url() + "/pkg.tar.gz"; }

  // Serves `entries` as version `version`, signed with `signer` (default: the feed's key).
  void offer(const std::vector<TarEntry>& entries, const std::string& version = "1.0.1",
             const MinisignKey* signer = nullptr, const std::string& extra = "") {
    // The tarball is signed as a file and then read back, so the bytes served and the signature in
    // the manifest belong together until a test alters one of them.
    const fs::path package = home.root() / "pkg.tar.gz";
    write_tarball(package, entries);
    const std::string signature = sign_with_minisign(signer ? *signer : key, package);
    package_bytes = read_file(package);
    // `extra` lands after the closed "platforms" object, inside the manifest, so text passed there
    // has to begin with a comma.
    manifest_body = R"({"version":")" + version +
                    R"(","notes":"Fixes","platforms":{"linux-x86_64":{"url":")" + package_url() +
                    R"(","signature":")" + signature + "\"}}" + extra + "}";
  }

  // Runs one command with settings from the environment that point at this feed, its key and its
  // application folder. An address in `endpoint` takes the place of the fake server's.
  testing::HarnessRun run(const std::string& command) const {
    return testing::run_nimbrel_cmd(
        command, "{}",
        {{"HOME", home.root().string()},
         {"XDG_DATA_HOME", (home.root() / "data").string()},
         {"NIMBREL_UPDATE_ENDPOINT", endpoint.empty() ? server.base_url() + kFeedPath : endpoint},
         {"NIMBREL_UPDATE_PUBKEY", key.public_key_base64},
         {"NIMBREL_UPDATE_APP_DIR", app_dir.string()}},
        home.root());
  }
};

TEST(CheckForUpdates, AnswersFromTheFeedWithEveryFieldInItsPlace) {
  Feed feed;
  // Closes the "platforms" object but not the manifest; the rows add the last brace themselves.
  const std::string entry =
      R"("platforms":{"linux-x86_64":{"url":"http://127.0.0.1/p","signature":"s"}})";
  // Shared by the rows that offer the installed version or an older one. "required" stays false
  // there even if the feed sets it, since there is nothing to require.
  const std::string latest =
      R"({"success":true,"message":"You're using the latest version","available":false,"required":false,"version":null,"body":null,"date":null,"manual_download_url":null})";
  // Pairs of manifest and exact answer; an empty answer stands for a failed check. Only the JSON
  // value true makes an update required: the string "true" and the number 1 both count as false.
  // The publication date comes back in another notation than the feed's.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"version":"1.0.1","notes":"Fixes","pub_date":"2025-10-01T12:00:00Z","required":true,)" +
           entry + "}",
       R"({"success":true,"message":"Update available","available":true,"required":true,"version":"1.0.1","body":"Fixes","date":"2025-10-01 12:00:00.0 +00:00:00","manual_download_url":null})"},
      {R"({"version":"1.0.1","required":"true",)" + entry + "}",
       R"({"success":true,"message":"Update available","available":true,"required":false,"version":"1.0.1","body":null,"date":null,"manual_download_url":null})"},
      {R"({"version":"1.0.1","required":1,)" + entry + "}",
       R"({"success":true,"message":"Update available","available":true,"required":false,"version":"1.0.1","body":null,"date":null,"manual_download_url":null})"},
      {R"({"version":"1.0.0","required":true,)" + entry + "}", latest},
      {R"({"version":"0.9.0",)" + entry + "}", latest},
      {R"({"version":"1.0.1",)", ""},
      {R"({"version":"one",)" + entry + "}", ""},
      {R"({"version":"1.0.1","platforms":{}})", ""},
  };
  for (const auto& [body, expected] : rows) {
    feed.manifest_body = body;
    auto run = feed.run("check_for_updates");
    // A failed check is still an answer, so the command ends with exit code 0 in these rows as
    // well.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    if (!expected.empty()) {
      EXPECT_EQ(testing::last_line(run.out), expected) << body;
    } else {
      auto answer = json::Json::parse(run.out);
      EXPECT_EQ(answer["success"], false) << body;
      EXPECT_EQ(answer["available"], false) << body;
      EXPECT_EQ(answer["manual_download_url"], nullptr) << body;
      // Only the start of the message is compared, because the rest differs with the kind of
      // broken manifest.
      EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Failed to check for updates: "))
          << run.out;
    }
  }
}

// One version: the check compares the feed's against the one the version
// command answers (and the About page and the update dialog show).
TEST(CheckForUpdates, ComparesAgainstTheVersionTheVersionCommandNames) {
  Feed feed;
  auto asked = feed.run("get_app_version");
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  const std::string installed = json::Json::parse(asked.out).get<std::string>();
  EXPECT_EQ(installed, kAppVersion);
  auto parts = parse_semver(installed);
  ASSERT_TRUE(parts) << installed;
  // Derived from the installed version, so the test holds when that version changes: 1.0.0 gives
  // 1.0.1.
  const std::string next = fmt::format("{}.{}.{}", parts->major, parts->minor, parts->patch + 1);
  // The same version must not count as an update, while the smallest step above it must.
  const std::pair<std::string, bool> rows[] = {{installed, false}, {next, true}};
  for (const auto& [offered, available] : rows) {
    feed.offer(good_package_entries(), offered);
    auto run = feed.run("check_for_updates");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto answer = json::Json::parse(run.out);
    EXPECT_EQ(answer["success"], true) << run.out;
    EXPECT_EQ(answer["available"], available) << offered;
  }
}

// The root target's lines of one call, as "level text".
template <class Call>
std::vector<std::string> root_lines_of(Call&& call) {
  // Keeps the last 100 lines; more than that in one call would push out the earliest.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  sink->set_pattern("%l %n: %v");
  logging::add_sink(sink);
  call();
  // Detached before reading, so lines logged later by other code cannot mix in.
  logging::remove_sink(sink);
  std::vector<std::string> lines;
  for (auto line : sink->last_formatted()) {
    // Cuts the line ending. For a line of nothing else the search gives npos, and adding 1 wraps
    // to 0, leaving an empty string.
    line = line.substr(0, line.find_last_not_of("\r\n") + 1);
    // The logger's name has to follow the first space directly. "info nimbrel: Done" becomes "info
    // Done", with 10 being the length of " nimbrel: ". A line from "nimbrel::updater" does not
    // match, because its name goes on with a second colon.
    if (auto at = line.find(" nimbrel: "); at != std::string::npos && line.find(' ') == at)
      lines.push_back(line.substr(0, at) + " " + line.substr(at + 10));
  }
  return lines;
}

TEST(CheckForUpdates, NoFeedIsNotAFaultButAnUnusableFeedIs) {
  testing::TestApp t;
  // Nothing is configured yet, so both lines must be at info level.
  EXPECT_EQ(root_lines_of([&] { (void)check_for_updates(t.app); }),
            (std::vector<std::string>{"info Checking for updates...",
                                      "info Updater not available: no update feed is configured"}));
  // A feed named but unusable is a fault, and said so at error level.
  t.app.updater.endpoint = "https://updates.nimbrel.test/elsewhere.json";
  // The key and the folder are filled in so that the address is the only thing left to object to.
  t.app.updater.public_key = make_minisign_key(t.home.root() / "k").public_key_base64;
  t.app.updater.app_dir = t.home.root();
  EXPECT_EQ(root_lines_of([&] { (void)check_for_updates(t.app); }),
            (std::vector<std::string>{"info Checking for updates...",
                                      "error Failed to get updater: the update feed's address "
                                      "must end with \"/release/nimbrel/latest.json\""}));
}

TEST(CheckForUpdates, WithoutAFeedSaysSoAndSendsNothing) {
  testing::TestApp t;
  // Goes through the command call and its JSON answer, which also pins the order of the fields and
  // the nulls for empty ones.
  auto answer = t.call("check_for_updates");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      json::to_compact(*answer),
      R"({"success":false,"message":"Updater not available: no update feed is configured","available":false,"required":false,"version":null,"body":null,"date":null,"manual_download_url":null})");
  auto install = t.call("install_update");
  ASSERT_TRUE(install);
  EXPECT_EQ(json::to_compact(*install),
            R"({"success":false,"message":"Updater not available: no update feed is configured"})");

  // The product takes no plain http feed, even on this machine.
  testing::FakeHttpServer server;
  // The server would answer if asked, so the count of zero requests below shows that the address
  // is refused before anything is sent.
  server.reply("GET", kFeedPath, 200, "{}");
  t.app.updater.endpoint = server.base_url() + kFeedPath;
  t.app.updater.public_key = make_minisign_key(t.home.root() / "k").public_key_base64;
  // Loopback http is not allowed in these settings, unlike in the logging test further down, which
  // switches it on.
  t.app.updater.app_dir = t.home.root();
  auto plain = updater::check_for_updates(t.app);
  EXPECT_EQ(plain.message, "Updater not available: the update feed must be an https address");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(InstallUpdate, EveryBadInputLeavesTheFolderAndItsParentAsTheyWere) {
  Feed feed;
  const auto other = make_minisign_key(feed.home.root() / "other");
  const auto good = good_package_entries();
  using Setup = std::function<void(Feed&)>;
  // Each row pairs the start of the expected message with a change to the feed. The rows follow
  // the installation's own course, from an unreachable feed through the signature and the download
  // to the contents of the package.
  const std::vector<std::pair<std::string, Setup>> rows = {
      {"Failed to check for updates: the update feed cannot be reached",
       [](Feed& f) { f.endpoint = std::string("http://127.0.0.1:9") + kFeedPath; }},
      {"Failed to check for updates: the update feed's answer is not valid JSON",
       [](Feed& f) { f.manifest_body = "{\"version\":"; }},
      {"Failed to check for updates: the update feed's version \"1.0\" is not a semantic version",
       [&](Feed& f) { f.offer(good, "1.0"); }},
      {"Failed to check for updates: the update feed has no \"linux-x86_64\" entry",
       [](Feed& f) {
         // A well-formed manifest with a newer version, but only for another platform.
         f.manifest_body = R"({"version":"1.0.1","platforms":{"darwin-aarch64":{}}})";
       }},
      {"No updates available to install", [&](Feed& f) { f.offer(good, "1.0.0"); }},
      {"Failed to install update: the update is signed with another key",
       [&](Feed& f) { f.offer(good, "1.0.1", &other); }},
      {"Failed to install update: the update's signature does not match the package",
       [&](Feed& f) {
         f.offer(good);
         // One bit changes after signing. The length stays the same, so only the signature can
         // reveal it.
         f.package_bytes[f.package_bytes.size() / 2] ^= 1;
       }},
      {"Failed to install update: the update's trusted comment does not match its signature",
       [&](Feed& f) {
         f.offer(good);
         // Re-sign the manifest's signature with an edited trusted comment.
         const auto at = f.manifest_body.find("\"signature\":\"") + 13;
         // `at` is just past the opening quote, 13 being the length of the key with its colon and
         // quotes, so this finds the closing one.
         const auto end = f.manifest_body.find('"', at);
         // The manifest carries the whole signature text in base64, so it is decoded, edited and
         // encoded again. The package's own signature stays valid; only the one covering the
         // trusted comment fails.
         std::string sig = *base64::decode_strict(f.manifest_body.substr(at, end - at));
         // 18 is the length of the searched text including its newline, which puts the new word at
         // the start of the comment's content.
         sig.insert(sig.find("\ntrusted comment: ") + 18, "edited ");
         f.manifest_body.replace(at, end - at, base64::encode(sig));
       }},
      {"Failed to install update: the download failed",
       [&](Feed& f) {
         f.offer(good);
         f.delivery = Feed::Delivery::cut;
       }},
      {"Failed to install update: the package holds no executable \"nimbrel\"",
       [&](Feed& f) {
         // An executable file is present, but under another name, which must not be accepted.
         f.offer({{"resources/libpdfium.so", "p"}, {"nimbrel.sh", "#!/bin/sh\n", 0755}});
       }},
      {"Failed to install update: the package holds no executable \"nimbrel\"",
       [&](Feed& f) {
         // The right name without the execute bit.
         f.offer({{"nimbrel", "not executable", 0644}});
       }},
      {"Failed to install update: the package holds the unsafe name \"/etc/nimbrel\"",
       [&](Feed& f) {
         // A valid entry goes in front, so the extraction has normally begun by the time the bad
         // name is met and the partly filled folder has to be removed again.
         f.offer({good[0], {"/etc/nimbrel", "x"}});
       }},
      {"Failed to install update: the package holds the unsafe name \"resources/../../evil\"",
       [&](Feed& f) {
         // The two parent steps would climb out of the package's top folder.
         f.offer({good[0], {"resources/../../evil", "x"}});
       }},
      {"Failed to install update: the package holds the link \"resources/libpdfium.so\"",
       [&](Feed& f) {
         f.offer({good[0], {"resources/libpdfium.so", "/etc/passwd", 0777, TarEntry::symlink}});
       }},
      {"Failed to install update: the package holds the link \"copy\"",
       [&](Feed& f) {
         // Points at a file within the package and is refused all the same.
         f.offer({good[0], {"copy", "nimbrel", 0755, TarEntry::hardlink}});
       }},
      {"Failed to install update: the package holds \"pipe\", which is neither a file nor a folder",
       [&](Feed& f) {
         f.offer({good[0], {"pipe", "", 0644, TarEntry::fifo}});
       }},
      {"Failed to install update: the package cannot be read",
       [&](Feed& f) {
         // Provides a complete manifest in which only the signature needs replacing.
         f.offer(good);
         // Signed, but not a tarball.
         write_file(f.home.root() / "junk", "plain text, not gzip");
         f.package_bytes = read_file(f.home.root() / "junk");
         // A genuine signature over the junk lets it through the signature check, so the failure
         // has to come from reading the archive.
         const auto sig = sign_with_minisign(f.key, f.home.root() / "junk");
         const auto at = f.manifest_body.find("\"signature\":\"") + 13;
         f.manifest_body.replace(at, f.manifest_body.find('"', at) - at, sig);
       }},
  };
  // Covers the parent folder too, so a leftover download or staging folder would appear as an
  // additional entry. It is taken once, and each row is measured against this first state.
  const auto before = snapshot(feed.apps);
  for (const auto& [expected, setup] : rows) {
    // Reset ahead of the setup, because a row that cuts the download would otherwise affect the
    // ones after it.
    feed.delivery = Feed::Delivery::whole;
    setup(feed);
    auto run = feed.run("install_update");
    // Cleared after the run, so the unreachable address of the first row does not stay in force.
    feed.endpoint.clear();
    ASSERT_EQ(run.exit_code, 0) << expected << "\n" << run.err;
    ASSERT_FALSE(run.out.empty()) << expected << "\n" << run.err;
    auto answer = json::Json::parse(run.out);
    EXPECT_EQ(answer["success"], false) << expected;
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(expected))
        << "expected: " << expected << "\n     got: " << answer["message"];
    // A relaunch is announced on the error output, so its absence shows that no failed
    // installation restarts the program.
    EXPECT_EQ(run.err.find("relaunch"), std::string::npos) << expected;
    EXPECT_EQ(snapshot(feed.apps), before) << expected;
  }
}

TEST(InstallUpdate, AGoodPackageReplacesTheFolderReportsProgressAndRelaunches) {
  Feed feed;
  auto entries = good_package_entries();
  // Repeated letters compress well but unpack to 70000 bytes, and the unusual mode 0600 shows that
  // modes are taken from the package.
  entries.push_back({"resources/readme.txt", std::string(70000, 'r'), 0600});
  feed.offer(entries);
  feed.delivery = Feed::Delivery::chunked;
  auto run = feed.run("install_update");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A successful installation gives no answer, because the application is being replaced by its
  // new version.
  EXPECT_EQ(run.out, "");
  // The relaunch is the last thing to happen, and it names the executable in the application
  // folder, not in the temporary one.
  EXPECT_EQ(testing::last_line(run.err),
            json::to_compact(json::Json{{"relaunch", (feed.app_dir / "nimbrel").string()}}));

  // Without a length: the first chunk, then each 512 KiB; then "installing".
  const std::uint64_t size = feed.package_bytes.size();
  std::vector<json::Json> events;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("{\"event\""))
      events.push_back(json::Json::parse(line));
  // At least the first chunk and the closing event; how many lie between depends on the package's
  // size.
  ASSERT_GE(events.size(), 2u) << run.err;
  EXPECT_EQ(events.front()["payload"]["phase"], "downloading");
  EXPECT_EQ(events.front()["payload"]["percent"], nullptr);
  EXPECT_EQ(events.back()["event"], "update-download-progress");
  // The download had no announced length, yet this event has a total: the number of bytes received
  // stands in for it.
  EXPECT_EQ(
      json::to_compact(events.back()["payload"]),
      fmt::format(R"({{"phase":"installing","downloaded":{0},"total":{0},"percent":100}})", size));

  // Built in the form snapshot returns. Since that also lists folders, the comparison holds only
  // if the package names each of its folders as an entry.
  std::map<std::string, std::pair<unsigned, std::string>> expected;
  for (const auto& e : entries)
    expected[e.name] = {(e.kind == TarEntry::folder ? S_IFDIR : S_IFREG) | e.mode,
                        e.kind == TarEntry::folder ? "" : e.content};
  EXPECT_EQ(snapshot(feed.app_dir), expected);
  // Nothing is left beside the folder: no download, no staging folder, no old version.
  std::vector<std::string> beside;
  // Names starting with a dot are listed as well, so a forgotten staging folder would be seen.
  for (const auto& e : fs::directory_iterator(feed.apps))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Nimbrel"});
}

// The download is written beside the application folder; on a disk that
// fills up before it ends, the installation fails with the write's own
// error and leaves the folder and its parent as they were.
TEST(InstallUpdate, ADownloadThatFillsTheDiskFailsAndLeavesTheFolderAsItWas) {
  // Without the means to mount a small disk, the test first tries to rerun itself with mounts of
  // its own and is skipped only if that does not work.
  if (!testing::SmallDisk::available()) {
    if (testing::rerun_with_own_mounts())
      return;
    GTEST_SKIP() << "a tmpfs cannot be mounted here (no root, no user namespace)";
  }
  Feed feed;
  // Mounting over the folder hides what it holds, so the installed application is copied out first
  // and copied back once the disk is in place.
  const fs::path kept = feed.home.root() / "apps-kept";
  fs::copy(feed.apps, kept, fs::copy_options::recursive);
  testing::SmallDisk disk(feed.apps, "1M");
  ASSERT_TRUE(disk.mounted());
  fs::copy(kept, feed.apps, fs::copy_options::recursive);
  // Bytes that do not compress: the package stays larger than the room left.
  std::mt19937 random(52);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  auto entries = good_package_entries();
  entries.push_back({"resources/noise.bin", noise, 0644});
  feed.offer(entries);
  // Confirms that compression saved nothing; a smaller package might fit and the installation
  // would succeed.
  ASSERT_GT(feed.package_bytes.size(), noise.size());
  ASSERT_TRUE(disk.leave_free(16));
  // Taken after the disk has been filled, so whatever the filling left there belongs to the
  // expected state.
  const auto before = snapshot(feed.apps);

  auto run = feed.run("install_update");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answer = json::Json::parse(run.out);
  EXPECT_EQ(answer["success"], false);
  // Compared in full, so the system's own reason has to reach the user.
  EXPECT_EQ(answer["message"],
            "Failed to install update: cannot write the download: No space left on device");
  EXPECT_EQ(snapshot(feed.apps), before);
}

TEST(InstallUpdate, LogsEachStepAndReportsWholePercents) {
  Feed feed;
  feed.offer(good_package_entries());
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  sink->set_pattern("%l %n: %v");
  logging::add_sink(sink);
  // The command is called directly here instead of through run, which gives the test access to the
  // log, the events and the process control.
  testing::TestApp t;
  // Notes the path it is given instead of starting anything, so the test itself keeps running.
  struct Relaunches final : ProcessControl {
    void relaunch(const fs::path& executable) override { started.push_back(executable); }
    std::vector<fs::path> started;
  };
  auto process = std::make_shared<Relaunches>();
  // The test keeps its own reference as well, in order to read the recorded paths after the call.
  t.app.process = process;
  t.app.updater.endpoint = feed.server.base_url() + kFeedPath;
  t.app.updater.public_key = feed.key.public_key_base64;
  t.app.updater.app_dir = feed.app_dir;
  t.app.updater.allow_loopback_http = true;
  // No value means success; a failure would have come back as a result with a message.
  EXPECT_FALSE(install_update(t.app).has_value());
  logging::remove_sink(sink);
  EXPECT_EQ(process->started, std::vector<fs::path>{feed.app_dir / "nimbrel"});

  // The root target's lines, in order; the progress lines rise to 100.
  std::vector<std::string> logged;
  std::vector<int> percents;
  for (auto line : sink->last_formatted()) {
    line = line.substr(0, line.find_last_not_of("\r\n") + 1);
    // Warnings and lines from other loggers, such as "nimbrel::updater", are left out.
    if (!line.starts_with("info nimbrel: ") && !line.starts_with("error nimbrel: "))
      continue;
    if (line.starts_with("info nimbrel: Update download progress: ")) {
      // 40 is the length of the prefix tested above, and stoi stops at the percent sign, so "57%"
      // gives 57.
      percents.push_back(std::stoi(line.substr(40)));
      continue;
    }
    logged.push_back(line);
  }
  // The progress lines are taken out beforehand because their number depends on how the data
  // arrives; these four must match exactly and in order.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "info nimbrel: Installing update...",
                        "info nimbrel: Downloading and installing update: version 1.0.1",
                        "info nimbrel: Update download completed",
                        "info nimbrel: Update installed successfully, restarting...",
                    }));
  ASSERT_FALSE(percents.empty());
  // Equal neighbours are allowed, since each chunk that arrives at 100 percent is reported again.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);

  auto events = t.events->snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["phase"], "installing");
  // Leaves out the closing event. The package is delivered whole here, with its length, so the
  // others carry the announced size as their total.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "update-download-progress");
    EXPECT_EQ(events[i].payload["total"], feed.package_bytes.size());
  }
}

TEST(InstallUpdate, ASecondInstallationIsRefusedWhileOneRuns) {
  Feed feed;
  feed.offer(good_package_entries());
  fs::create_directories(feed.home.data_dir());
  // Stands in for a running installation by holding its lock file. Such a lock belongs to this one
  // opening of the file, so another opening of it is refused the lock.
  const int fd = ::open((feed.home.data_dir() / "update.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // Also catches a failed open, because locking the descriptor -1 fails.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto before = snapshot(feed.apps);
  // Has to run while the descriptor is open, as closing it gives up the lock.
  auto run = feed.run("install_update");
  ::close(fd);
  EXPECT_EQ(
      testing::last_line(run.out),
      R"({"success":false,"message":"Failed to install update: another update is being installed"})");
  // The refused installation must not have put anything beside the application folder either.
  EXPECT_EQ(snapshot(feed.apps), before);
}

}  // namespace
}  // namespace nimbrel::updater
