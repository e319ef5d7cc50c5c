// Program-run requests: Windows-path detection, the target path, the request folder and files
// written whole and private.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/cli/CLIGuiRun.h"
#include "base/PathRules.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using namespace CLIGuiRun;

TEST(CLIGuiRunTest, WindowsPaths) {
  for (const char* yes : {"C:\\Windows\\notepad.exe", "c:setup.exe", "%SystemRoot%\\system32\\calc.exe",
                          "\\\\server\\share\\app.exe", "tools\\app.exe", "z:"})
    EXPECT_TRUE(looksLikeWindowsPath(yes)) << yes;
  for (const char* no : {"/Users/me/app.exe", "~/app.exe", "app.exe", "", "C", "ş:x", "1:x"})
    EXPECT_FALSE(looksLikeWindowsPath(no)) << no;
}

TEST(CLIGuiRunTest, Targets) {
  EXPECT_EQ(target("  \tC:\\Program Files\\%X%\\A.exe \t", "/w"), "C:\\Program Files\\%X%\\A.exe");
  EXPECT_EQ(target("Downloads/../Desktop/app.exe", "/nonexistent/me"), "/nonexistent/me/Desktop/app.exe");
  EXPECT_EQ(target("~/Desktop/app.exe", "/w"), base::paths::append(base::paths::homeFolder(), "Desktop/app.exe"));
  EXPECT_EQ(target("/tmp/x/", "/w"), "/tmp/x");
  EXPECT_EQ(target("a//./b", "/w"), "/w/a/b");
  // ".." of an existing link goes to the link target's parent.
  fs::path root = fs::path(::testing::TempDir()) / ("guirun-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real" / "inner");
  fs::create_directory_symlink(root / "real" / "inner", root / "link");
  EXPECT_EQ(target("link/../x.exe", root.string()), (fs::canonical(root) / "real" / "x.exe").string());
  fs::remove_all(root);
}

TEST(CLIGuiRunTest, Directory) {
  EXPECT_EQ(directory({{"HV_EXE_REQUEST_DIR", "/q"}}, "/h"), "/q");
  EXPECT_EQ(directory({{"HV_EXE_REQUEST_DIR", ""}}, "/h"), "/h/Library/Application Support/kelto/exe-run");
  EXPECT_EQ(directory({}, "/h"), "/h/Library/Application Support/kelto/exe-run");
  EXPECT_EQ(directory({{"HV_EXE_REQUEST_DIR", "rel"}}, "/h"), (fs::current_path() / "rel").string());
}

TEST(CLIGuiRunTest, Submit) {
  fs::path root = fs::path(::testing::TempDir()) / ("guisubmit-" + std::to_string(getpid()));
  fs::remove_all(root);
  std::string dir = (root / "a" / "exe-run").string();
  Request r("Win 11", "C:\\x.exe", "/s", false, std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)));
  EXPECT_EQ(r.elevation, "auto");
  EXPECT_EQ(r.created, 1.5);
  EXPECT_EQ(Request("v", "p", "", true, {}).elevation, "always");
  std::string first = submit(r, dir), second = submit(r, dir);
  EXPECT_NE(first, second);
  std::regex name(R"(dravo-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.exereq)");
  EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(), name)) << first;
  struct stat st{};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(first);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto back = Request::decode(bytes.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(back->bundlePath);
  EXPECT_FALSE(back->game);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".exereq";
  EXPECT_EQ(files, 2u);
  EXPECT_FALSE(Request::decode(R"({"version":1,"vm":"v","macPath":"p","cmdline":"","elevation":"auto","game":false})"));
  EXPECT_FALSE(Request::decode(R"({"version":"1","vm":"v","macPath":"p","cmdline":"","elevation":"auto","game":false,"created":1})"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelto
