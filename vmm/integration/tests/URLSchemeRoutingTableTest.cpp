/*
 * Checks how a table of URL schemes decides which VM opens a link, how it follows the handler
 * lists that VMs report, and how it is kept in a shared file. The in-memory tests change routes
 * through merge() and setEnabled() and read them back through route() and the bundle builders. The
 * file tests go through update(), which loads the table, runs an edit and saves the result under a
 * lock on a neighbouring .lock file. Rejection texts are compared word for word.
 */
#include "vmm/integration/URLSchemeRoutingTable.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace davoz {
namespace {

using H = URLSchemeHandler;
using R = URLRouteResult;
auto noMac = [](const std::string&) { return false; };

URLSchemeRoute route(const std::string& scheme, const std::string& vm, bool enabled,
                     std::string command = "app.exe %1") {
  return URLSchemeRoute(scheme, vm, std::move(command), std::nullopt, enabled);
}

TEST(URLSchemeRoute, Title) {
  // A display name wins unless it is blank; then the program's last path component serves, and
  // after that the lower-cased scheme. Blankness is judged before the URL: prefix is stripped, so
  // "url:" yields an empty title instead of falling back to "x". Trimming covers Unicode spaces
  // such as U+00A0 too.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {"URL: Zoom Meeting ", "x", "Zoom Meeting"},
      {"url:", "x", ""},
      {"  ", R"("C:\Zoom\bin\Zoom.exe" "%1")", "Zoom.exe"},
      {std::nullopt, "C:/a/b/", "b"},
      {std::nullopt, "", "zoommtg"},
      {std::nullopt, R"("\\" x)", "zoommtg"},
      {"Steam", "x", "Steam"},
      {"\u00A0URL:\u2009Steam\u00A0", "x", "Steam"},
      {"\u3000", "x.exe", "x.exe"},
  };
  for (const auto& [name, command, title] : cases) {
    URLSchemeRoute r("ZoomMtg", "W", command, name, true);
    EXPECT_EQ(r.title(), title) << command;
  }
}

TEST(URLSchemeRoutingTable, RouteChecksInOrder) {
  // The constructor takes routes as given, so A and B can both have zoommtg enabled; the Launch
  // case below shows that the first one gets the link.
  URLSchemeRoutingTable t({route("zoommtg", "A", true, R"("C:\Zoom\zoom.exe" "%1")"),
                           route("zoommtg", "B", true), route("steam", "A", false),
                           route("empty", "A", true, "   "), route("opt", "A", true, "app.exe -x"),
                           // A guest's command of many placeholders: each takes the whole URL.
                           route("many", "A", true, "app.exe " + [] {
                             std::string s;
                             for (int i = 0; i < 20000; ++i) s += "%1";
                             return s;
                           }())});
  // Inputs that break two rules pin the order: 8193 letters without a colon count as too long, not
  // as lacking a scheme, and a newline inside the scheme is a bad scheme, not a control character.
  // For many, 20000 placeholders times 100 bytes would give 2,000,000 bytes, so the expansion is
  // refused.
  const std::vector<std::pair<std::string, R>> cases = {
      {std::string(8193, 'a'), {R::Rejected{"Bağlantı çok uzun."}}},
      {"nocolon", {R::Rejected{"Bağlantıda şema yok."}}},
      {":x", {R::Rejected{"Geçersiz şema: "}}},
      {"MAILTO:a@b", {R::Rejected{"Bu şema misafire yönlendirilmez: mailto"}}},
      {"zoommtg:a\tb", {R::Rejected{"Bağlantıda denetim karakteri var."}}},
      {"zo\nom:x", {R::Rejected{"Geçersiz şema: zo\nom"}}},
      {"steam:x", {R::NoRoute{}}},
      {"unknown:x", {R::NoRoute{}}},
      {"empty:x", {R::Rejected{"empty için misafir komutu boş."}}},
      {"many:" + std::string(100, 'u'), {R::Rejected{"many için misafir komutu çok uzun."}}},
      {"zoommtg:join?\"x\"", {R::Launch{{"A", R"(C:\Zoom\zoom.exe)", {"zoommtg:join?%22x%22"}}}}},
      {"opt:y", {R::Launch{{"A", "app.exe", {"-x", "opt:y"}}}}},
  };
  for (const auto& [url, result] : cases) EXPECT_EQ(t.route(url), result) << url;
  // The prefix takes 8 bytes, so 8184 letters make exactly 8192, the longest link accepted.
  std::string exact = "zoommtg:" + std::string(8192 - 8, 'a');
  EXPECT_TRUE(std::holds_alternative<R::Launch>(t.route(exact).value));
  EXPECT_EQ(t.conflicts(), std::vector<std::string>{"zoommtg"});
  EXPECT_EQ(t.enabledSchemes(), (std::vector<std::string>{"empty", "many", "opt", "zoommtg"}));
}

