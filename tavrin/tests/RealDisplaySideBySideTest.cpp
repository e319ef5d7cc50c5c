// The control center and the command-line tool side by side, as a person uses them on a first
// start: the library folder does not exist yet when the window opens; then "dravo" imports a VM,
// starts it, pauses it, resumes it, stops it, starts it again, its runner is killed, and the VM is
// deleted. Every step shows in the window without a reload, as the state "dravo status" gives; a
// killed runner is called a crash in the footer and by "dravo status". A second VM over the same
// disk image (as an older library may hold) stays stopped while the first one runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/library/VMStore.h"
#include "platform/proc/Process.h"
#include "platform/testkit/RealDisplay.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace tavrin_side_by_side {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavtest::readFile;

constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";

// Lower-case ASCII letters and digits of a line: what survives any reading of its Turkish letters.
std::string letters(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A card's status line as "dravo status" names the state; empty for anything else.
std::string stateWord(const std::string& line) {
  const std::string l = letters(line);
  if (l.find("duraklat") != std::string::npos) return "paused";
  if (l.find("durduruluyor") != std::string::npos || l.find("kapan") != std::string::npos) return "";
  if (l.find("durdu") != std::string::npos) return "stopped";
  // "Çalışıyor (başka süreç)"
  if (l.find("yor") != std::string::npos && (l.find("baka") != std::string::npos || l.find("sre") != std::string::npos))
    return "running";
  return "";
}

class SideBySideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x_.start(&why)) << why;
    fs::create_directories(dir_ / "home");
    ::mkdir((dir_ / "run").c_str(), 0700);
    // Not there yet: the first start of a person who has never made a VM.
    lib_ = dir_ / "home/kelto-vms";
    disk_ = dir_ / "disks/shared.raw";
    fs::create_directories(dir_ / "disks");
    std::ofstream(disk_).close();
    fs::resize_file(disk_, 64 << 20);
    fs::copy_file(kVars, dir_ / "disks/deneme-vars.fd");
  }
  void TearDown() override {
    // The tool's supervisor leaves its session: what it runs ends here, whatever the test reached.
    for (const char* name : {"Deneme", "Yedek"})
      if (auto text = readFile(lib_ + "/.dravo/run/" + name + ".supervisor"); !text.empty())
        ::kill(std::atoi(text.c_str()), SIGKILL);
    if (pivla_ > 0) ::kill(pivla_, SIGKILL);
    if (app_.valid()) {
      app_.signal(SIGKILL);
      app_.wait();
    }
  }

  std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> env;
    for (const auto& entry : x_.environment({{"HOME", dir_ / "home"},
                                             {"TMPDIR", dir_.path()},
                                             {"XDG_RUNTIME_DIR", dir_ / "run"},
                                             {"KELTO_STORE_ROOT", lib_},
                                             {"KELTO_NO_AUTOSTART", "1"},
                                             {"KELTO_PIVLA", PIVLA_EXE},
                                             {"KELTO_FIRMWARE", kCode}})) {
      const size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }

  void startApp() {
    proc::Spec spec;
    spec.executable = TAVRIN_EXE;
    proc::Environment env;
    for (const auto& [k, v] : environment()) env[k] = v;
    spec.environment = env;
    const int fd = ::open(appOut().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    spec.output = proc::Stream::descriptor(fd);
    spec.error = proc::Stream::descriptor(fd);
    app_ = proc::Child::spawn(spec);
    ::close(fd);
  }
  std::string appOut() { return dir_ / "app.out"; }

  proc::RunResult dravo(std::vector<std::string> args) {
    proc::Spec spec;
    spec.executable = DRAVO_EXE;
    args.insert(args.begin(), {"--root", lib_});
    spec.arguments = std::move(args);
    proc::Environment env;
    for (const auto& [k, v] : environment()) env[k] = v;
    spec.environment = env;
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::pipe();
    return proc::runAndWait(spec);
  }
  // The state "dravo status" gives ("stopped", "running", "paused", "starting").
  std::string dravoState(const std::string& name, std::string* whole = nullptr) {
    auto r = dravo({"status", name, "--json"});
    if (whole) *whole = r.output + r.error;
    std::smatch m;
    static const std::regex state("\"state\": *\"([a-z]+)\"");
    return std::regex_search(r.output, m, state) ? m[1].str() : "";
  }
  int32_t dravoPid(const std::string& name) {
    auto r = dravo({"status", name, "--json"});
    std::smatch m;
    static const std::regex pid("\"pid\": *([0-9]+)");
    return std::regex_search(r.output, m, pid) ? std::stoi(m[1].str()) : 0;
  }

  // What the window shows, read from the screen: each card's state by the VM's name, and the
  // footer's text. The window is brought to the front first (the new-VM assistant opens over an
  // empty library).
  struct Seen {
    std::map<std::string, std::string> states;  // name -> state word, or "" when unreadable
    std::string text;                           // the whole reading
    Clock::time_point at;                       // when the screen was taken
  };
  Seen look() {
    Seen seen;
    auto ids = x_.xdotool({"search", "--onlyvisible", "--name", "^Kontrol Merkezi$"});
    if (ids.empty()) return seen;
    const std::string id = ids.substr(0, ids.find('\n'));
    x_.xdotool({"windowactivate", id});
    auto area = x_.waitForWindow("^Kontrol Merkezi$", 5s);
    seen.at = Clock::now();
    auto shot = x_.screenshot();
    if (!shot || !area) return seen;
    seen.text = x_.readText(*shot, *area, dir_ / "window.png");
    shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-side-by-side.png", *area);
    // A card reads name, guest line, state line: the first state line after a name is its state.
    std::istringstream lines(seen.text);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
      const std::string l = letters(line);
      if (l == "deneme" || l == "yedek") {
        current = line == "Deneme" || l == "deneme" ? "Deneme" : "Yedek";
        seen.states[current] = "";
        continue;
      }
      if (!current.empty() && seen.states[current].empty()) seen.states[current] = stateWord(line);
    }
    return seen;
  }

  // The footer's line alone: its small grey letters read reliably only apart from the cards, whose
  // larger text makes one reading of the whole window lose that line now and then.
  std::string footerText() {
    auto area = x_.waitForWindow("^Kontrol Merkezi$", 5s);
    auto shot = x_.screenshot();
    if (!shot || !area) return {};
    constexpr int kFooterHeight = 32;
    const testkit::ScreenRect footer{area->x, area->y + area->height - kFooterHeight, area->width, kFooterHeight};
    return x_.readText(*shot, footer, dir_ / "footer.png");
  }

  // Waits until the window shows `want` (a state word, or "gone") for `name`; the moment the
  // screen first showed it, counted from `since`.
  std::optional<std::chrono::milliseconds> waitForCard(const std::string& name, const std::string& want,
                                                      Clock::time_point since, std::chrono::seconds limit = 90s) {
    const auto until = Clock::now() + limit;
    trace_.clear();
    while (Clock::now() < until) {
      Seen seen = look();
      last_ = seen;
      trace_ += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(seen.at - since).count()) +
                "ms:" + (seen.states.count(name) ? seen.states[name] : std::string("-"));
      // Gone: the other card is read, this one is not.
      const bool gone = !seen.states.count(name) && seen.states.size() == 1;
      if ((want == "gone" && gone) || (seen.states.count(name) && seen.states[name] == want))
        return std::chrono::duration_cast<std::chrono::milliseconds>(seen.at - since);
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  testkit::RealDisplay x_;
  tavtest::TempDir dir_;
  std::string lib_, disk_;
  proc::Child app_;
  int32_t pivla_ = 0;
  Seen last_;
  std::string trace_;  // what each reading of the last wait showed
};

