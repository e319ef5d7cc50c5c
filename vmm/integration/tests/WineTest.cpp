// Checks against Debian's Wine: registry exports written by its reg and regedit, and the tools
// probe run by its cmd. One prefix serves the whole suite (making one takes seconds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/UTF8.h"
#include "platform/proc/Process.h"
#include "vmm/integration/ToolsProbe.h"
#include "vmm/integration/URLSchemeRegistry.h"

namespace davoz {
namespace {

namespace fs = std::filesystem;

std::string wineProgram() {
  for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Registry files are UTF-16LE with a byte-order mark; the guest agent sends the same text as
// UTF-8, which is what the parser reads.
std::string utf16FileAsUTF8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = uint8_t(bytes[i]) | uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t lo = uint8_t(bytes[i + 2]) | uint32_t(uint8_t(bytes[i + 3])) << 8;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    base::appendUTF8(out, u);
  }
  return out;
}

class WineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wine = wineProgram();
    if (wine.empty()) return;
    root = fs::temp_directory_path() / ("wine-integration-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    env = proc::currentEnvironment();
    env["WINEPREFIX"] = (root / "prefix").string();
    env["WINEDEBUG"] = "-all";
    // No Mono or Gecko installers during the prefix set-up.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    // One wine server for the whole suite instead of one per command.
    for (const char* p : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", "/usr/bin/wineserver"})
      if (::access(p, X_OK) == 0) {
        server = p;
        break;
      }
    ready = run({"wineboot", "-i"}).succeeded();
    if (!server.empty()) runServer({"-p30"});
    // Later commands without the overrides: with them every start takes seconds longer.
    env.erase("WINEDLLOVERRIDES");
  }
  static void TearDownTestSuite() {
    if (!server.empty()) runServer({"-k"});
    if (!root.empty()) fs::remove_all(root);
  }
  static void runServer(const std::vector<std::string>& args) {
    proc::Spec spec;
    spec.executable = server;
    spec.arguments = args;
    spec.environment = env;
    spec.output = proc::Stream::nullDevice();
    spec.error = proc::Stream::nullDevice();
    proc::runAndWait(spec);
  }

  // Output goes to a file, not a pipe: the wine server's helper processes inherit the streams
  // and outlive the command.
  static proc::Termination run(const std::vector<std::string>& args, std::string* output = nullptr) {
    const fs::path log = root / "output.txt";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::Spec spec;
    spec.executable = wine;
    spec.arguments = args;
    spec.environment = env;
    spec.output = proc::Stream::descriptor(fd);
    spec.error = proc::Stream::nullDevice();
    auto result = proc::runAndWait(spec);
    ::close(fd);
    if (output) {
      std::ifstream in(log, std::ios::binary);
      output->assign(std::istreambuf_iterator<char>(in), {});
    }
    return result.termination;
  }
  static void reg(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"reg"};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_TRUE(run(a).succeeded()) << args[0] << " " << args[1];
  }

  void SetUp() override {
    ASSERT_FALSE(wine.empty()) << "Wine is part of the set-up (deps/integration.txt)";
    ASSERT_TRUE(ready) << "wineboot failed";
  }

  static inline std::string wine;
  static inline std::string server;
  static inline fs::path root;
  static inline proc::Environment env;
  static inline bool ready = false;
};