TEST(URLSchemeRoutingTable, MergeRefreshesRemovesAndDecides) {
  URLSchemeRoutingTable t;
  // http is dropped, and of the two zoommtg entries the first wins. Routes are ordered by scheme,
  // so steam comes first although listed second; the later checks of routes[1] rely on that to
  // find A's zoommtg.
  t.merge({H("zoommtg", "z.exe %1", "URL:Zoom"), H("steam", "rundll32.exe x %1"), H("http", "x"),
           H("zoommtg", "second.exe")},
          "A", noMac);
  ASSERT_EQ(t.routes.size(), 2u);
  EXPECT_EQ(t.routes[0], URLSchemeRoute("steam", "A", "rundll32.exe x %1", std::nullopt, false));
  EXPECT_EQ(t.routes[1], URLSchemeRoute("zoommtg", "A", "z.exe %1", "URL:Zoom", true));

  auto again = t;
  again.merge({H("zoommtg", "z.exe %1", "URL:Zoom"), H("steam", "rundll32.exe x %1")}, "A", noMac);
  EXPECT_EQ(again, t) << "the same merge twice changes nothing";

  // The same scheme in B: added disabled. Switching it on disables A's, and A's next merge keeps it off.
  t.merge({H("zoommtg", "b.exe %1")}, "B", noMac);
  EXPECT_EQ(t.routes.back(), URLSchemeRoute("zoommtg", "B", "b.exe %1", std::nullopt, false));
  t.setEnabled(true, "ZOOMMTG", "B");
  // The last argument is userSet: the explicit switch marks B's route, while A's, turned off as a
  // consequence, stays unmarked.
  EXPECT_EQ(t.routes.back(), URLSchemeRoute("zoommtg", "B", "b.exe %1", std::nullopt, true, true));
  EXPECT_FALSE(t.routes[1].enabled);
  EXPECT_FALSE(t.routes[1].userSet);
  // The refresh replaces A's command and clears its display name, since this list gives none.
  t.merge({H("zoommtg", "z2.exe %1"), H("steam", "rundll32.exe x %1")}, "A", noMac);
  EXPECT_FALSE(t.routes[1].enabled);
  EXPECT_EQ(t.routes[1].command, "z2.exe %1");
  EXPECT_FALSE(t.routes[1].displayName);

  // A Mac handler keeps a new route off; a user-set route keeps its choice through merges.
  t.setEnabled(false, "zoommtg", "B");
  t.merge({H("zoommtg", "b.exe %1")}, "B", [](const std::string&) { return false; });
  EXPECT_FALSE(t.routes.back().enabled);
  t.merge({H("other", "o.exe")}, "B", [](const std::string& s) { return s == "other"; });
  // Three again: A's steam and zoommtg plus B's new other. A user's choice protects a route's
  // on/off state, not its existence once the VM stops reporting the scheme.
  EXPECT_EQ(t.routes.size(), 3u) << "B's user-set route left with the handler";
  for (const auto& r : t.routes) {
    if (r.scheme == "other") {
      EXPECT_FALSE(r.enabled);
    }
  }

  // An empty list removes every route of A and leaves B's.
  t.merge({}, "A", noMac);
  for (const auto& r : t.routes) EXPECT_EQ(r.vm, "B");
}

TEST(URLSchemeRoutingTable, SwitchingOnForAVMWithoutARouteCreatesNothing) {
  URLSchemeRoutingTable t({route("zoommtg", "A", true)});
  // A's route is switched off even though C has none to switch on, so the scheme ends up with no
  // enabled route.
  t.setEnabled(true, "zoommtg", "C");
  EXPECT_EQ(t.routes.size(), 1u);
  EXPECT_FALSE(t.routes[0].enabled);
}

TEST(URLSchemeRoutingTable, ShimURLTypesAndBundleDictionaries) {
  URLSchemeRoutingTable t({URLSchemeRoute("zoommtg", "W", "z.exe", "URL:Zoom", true), route("steam", "W", false),
                           route("x", "Other", true)});
  // Only W's enabled routes count: steam is off and x belongs to another VM.
  EXPECT_EQ(t.shimURLTypes("W"), (std::vector<URLShimType>{{"zoommtg", "Zoom"}}));
  const auto expected = nlohmann::json::parse(
      R"j([{"CFBundleURLName":"Zoom (W)","CFBundleURLSchemes":["zoommtg"],"CFBundleTypeRole":"Viewer"}])j");
  EXPECT_EQ(t.bundleURLTypes("W"), expected);
  // An empty list must give [] and not null, which is what a default nlohmann::json value holds.
  EXPECT_EQ(URLSchemeRoutingTable::bundleURLTypes({}, "W"), nlohmann::json::array());
}

// Gives each test an empty home, named after the process ID so that test processes running side by
// side do not collide. The folders are left for update() to create.
class TableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::temp_directory_path() / ("urltable-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    path = URLSchemeRoutingTable::sharedURL(home.string());
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::filesystem::path home;
  std::string path;
};

