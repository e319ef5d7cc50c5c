/*
 * Checks how AppShim requests are judged, stored and routed: the mode a request ends up with, the
 * reasons for turning it down, its JSON and file forms, and whether a file reaches the guest by
 * its share path or as a copy. The plain tests pass the VM name, clock and target list as
 * arguments and need no disk. The ShareTest cases work on a real directory tree, because routing,
 * link handling and copying depend on what the file system holds. That tree is rebuilt before each
 * of these cases and removed after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vmm/integration/AppShim.h"
#include "vmm/sharedfs/SharePathMap.h"

namespace davoz {
namespace {

using Req = AppShim::Request;
using C = AppShim::RequestCheck;
using Mode = AppShim::Mode;

C reject(const char* reason) { return {C::Reject{reason}}; }
const C accept{C::Accept{}};

// The VM name and the creation time of 1000.0 are fixed here, so in the table below a now of 1300
// means an age of 300 seconds.
Req req(std::string target, std::optional<std::vector<std::string>> files = std::nullopt,
        std::optional<Mode> mode = std::nullopt, std::optional<std::vector<std::string>> urls = std::nullopt) {
  return Req{"Win", std::move(target), std::move(files), mode, 1000.0, std::move(urls)};
}

// An explicit mode wins. Without one, a non-empty file list gives open, and an empty list counts
// the same as an absent one and gives launch.
TEST(AppShimRequest, EffectiveMode) {
  EXPECT_EQ(req("", std::vector<std::string>{"/a"}).effectiveMode(), Mode::open);
  EXPECT_EQ(req("").effectiveMode(), Mode::launch);
  EXPECT_EQ(req("", std::vector<std::string>{}).effectiveMode(), Mode::launch);
  EXPECT_EQ(req("", std::vector<std::string>{"/a"}, Mode::send).effectiveMode(), Mode::send);
}

// The VM name is compared first and with its case: the request for "win" is far too old as well,
// yet it must come back as OtherVM and not as a rejection.
TEST(AppShimRequest, Check) {
  const std::string app = "shell:appsfolder\\demo!app";
  // Lists at the limit and one past it: 32 files and 8 links are accepted, 33 and 9 are turned
  // down.
  std::vector<std::string> files32(32, "/f"), files33(33, "/f");
  std::vector<std::string> urls8(8, "zoommtg:x"), urls9(9, "zoommtg:x");
  struct Case {
    const char* what;
    Req request;
    double now;
    C expected;
  };
  // Age is now minus 1000, so 1300 passes, 1300.5 does not, and 10 lies before the creation time
  // and passes. A link of "a:" plus 8190 characters is 8192 bytes long, the longest accepted. The
  // NUL case gives its length, 4, because a plain literal would end at the NUL and look like "/a".
  // The last two rows differ in reason: the apps-folder prefix is recognised in another case, but
  // the comparison with the list is exact.
  const std::vector<Case> cases = {
      {"other VM first, however old", Req{"win", app, {}, {}, 0.0, {}}, 1e9, {C::OtherVM{}}},
      {"300 s old", req(app), 1300, accept},
      {"300.5 s old", req(app), 1300.5, reject("eski istek")},
      {"future passes", req(app), 10, accept},
      {"32 files", req("", files32), 1000, accept},
      {"33 files", req("", files33), 1000, reject("geçersiz dosya")},
      {"relative file", req("", std::vector<std::string>{"docs/a.txt"}), 1000, reject("geçersiz dosya")},
      {"NUL in file", req("", std::vector<std::string>{std::string("/a\0b", 4)}), 1000, reject("geçersiz dosya")},
      {"url without urls", req("", {}, Mode::url), 1000, reject("bağlantı yok")},
      {"8 urls", req("", {}, Mode::url, urls8), 1000, accept},
      {"9 urls", req("", {}, Mode::url, urls9), 1000, reject("geçersiz bağlantı isteği")},
      {"url with a file", req("", std::vector<std::string>{"/a"}, Mode::url, urls8), 1000,
       reject("geçersiz bağlantı isteği")},
      {"url with a target", req(app, {}, Mode::url, urls8), 1000, reject("geçersiz bağlantı isteği")},
      {"url without colon", req("", {}, Mode::url, std::vector<std::string>{"nocolon"}), 1000,
       reject("geçersiz bağlantı")},
      {"url with control", req("", {}, Mode::url, std::vector<std::string>{"a:b\x7F"}), 1000,
       reject("geçersiz bağlantı")},
      {"url of 8192", req("", {}, Mode::url, std::vector<std::string>{"a:" + std::string(8190, 'x')}), 1000, accept},
      {"url of 8193", req("", {}, Mode::url, std::vector<std::string>{"a:" + std::string(8191, 'x')}), 1000,
       reject("geçersiz bağlantı")},
      {"open without files", req(app, {}, Mode::open), 1000, reject("dosya yok")},
      {"send without files", req(app, std::vector<std::string>{}, Mode::send), 1000, reject("dosya yok")},
      {"launch without target", req("", {}, Mode::launch), 1000, reject("hedef yok")},
      {"derived launch without target", req(""), 1000, reject("hedef yok")},
      {"derived open without target", req("", std::vector<std::string>{"/a"}), 1000, accept},
      {"prefix in any case", req("SHELL:AppsFolder\\demo!app"), 1000, reject("listede olmayan hedef")},
      {"not an apps-folder target", req("C:\\Windows\\notepad.exe"), 1000, reject("bilinmeyen hedef")},
  };
  // The fourth argument stands in for a missing creation time. The requests in the table carry
  // their own, so the 0 plays no part.
  for (const auto& c : cases) EXPECT_EQ(AppShim::check(c.request, "Win", c.now, 0, {app}), c.expected) << c.what;
  EXPECT_EQ(AppShim::check(req("SHELL:AppsFolder\\Other"), "Win", 1000, 0, {}), accept) << "empty list: any target";
  // Without a creation time the fallback of 600 is used: 1000 minus 600 is 400 seconds, past the
  // limit of 300.
  Req undated = req(app);
  undated.created.reset();
  EXPECT_EQ(AppShim::check(undated, "Win", 1000, 600, {}), reject("eski istek")) << "aged by the fallback";
}

TEST(AppShimRequest, JSON) {
  Req r{"W", "shell:appsfolder\\x", std::vector<std::string>{"/a"}, Mode::send, 12.5, std::nullopt};
  auto j = r.toJSON();
  EXPECT_FALSE(j.contains("urls"));
  EXPECT_EQ(Req::fromJSON(j), r);
  // An unknown mode fails the whole decode. It must not fall back to the derived mode, which would
  // carry out something the sender did not ask for.
  auto bad = j;
  bad["mode"] = "print";
  EXPECT_FALSE(Req::fromJSON(bad));
  bad = j;
  bad.erase("target");
  EXPECT_FALSE(Req::fromJSON(bad));
  // Null is read like a missing key, and "created" is missing here altogether; both leave the
  // optional empty.
  auto nulls = nlohmann::json{{"vm", "W"}, {"target", ""}, {"files", nullptr}, {"mode", nullptr}, {"urls", nullptr}};
  // The parentheses around the braced value are needed: the preprocessor would take the commas
  // inside the braces as separators between macro arguments.
  EXPECT_EQ(Req::fromJSON(nulls), (Req{"W", "", {}, {}, {}, {}}));
}

// A, B and C serve as share folders, while host lies outside them and holds the files that have to
// be copied. The process id in the root's name keeps test processes running side by side apart.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("shimreq-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left, since old files would
    // change the names that copies get.
    std::filesystem::remove_all(root);
    for (auto d : {"A", "B/Documents", "B/Downloads", "C", "host"}) std::filesystem::create_directories(root / d);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::string p(const std::string& rel) const { return (root / rel).string(); }
  std::filesystem::path root;
};

TEST_F(ShareTest, RouteAndSendDirectory) {
  // A alone has the flag set to true, and B alone is limited to named folders. The send directory
  // checks below rely on both differences.
  std::vector<ShareSpec> shares = {ShareSpec("A", p("A"), true),
                                   ShareSpec("B", p("B"), false, std::vector<std::string>{"Documents", "Downloads"}),
                                   ShareSpec("C", p("C"), false)};
  std::ofstream(p("B/Documents/x.txt")) << "x";
  std::ofstream(p("host/y.txt")) << "y";
  // The share name becomes the folder under Z:, so B/Documents/x.txt turns into
  // Z:\B\Documents\x.txt.
  EXPECT_EQ(AppShim::route(p("B/Documents/x.txt"), Mode::open, shares, SharePathMap::realPath),
            (AppShim::FileRoute{AppShim::FileRoute::Guest{"Z:\\B\\Documents\\x.txt"}}));
  // In send mode the same file is copied although the guest could already open it through the
  // share.
  EXPECT_EQ(AppShim::route(p("B/Documents/x.txt"), Mode::send, shares, SharePathMap::realPath),
            (AppShim::FileRoute{AppShim::FileRoute::Copy{}}));
  EXPECT_EQ(AppShim::route(p("host/y.txt"), Mode::open, shares, SharePathMap::realPath),
            (AppShim::FileRoute{AppShim::FileRoute::Copy{}}));

  // The directory test is asked again on each call, so removing a folder between two calls changes
  // the answer.
  auto isDir = [](const std::string& path) { return std::filesystem::is_directory(path); };
  // The order of preference is Downloads, then Documents, then the root of a share without a
  // folder list. A on its own offers no place, so the result is empty.
  EXPECT_EQ(AppShim::sendDirectory(shares, isDir), p("B/Downloads"));
  std::filesystem::remove(root / "B/Downloads");
  EXPECT_EQ(AppShim::sendDirectory(shares, isDir), p("B/Documents"));
  EXPECT_EQ(AppShim::sendDirectory({shares[0], shares[2]}, isDir), p("C"));
  EXPECT_EQ(AppShim::sendDirectory({shares[0]}, isDir), std::nullopt);
}

TEST(AppShimRequest, UniqueName) {
  // The inner lambda captures the set by value because the parameter is gone once taken returns.
  auto taken = [](std::set<std::string> names) {
    return [names](const std::string& n) { return names.count(n) > 0; };
  };
  // Counting starts at 2, and that name is taken as well, so 3 is the first free one. The number
  // goes before the last extension only, which is why archive.tar.gz becomes "archive.tar 2.gz"
  // below.
  EXPECT_EQ(AppShim::uniqueName("report.pdf", taken({"report.pdf", "report 2.pdf"})), "report 3.pdf");
  EXPECT_EQ(AppShim::uniqueName("README", taken({"README"})), "README 2");
  EXPECT_EQ(AppShim::uniqueName("archive.tar.gz", taken({"archive.tar.gz"})), "archive.tar 2.gz");
  EXPECT_EQ(AppShim::uniqueName("free.txt", taken({})), "free.txt");
  // With each name reported as taken the search must still end. It then puts eight characters
  // where the number would go, so only the length and the start can be compared.
  auto last = AppShim::uniqueName("a.b", [](const std::string&) { return true; });
  EXPECT_EQ(last.size(), std::string("a 12345678.b").size());
  EXPECT_EQ(last.substr(0, 2), "a ");
}

TEST_F(ShareTest, CopyIntoShareNeverFollowsAPlantedLink) {
  std::ofstream(p("host/doc.txt")) << "payload";
  std::ofstream(p("host/victim")) << "keep";
  // The guest planted a link under the name the copy would take.
  std::filesystem::create_symlink(p("host/victim"), p("C/doc.txt"));
  // And a dangling one under the next name.
  std::filesystem::create_symlink(p("host/nothing"), p("C/doc 2.txt"));
  // Both links count as taken names, the dangling one too, although a test that follows links
  // would report that name as free. So doc.txt and "doc 2.txt" are passed over.
  std::string copy = AppShim::copyIntoShare(p("host/doc.txt"), p("C"));
  EXPECT_EQ(copy, p("C/doc 3.txt"));
  std::ifstream victim(p("host/victim"));
  std::string v((std::istreambuf_iterator<char>(victim)), {});
  EXPECT_EQ(v, "keep");
  // Opening the dangling link for writing would have created this file outside the share.
  EXPECT_FALSE(std::filesystem::exists(p("host/nothing")));
  std::ifstream in(copy);
  std::string c((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(c, "payload");
  // Both failures lie in the source: one path does not exist and the other is a directory.
  EXPECT_THROW(AppShim::copyIntoShare(p("host/missing"), p("C")), std::system_error);
  EXPECT_THROW(AppShim::copyIntoShare(p("host"), p("C")), std::system_error) << "a folder is not copied";
}

// The launch folder is not part of the fixture's tree, so the first write has to create it.
TEST_F(ShareTest, RequestFilesOfOneMillisecondDoNotReplaceEachOther) {
  const std::string folder = p("launch");
  Req a{"W", "", std::nullopt, Mode::url, 5.0, std::vector<std::string>{"zoommtg:1"}};
  Req b{"W", "shell:appsfolder\\x", std::vector<std::string>{"/f"}, Mode::open, 5.0, std::nullopt};
  // Both writes get the same time, cut to 1700000000123 milliseconds for the name. The requests'
  // own creation time of 5.0 does not enter it.
  auto pa = a.write(folder, 1700000000.1234);
  auto pb = b.write(folder, 1700000000.1234);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(std::filesystem::path(pa).filename().string(), std::to_string(::getpid()) + "-1700000000123.req");
  // Reading both back shows that the second write neither replaced nor altered the first file.
  EXPECT_EQ(Req::readFile(pa), a);
  EXPECT_EQ(Req::readFile(pb), b);
  // The link leads to a file that was just read successfully, so it is refused for being a link
  // and not for its content.
  std::filesystem::create_symlink(pa, folder + "/link.req");
  EXPECT_FALSE(Req::readFile(folder + "/link.req"));
  std::ofstream(folder + "/big.req") << std::string(AppShim::maxRequestBytes + 1, ' ');
  EXPECT_FALSE(Req::readFile(folder + "/big.req"));
}

}  // namespace
}  // namespace davoz