TEST_F(WineTest, RegistryExportsOfRegisteredProtocols) {
  const std::string cu = "HKCU\\Software\\Classes\\";
  const std::string lm = "HKLM\\Software\\Classes\\";
  // Zoom-like: a quoted program and a quoted placeholder, in both hives with different commands.
  reg({"add", cu + "zoommtg", "/ve", "/d", "URL:Zoom Launcher", "/f"});
  reg({"add", cu + "zoommtg", "/v", "URL Protocol", "/d", "", "/f"});
  reg({"add", cu + "zoommtg\\shell\\open\\command", "/ve", "/d", "\"C:\\Program Files\\Zoom\\zoom.exe\" \"%1\"", "/f"});
  reg({"add", lm + "zoommtg", "/v", "URL Protocol", "/d", "", "/f"});
  reg({"add", lm + "zoommtg\\shell\\open\\command", "/ve", "/d", "C:\\Old\\zoom.exe %1", "/f"});
  // An expandable command (exported as continued hex(2) lines) and a marker given as a dword.
  reg({"add", cu + "Steam", "/v", "URL Protocol", "/t", "REG_DWORD", "/d", "1", "/f"});
  reg({"add", cu + "Steam\\Shell\\Open\\Command", "/ve", "/t", "REG_EXPAND_SZ", "/d",
       "%ProgramFiles%\\Steam\\steam.exe -- %1", "/f"});
  // A class without the marker.
  reg({"add", cu + "txtfile\\shell\\open\\command", "/ve", "/d", "notepad.exe %1", "/f"});

  const fs::path cuFile = root / "cu.reg", lmFile = root / "lm.reg", crFile = root / "cr.reg";
  auto winPath = [](const fs::path& p) { return "Z:" + p.string(); };
  for (const auto& [key, file] : std::vector<std::pair<std::string, fs::path>>{
           {"HKCU\\Software\\Classes", cuFile}, {"HKLM\\Software\\Classes\\zoommtg", lmFile}})
    ASSERT_TRUE(run({"reg", "export", key, winPath(file), "/y"}).succeeded()) << key;
  ASSERT_TRUE(run({"regedit", "/E", winPath(crFile), "HKEY_CURRENT_USER\\Software\\Classes\\Steam"}).succeeded());

  const std::string cuText = utf16FileAsUTF8(cuFile), lmText = utf16FileAsUTF8(lmFile);
  ASSERT_EQ(cuText.rfind("\xEF\xBB\xBFWindows Registry Editor", 0), 0u) << cuText.substr(0, 60);
  ASSERT_NE(cuText.find("hex(2):"), std::string::npos) << "the expandable command is written in hex";

  const URLSchemeHandler zoom("zoommtg", "\"C:\\Program Files\\Zoom\\zoom.exe\" \"%1\"", "URL:Zoom Launcher");
  const URLSchemeHandler steam("steam", "%ProgramFiles%\\Steam\\steam.exe -- %1");
  for (const auto& text : {lmText + cuText, cuText + lmText}) {
    auto handlers = URLSchemeRegistry::parseRegExport(text);
    ASSERT_EQ(handlers.size(), 2u) << text;
    for (const auto& h : handlers) {
      if (h.scheme == "zoommtg") EXPECT_EQ(h, zoom) << "the current user's command wins";
      else EXPECT_EQ(h, steam);
    }
  }
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(utf16FileAsUTF8(crFile)), std::vector<URLSchemeHandler>{steam});
}

TEST_F(WineTest, ToolsProbeRunByCmd) {
  const fs::path c = root / "prefix/drive_c";
  fs::create_directories(c / "Program Files/kelto/tools");
  std::ofstream(c / "Program Files/kelto/tools/tools-version.txt") << "1.4.2\r\n";
  std::ofstream(c / "Program Files/kelto/tools/tools-state.txt") << "error disk full\r\n";
  fs::create_directories(c / "windows/system32/DriverStore/FileRepository/keltovd.inf_arm64_5f1a");

  // A command line passed through Wine's argument vector gets its quotes escaped, so the line is
  // run from a batch file, where a for variable is written with two percent signs.
  std::string line = ToolsProbe::command();
  for (size_t p = 0; (p = line.find("%d", p)) != std::string::npos; p += 3) line.replace(p, 2, "%%d");
  std::ofstream(c / "probe.cmd") << "@echo off\r\n" << line << "\r\n";
  std::string out;
  // The batch ends with the status of its last command, which fails under Wine (below).
  run({"cmd", "/c", "C:\\probe.cmd"}, &out);
  auto probe = ToolsProbe::parse(out);
  EXPECT_EQ(probe.installed, "1.4.2") << out;
  EXPECT_EQ(probe.state, "error disk full");
  EXPECT_EQ(probe.phase(), ToolsProbe::Phase::error("disk full"));
  EXPECT_TRUE(probe.vdisplay);
  // Wine 8's cmd does not run a parenthesised block inside "for ... do @if", so the CD section
  // stays empty here; its parsing is covered with literal output in ToolsProbeTest.
  EXPECT_FALSE(probe.cdDrive);

  std::ofstream(c / "state.cmd") << "@echo off\r\n" << ToolsProbe::stateCommand() << "\r\n";
  ASSERT_TRUE(run({"cmd", "/c", "C:\\state.cmd"}, &out).succeeded()) << out;
  EXPECT_EQ(ToolsProbe::phaseOf(out), ToolsProbe::Phase::error("disk full"));
}

}  // namespace
}  // namespace davoz