TEST_F(TableFileTest, UpdateWithoutChangeMakesOnlyTheFolderAndLock) {
  EXPECT_EQ(path, home.string() + "/Library/Application Support/kelto/url-schemes.json");
  auto t = URLSchemeRoutingTable::update(path, [](URLSchemeRoutingTable&) {});
  EXPECT_TRUE(t.routes.empty());
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A lock left held by a failed update would block every later writer of this user.
TEST_F(TableFileTest, AFailedUpdateReleasesTheLock) {
  // A flock() lock belongs to the open file description, so a fresh open() conflicts with a lock
  // still held elsewhere in the same process. LOCK_NB turns that into a failure instead of a hang.
  // Without O_CREAT, an update must have made the lock file first.
  auto probeLock = [&] {
    int fd = ::open((path + ".lock").c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  EXPECT_THROW(URLSchemeRoutingTable::update(path, [](URLSchemeRoutingTable&) { throw std::runtime_error("edit"); }),
               std::runtime_error);
  EXPECT_TRUE(probeLock()) << "after a throwing edit";

  // A save into a folder that cannot be written fails with the file system's error.
  std::filesystem::permissions(std::filesystem::path(path).parent_path(), std::filesystem::perms::owner_read |
                                                                              std::filesystem::perms::owner_exec);
  // Root may write whatever the mode bits say, so the failure is expected only where the folder
  // really is read-only.
  if (::access(std::filesystem::path(path).parent_path().c_str(), W_OK) != 0) {
    EXPECT_THROW(URLSchemeRoutingTable::update(path, [](URLSchemeRoutingTable& t) { t.merge({H("steam", "s.exe")}, "W", noMac); }),
                 std::exception);
    EXPECT_TRUE(probeLock()) << "after a failed save";
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // TearDown() needs write permission back to delete the folder's contents.
  std::filesystem::permissions(std::filesystem::path(path).parent_path(), std::filesystem::perms::owner_all);
}

TEST_F(TableFileTest, SavedFileIsSortedPrettyJSONWithoutNulls) {
  URLSchemeRoutingTable::update(path, [](URLSchemeRoutingTable& t) { t.merge({H("zoommtg", "z.exe %1")}, "W", noMac); });
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\n  \"routes\""), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_LT(text.find("\"command\""), text.find("\"enabled\""));
  EXPECT_EQ(URLSchemeRoutingTable::load(path).routes.size(), 1u);
}

TEST_F(TableFileTest, UnroutableRoutesAreDroppedOnLoadAndBadFilesFail) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream dies at the end of the statement, so the file is flushed and closed
  // before load() reads it. Of the four routes only zoommtg survives; its null userSet and unknown
  // key are tolerated.
  std::ofstream(path) << R"({"version":7,"routes":[
      {"scheme":"http","vm":"W","command":"x","enabled":true},
      {"scheme":"ms-settings","vm":"W","command":"x","enabled":true},
      {"scheme":"","vm":"W","command":"x","enabled":true},
      {"scheme":"zoommtg","vm":"W","command":"x","enabled":true,"userSet":null,"extra":1}]})";
  auto t = URLSchemeRoutingTable::load(path);
  EXPECT_EQ(t.version, 7);
  ASSERT_EQ(t.routes.size(), 1u);
  EXPECT_EQ(t.routes[0].scheme, "zoommtg");

  // A route without enabled fails the whole load instead of being dropped like an unroutable one.
  std::ofstream(path) << R"({"version":1,"routes":[{"scheme":"a","vm":"W","command":"x"}]})";
  EXPECT_THROW(URLSchemeRoutingTable::load(path), std::exception);
  std::ofstream(path) << "garbage";
  EXPECT_THROW(URLSchemeRoutingTable::load(path), std::exception);
  // update() starts afresh from an unreadable table and replaces it on the first change.
  auto u = URLSchemeRoutingTable::update(path, [](URLSchemeRoutingTable& tt) { tt.merge({H("steam", "s.exe")}, "W", noMac); });
  EXPECT_EQ(URLSchemeRoutingTable::load(path), u);
}

// Two processes each add 40 schemes of their own, one per locked update; without the lock,
// read-modify-write races would lose some.
TEST_F(TableFileTest, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 40;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = ::fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string vm = "vm" + std::to_string(w);
        URLSchemeRoutingTable::update(path, [&](URLSchemeRoutingTable& t) {
          std::vector<URLSchemeHandler> mine;
          // merge() removes the VM's routes that its list does not name, so every round must
          // repeat the writer's earlier schemes before adding the new one.
          for (const auto& r : t.routes)
            if (r.vm == vm) mine.emplace_back(r.scheme, r.command);
          // Names such as s0x39 and s1x39 keep the writers' schemes apart, so the final count must
          // be 80.
          mine.emplace_back("s" + std::to_string(w) + "x" + std::to_string(i), "a.exe %1");
          t.merge(mine, vm, noMac);
        });
      }
      // _exit() keeps the child from returning into the test runner or running the exit handlers
      // it inherited.
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(URLSchemeRoutingTable::load(path).routes.size(), 2u * kPerWriter);
}

}  // namespace
}  // namespace davoz