TEST_F(SideBySideTest, WhatTheToolDoesShowsInTheControlCenterAsTheToolReportsIt) {
  ASSERT_TRUE(fs::exists(kCode)) << "qemu-efi-aarch64 is part of the set-up";
  ASSERT_FALSE(fs::exists(lib_));
  startApp();
  ASSERT_TRUE(x_.waitForWindow("^Kontrol Merkezi$", 180s)) << readFile(appOut());
  // The empty library's text is on the screen: the window is up and drawn.
  ASSERT_TRUE(testkit::waitUntil([&] { return letters(look().text).find("henz") != std::string::npos; }, 120s))
      << last_.text << readFile(appOut());

  // Latencies, reported with the test's result: each step's change is also checked to be what
  // "dravo status" says.
  auto report = [&](const std::string& step, std::optional<std::chrono::milliseconds> seen) {
    ASSERT_TRUE(seen) << step << ": not seen; the window reads:\n" << last_.text << "\n" << readFile(appOut());
    RecordProperty(step + "_ms", std::to_string(seen->count()));
    std::cout << step << ": seen after " << seen->count() << " ms (" << trace_ << ")\n";
  };

  // Import: the library folder is made by the tool, after the window opened.
  auto imported = dravo({"import", "Deneme", disk_, dir_ / "disks/deneme-vars.fd", "--cpus", "1", "--memory", "512"});
  ASSERT_TRUE(imported.termination.succeeded()) << imported.output << imported.error;
  auto t = Clock::now();
  report("import", waitForCard("Deneme", "stopped", t));
  EXPECT_EQ(dravoState("Deneme"), "stopped");

  // A second VM over the same disk is refused by the tool, with the reason.
  auto twin = dravo({"import", "Yedek", disk_, dir_ / "disks/deneme-vars.fd"});
  EXPECT_FALSE(twin.termination.succeeded());
  EXPECT_NE((twin.output + twin.error).find("Bu disk zaten 'Deneme' VM'si tarafından kullanılıyor."), std::string::npos)
      << twin.output << twin.error;
  // An older library may hold one all the same.
  kelto::VMStore store(lib_, nullptr, kelto::VMStore::systemTrash());
  fs::copy_file(kVars, dir_ / "disks/yedek-vars.fd");
  store.importExisting("Yedek", disk_, dir_ / "disks/yedek-vars.fd", 1, 512, {}, kelto::VMNetworkMode::none,
                       kelto::VMGuestOS::linux);
  // The guest has no power-button handler: a stop ends its runner at once.
  for (const auto& b : store.list()) {
    auto config = b.config;
    config.extraEnv["HV_SHUTDOWN_TIMEOUT"] = "0";
    config.extraEnv["KELTO_VM_DOCK_APP"] = "0";
    store.save(b, config);
  }
  t = Clock::now();
  report("second VM", waitForCard("Yedek", "stopped", t));

  // Start.
  auto started = dravo({"start", "Deneme", "--headless"});
  ASSERT_TRUE(started.termination.succeeded()) << started.output << started.error;
  t = Clock::now();
  ASSERT_TRUE(testkit::waitUntil([&] { return dravoState("Deneme") == "running"; }, 60s));
  pivla_ = dravoPid("Deneme");
  report("start", waitForCard("Deneme", "running", t));
  // The VM over the same disk is not the one that runs.
  EXPECT_EQ(last_.states["Yedek"], "stopped") << last_.text;
  EXPECT_EQ(dravoState("Yedek"), "stopped");

  // Pause and resume through the runner's pipe.
  auto paused = dravo({"pause", "Deneme"});
  ASSERT_TRUE(paused.termination.succeeded()) << paused.output << paused.error;
  t = Clock::now();
  report("pause", waitForCard("Deneme", "paused", t));
  EXPECT_EQ(dravoState("Deneme"), "paused");
  auto resumed = dravo({"resume", "Deneme"});
  ASSERT_TRUE(resumed.termination.succeeded()) << resumed.output << resumed.error;
  t = Clock::now();
  report("resume", waitForCard("Deneme", "running", t));
  EXPECT_EQ(dravoState("Deneme"), "running");

  // Stop.
  auto stopped = dravo({"stop", "Deneme"});
  ASSERT_TRUE(stopped.termination.succeeded()) << stopped.output << stopped.error;
  t = Clock::now();
  report("stop", waitForCard("Deneme", "stopped", t));
  EXPECT_EQ(dravoState("Deneme"), "stopped");
  EXPECT_EQ(letters(last_.text).find("beklenmedik"), std::string::npos) << last_.text;

  // A runner killed from outside: a crash, in the window's footer and in "dravo status".
  started = dravo({"start", "Deneme", "--headless"});
  ASSERT_TRUE(started.termination.succeeded()) << started.output << started.error;
  ASSERT_TRUE(testkit::waitUntil([&] { return dravoState("Deneme") == "running"; }, 60s));
  pivla_ = dravoPid("Deneme");
  ASSERT_GT(pivla_, 0);
  ASSERT_TRUE(waitForCard("Deneme", "running", Clock::now()));
  ASSERT_EQ(::kill(pivla_, SIGKILL), 0);
  t = Clock::now();
  std::string status;
  ASSERT_TRUE(testkit::waitUntil([&] { return dravoState("Deneme", &status) == "stopped"; }, 60s)) << status;
  report("kill -9", waitForCard("Deneme", "stopped", t));
  // "… beklenmedik şekilde sonlandı (kod -9). Ayrıntı: …", in the footer's small letters.
  std::string footer;
  EXPECT_TRUE(testkit::waitUntil(
      [&] {
        footer = footerText();
        const std::string l = letters(footer);
        return l.find("beklen") != std::string::npos || l.find("kod9") != std::string::npos;
      },
      30s))
      << footer;
  auto detail = dravo({"status", "Deneme"});
  EXPECT_NE(detail.output.find("beklenmedik şekilde sonlandı (kod -9)"), std::string::npos) << detail.output;

  // Delete: the card goes.
  auto deleted = dravo({"delete", "Deneme", "--force"});
  ASSERT_TRUE(deleted.termination.succeeded()) << deleted.output << deleted.error;
  t = Clock::now();
  report("delete", waitForCard("Deneme", "gone", t));
  EXPECT_EQ(last_.states["Yedek"], "stopped") << last_.text;
}

}  // namespace tavrin_side_by_side
