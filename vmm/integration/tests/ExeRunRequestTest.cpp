/*
 * Follows a run request from the text of a path to the message for the guest. WindowsGuestPath
 * decides whether a path already belongs to Windows, ExeRunRequest carries it through JSON and a
 * file, and ExeRunPlanner maps a host path through the shares and builds the message or names a
 * failure. ShareFolderTest works on real files, because the mapping follows links before it
 * compares paths. Further tests pin down the limits of age, length and number range, and the texts
 * shown to the user.
 */
#include "vmm/integration/ExeRunRequest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace davoz {
namespace {

TEST(WindowsGuestPath, Normalized) {
  // Three forms pass: a drive with a separator after the colon, a server and share followed by a
  // separator, and a path that starts with a %NAME%. Blanks around the path go, wide ones
  // included, but a newline refuses it. For " c:/Games/a.exe" slashes are turned and the drive
  // letter raised, giving C:\Games\a.exe. A %NAME% may stand alone or be followed by a separator,
  // so %windir%notepad.exe fails. Names of server "?" or "." are refused, which keeps out Windows
  // device paths.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" c:/Games/a.exe\t", "C:\\Games\\a.exe"},
      {"D:\\x", "D:\\x"},
      {"\u00A0\u3000C:\\x\u00A0", "C:\\x"},
      {"\nC:\\x", std::nullopt},
      {"C:", std::nullopt},
      {"C:a.exe", std::nullopt},
      {"\\Windows\\a.exe", std::nullopt},
      {"\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\?\\share\\x", std::nullopt},
      {"\\\\.\\share\\x", std::nullopt},
      {"\\\\\\share\\x", std::nullopt},
      {"//server/share/x.exe", "\\\\server\\share\\x.exe"},
      {"%ProgramFiles(x86)%\\App\\a.exe", "%ProgramFiles(x86)%\\App\\a.exe"},
      {"%SystemRoot%", "%SystemRoot%"},
      {"%%\\a", std::nullopt},
      {"%Program Files%\\a", std::nullopt},
      {"%Progr\xC3\xA4m%\\a", std::nullopt},
      {"%windir%notepad.exe", std::nullopt},
      {"C:\\a\"b", std::nullopt},
      {std::string("C:\\a\0b", 6), std::nullopt},
      {"/Users/me/a.exe", std::nullopt},
      {"relative\\a.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WindowsGuestPath::normalized(in), out) << in;
  // Three characters plus 1021 make 1024, the longest path accepted.
  std::string ok = "C:\\" + std::string(1021, 'a');
  EXPECT_TRUE(WindowsGuestPath::normalized(ok));
  EXPECT_FALSE(WindowsGuestPath::normalized(ok + "a"));
}

TEST(WindowsGuestPath, FileName) {
  EXPECT_EQ(WindowsGuestPath::fileName("C:\\a\\b.exe"), "b.exe");
  EXPECT_EQ(WindowsGuestPath::fileName("C:\\a/b.exe"), "b.exe");
  // A path that ends in a separator has no last part, so the whole path is returned and not an
  // empty name.
  EXPECT_EQ(WindowsGuestPath::fileName("C:\\a\\"), "C:\\a\\");
  EXPECT_EQ(WindowsGuestPath::fileName("b.exe"), "b.exe");
  EXPECT_EQ(WindowsGuestPath::fileName(""), "");
}

ExeRunRequest request(std::string path, ExeElevation e = ExeElevation::automatic, double created = 1000) {
  return ExeRunRequest("Win", std::string("/vms/Win.vm"), std::move(path), "", e, false, created);
}

// The distance counts in both directions: a request from 301 seconds in the future is as expired
// as one that old. Exactly 300 is still good.
TEST(ExeRunRequest, ExpiresMoreThanFiveMinutesEitherWay) {
  auto r = request("/a.exe", ExeElevation::automatic, 10000);
  EXPECT_FALSE(r.isExpired(10300));
  EXPECT_TRUE(r.isExpired(10301));
  EXPECT_FALSE(r.isExpired(10000 - 299));
  EXPECT_TRUE(r.isExpired(10000 - 301));
}

TEST(ExeRunRequest, DisplayNameAndKindOfMacAndGuestPaths) {
  EXPECT_EQ(request("/Users/a/My Game.EXE").displayName(), "My Game.EXE");
  EXPECT_EQ(request("/Users/a/My Game.EXE").kind(), WindowsExecutable::Kind::exe);
  EXPECT_FALSE(request("/Users/a/My Game.EXE").isGuestPath());
  // Forward slashes after a drive letter are understood as a guest path, so name and kind come out
  // as they would with backslashes. The kind ignores case, as the .EXE above shows.
  EXPECT_EQ(request("c:/Tools/run.cmd").displayName(), "run.cmd");
  EXPECT_EQ(request("c:/Tools/run.cmd").kind(), WindowsExecutable::Kind::script);
  EXPECT_TRUE(request("//srv/share/x.msi").isGuestPath());
}

TEST(ExeRunRequest, DirectoryFromEnvironmentOrHome) {
  EXPECT_EQ(ExeRunRequest::directory(std::optional<std::string>("/tmp/req"), "/home/u"), "/tmp/req");
  // An empty variable counts as unset, and the slash at the end of the home directory is not
  // doubled.
  EXPECT_EQ(ExeRunRequest::directory(std::optional<std::string>(""), "/home/u/"),
            "/home/u/Library/Application Support/kelto/exe-run");
}

TEST(ExeRunRequest, JSONRoundTripAndStrictDecoding) {
  auto r = request("/a.exe", ExeElevation::always, 1700000000.5);
  r.bundlePath.reset();
  auto j = r.toJSON();
  EXPECT_FALSE(j.contains("bundlePath"));
  EXPECT_EQ(j["elevation"], "always");
  EXPECT_EQ(ExeRunRequest::fromJSON(j), r);
  // The bundle path is left out of this list because it may be missing or null, as the null case
  // below shows; the others are required.
  for (const char* key : {"version", "vm", "macPath", "cmdline", "elevation", "game", "created"}) {
    auto m = j;
    m.erase(key);
    EXPECT_FALSE(ExeRunRequest::fromJSON(m)) << key;
  }
  auto bad = j;
  bad["elevation"] = "sometimes";
  EXPECT_FALSE(ExeRunRequest::fromJSON(bad));
  bad = j;
  bad["bundlePath"] = nullptr;
  EXPECT_EQ(ExeRunRequest::fromJSON(bad), r);
  // A version written as a fraction-free float decodes only while it fits a signed 64-bit value:
  // 2^63 is one past the largest.
  for (const char* text : {"9223372036854775808.0", "9.3e18", "-9.3e18", "1.5"}) {
    // The text is edited, not the JSON object, so that the number reaches the parser exactly as
    // written. The 11 is the length of "version":1 with its quotes.
    auto file = j.dump();
    file.replace(file.find("\"version\":1"), 11, std::string("\"version\":") + text);
    EXPECT_FALSE(ExeRunRequest::decode(file)) << text;
  }
  auto file = j.dump();
  // The lower end is itself a valid value: -2^63 is exact as a double and equals INT64_MIN, so the
  // range takes in its bottom but not 2^63.
  file.replace(file.find("\"version\":1"), 11, "\"version\":-9223372036854775808.0");
  ASSERT_TRUE(ExeRunRequest::decode(file));
  EXPECT_EQ(ExeRunRequest::decode(file)->version, INT64_MIN);
}

// Holds a share with one real program and one link that leads to a program outside it. The share's
// name, "Share", differs in case from its directory, "share", so a test can tell which of the two
// ends up in a guest path.
class ShareFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("exereq-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "share/Games");
    std::filesystem::create_directories(root / "outside");
    std::ofstream(root / "share/Games/game.exe") << "MZ";
    std::ofstream(root / "outside/secret.exe") << "MZ";
    std::filesystem::create_symlink(root / "outside/secret.exe", root / "share/Games/link.exe");
    shares = {ShareSpec("Share", (root / "share").string(), false)};
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  std::vector<ShareSpec> shares;
};

TEST_F(ShareFolderTest, MessageUsesTheSharePathOfTheResolvedFile) {
  auto r = request((root / "share/Games/game.exe").string(), ExeElevation::always);
  r.cmdline = "-fullscreen";
  r.game = true;
  auto result = ExeRunPlanner::message(r, 7, shares);
  ASSERT_TRUE(std::holds_alternative<GameRunMessage>(result));
  auto run = std::get<GameRunMessage::Run>(std::get<GameRunMessage>(result).value);
  EXPECT_EQ(run.seq, 7);
  // The path starts with the share's name and not with that of its host directory.
  EXPECT_EQ(run.file, "Z:\\Share\\Games\\game.exe");
  EXPECT_EQ(run.args, "-fullscreen");
  EXPECT_TRUE(run.elevate);
  EXPECT_TRUE(run.game);
}

TEST_F(ShareFolderTest, ALinkInsideAShareThatLeadsOutIsNotShared) {
  auto r = request((root / "share/Games/link.exe").string());
  EXPECT_EQ(std::get<ExeRunPlanner::Failure>(ExeRunPlanner::message(r, 1, shares)),
            ExeRunPlanner::Failure::notShared);
  // The text starts inside the share but climbs out with "..". Comparing prefixes without
  // resolving the path first would let it through.
  r = request((root / "share/Games/../../outside/secret.exe").string());
  EXPECT_EQ(std::get<ExeRunPlanner::Failure>(ExeRunPlanner::message(r, 1, shares)),
            ExeRunPlanner::Failure::notShared);
}

TEST_F(ShareFolderTest, GuestPathsNeedNoShareAndUnknownTypesFail) {
  auto r = request("c:/Tools/app.lnk", ExeElevation::always);
  // The empty share list shows that a guest path is passed on, in normalized form, without any
  // lookup.
  auto run = std::get<GameRunMessage::Run>(std::get<GameRunMessage>(ExeRunPlanner::message(r, 2, {})).value);
  EXPECT_EQ(run.file, "C:\\Tools\\app.lnk");
  EXPECT_FALSE(run.elevate) << "a shortcut never elevates";
  r = request("c:/Tools/go.bat", ExeElevation::always);
  run = std::get<GameRunMessage::Run>(std::get<GameRunMessage>(ExeRunPlanner::message(r, 2, {})).value);
  EXPECT_TRUE(run.elevate);
  // This file lies in no share either, yet the failure is about its type, so the type is checked
  // before the shares.
  EXPECT_EQ(std::get<ExeRunPlanner::Failure>(ExeRunPlanner::message(request("/a/readme.txt"), 1, shares)),
            ExeRunPlanner::Failure::unsupportedType);
  EXPECT_EQ(std::get<ExeRunPlanner::Failure>(ExeRunPlanner::message(request("C:a.exe"), 1, shares)),
            ExeRunPlanner::Failure::notShared)
      << "a refused guest path is taken as a host path";
}

TEST_F(ShareFolderTest, RequestFilesAreWrittenByRenameAndReadOnlyWhenOwnedAndNotLinked) {
  // Neither of the two levels exists yet; write has to create both.
  auto folder = (root / "exe-run/sub").string();
  auto r = request("/a.exe");
  std::string path = r.write(folder);
  EXPECT_EQ(std::filesystem::path(path).extension(), ".exereq");
  EXPECT_EQ(ExeRunRequest::readFile(path), r);
  EXPECT_EQ(ExeRunRequest::pendingFiles(folder), std::vector<std::string>{path});
  // The request is written under a temporary name and then renamed, so a reader never sees half a
  // file. Nothing with that ending may stay behind.
  for (auto& e : std::filesystem::directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".tmp");

  // A link to a request is not followed.
  std::filesystem::create_symlink(path, folder + "/planted.exereq");
  EXPECT_FALSE(ExeRunRequest::readFile(folder + "/planted.exereq"));
  // Nor a file of another user.
  if (::getuid() == 0) {
    // Changing a file's owner takes root, hence the condition. Root could still read the file, so
    // the refusal must come from comparing owners.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ExeRunRequest::readFile(path));
  }
  // Nor anything oversized.
  std::ofstream(folder + "/big.exereq") << std::string(ExeRunRequest::maxFileBytes + 1, ' ');
  EXPECT_FALSE(ExeRunRequest::readFile(folder + "/big.exereq"));
}

TEST(ExeRunPlanner, Describe) {
  using S = GameRunState;
  // The flag matters for the invalid state alone, where it picks the hint: check the path, or
  // check that the shared folder is connected. For exited, a code of 0 reads the same as no code,
  // while failed prints even a 0. A state without a text of its own shows its name and drops the
  // code.
  const std::vector<std::tuple<S, std::optional<int64_t>, bool, std::string>> cases = {
      {S::started, 5, false, "“a.exe” Windows'ta başlatıldı"},
      {S::exited, 0, false, "“a.exe” kapandı"},
      {S::exited, -2, false, "“a.exe” kapandı (çıkış kodu -2)"},
      {S::exited, std::nullopt, false, "“a.exe” kapandı"},
      {S::denied, std::nullopt, false, "“a.exe” için yönetici onayı verilmedi"},
      {S::failed, 0, false, "“a.exe” başlatılamadı (Windows hatası 0)"},
      {S::failed, std::nullopt, false, "“a.exe” başlatılamadı"},
      {S::invalid, std::nullopt, true, "“a.exe” Windows'ta bulunamadı (yol doğru mu?)"},
      {S::invalid, std::nullopt, false, "“a.exe” Windows'ta bulunamadı (paylaşılan klasör bağlı mı?)"},
      {S::other, 3, false, "“a.exe”: other"},
  };
  for (const auto& [state, code, local, text] : cases)
    EXPECT_EQ(ExeRunPlanner::describe(state, code, "a.exe", local), text);
}

}  // namespace
}  // namespace davoz
