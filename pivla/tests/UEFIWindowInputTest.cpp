// A Linux guest booted by the published firmware in the runner's window on a real X display,
// with the drivers of both keyboards and both tablets the window board offers (the virtio ones
// and the USB ones behind the xHCI controller), as an installer or a distribution loads them:
// keys written into the control pipe (as "dravo type" writes them) and keys xdotool types into
// the window each arrive once, and clicks reach one tablet.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/CommandOutput.h"
#include "base/testing/ScratchDir.h"
#include "pivla/tests/Firmware.h"
#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/RunnerConsole.h"
#include "platform/testkit/XvfbServer.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;

// Seconds: the firmware and the kernel on a busy 2-core machine, or the sanitizer build.
constexpr double kBoot = 600, kAnswer = 180;

// Every "got[...]" line the guest's reader printed: one per line typed on its terminal.
std::vector<std::string> linesRead(const std::string& console) {
  std::vector<std::string> out;
  for (size_t at = console.find("got["); at != std::string::npos; at = console.find("got[", at + 1)) {
    const size_t end = console.find("]\r\n", at);
    if (end == std::string::npos) break;
    out.push_back(console.substr(at + 4, end - at - 4));
  }
  return out;
}

// The interrupt counts of a "irq[<tag> kbd=<n> tab=<n> usb=<n>]" line: the virtio keyboard's,
// the virtio tablet's and the xHCI controller's (which serves the USB keyboard and tablet).
struct Interrupts {
  long kbd = -1, tab = -1, usb = -1;
};
std::optional<Interrupts> interrupts(const std::string& console, const std::string& tag) {
  const size_t at = console.rfind("irq[" + tag + " kbd=");
  if (at == std::string::npos) return std::nullopt;
  Interrupts n;
  if (std::sscanf(console.c_str() + at, ("irq[" + tag + " kbd=%ld tab=%ld usb=%ld]").c_str(), &n.kbd, &n.tab,
                  &n.usb) != 3)
    return std::nullopt;
  return n;
}

// The tap lines "dravo type" writes for `keys` (chords of Linux key codes), each key a press
// and a release.
std::string tapLines(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += "tap " + k + "\\nsleep 10\\n";
  return out;
}

TEST(UEFIWindowInputTest, AGuestDrivingBothKeyboardsAndTabletsGetsEachKeyAndClickOnce) {
  testkit::XvfbServer x;
  if (!x.start("deps/window.txt")) GTEST_SKIP() << "the X server cannot start here";
  base::testing::ScratchDir dir("uefi-window-input");
  const std::string guest = linuxguest::guestFolder();
  // A reader on the first virtual terminal prints each line it gets on the serial console; it
  // starts once both keyboards have their drivers.
  linuxguest::makeInitramfs(
      guest, dir / "initrd",
      "for m in $(cat /lib/modules/usb-order); do insmod /lib/modules/$m; done\n"
      "insmod /lib/modules/virtio_input.ko\n"
      "setsid sh -c 'exec </dev/tty1; : >/tmp/tty1-open; while read -r l; do echo \"got[$l]\"; done "
      ">/dev/ttyAMA0 2>&1' &\n"
      "i=0; while [ $i -lt 600 ] && ! { [ -e /tmp/tty1-open ] && ls /sys/bus/hid/drivers/hid-generic/*:* "
      "/sys/bus/virtio/drivers/virtio_input/virtio* >/dev/null 2>&1; }; do sleep 0.1; i=$((i+1)); done\n"
      "sleep 1\n"
      "echo tty1-reading\n");
  fs::copy_file(testing::kVars, dir / "vars.fd");
  int status = 0;
  const std::string made = linuxguest::makeBootDisk(dir / "disk.img", "128M", guest, dir / "initrd",
                                                    "console=ttyAMA0 panic=-1 quiet", &status);
  ASSERT_EQ(status, 0) << made;
  const std::string fifo = dir / "control";
  testing::RunnerConsole runner(
      {PIVLA_EXE, "uefi", testing::kCode, dir / "vars.fd"},
      {{"DISPLAY", x.display}, {"QT_QPA_PLATFORM", "xcb"}, {"XAUTHORITY", "/dev/null"}, {"HV_WINDOW", "1"},
       {"HV_NET", "none"}, {"HV_MEM", "1024"}, {"HV_VARS", dir / "vars.fd"}, {"HV_DISK", dir / "disk.img"},
       {"HV_CONTROL", fifo}, {"HV_NAME", "Klavye Testi"}, {"HV_SHUTDOWN_TIMEOUT", "2"}, {"HV_STARTING_HUD", "0"},
       {"HV_ISO", std::nullopt}, {"HV_USB", std::nullopt}, {"HV_DISPLAY", std::nullopt},
       {"HV_FRAME_PRESENTER", std::nullopt}, {"HV_RESUME", std::nullopt}, {"HV_AGENT", std::nullopt}},
      dir / "stderr.txt");
  ASSERT_TRUE(runner.waitFor("tty1-reading", kBoot)) << runner.output() << testing::readText(dir / "stderr.txt");
  ASSERT_TRUE(runner.waitFor(linuxguest::kReady, kAnswer)) << runner.output();

  // The guest has both keyboards and both tablets. Their interrupts tell which device hears the
  // input: each virtio device has a line of its own; the xHCI controller's line counts every USB
  // report, and stays quiet while the USB keyboard and tablet have nothing to report.
  runner.type("for i in /sys/class/input/input*; do n=$(cat $i/name); echo \"dev[$n]\"; case \"$n\" in "
              "*Virtual\\ Keyboard) kv=$(basename $(readlink -f $i/device));; *Virtual\\ Tablet) "
              "tv=$(basename $(readlink -f $i/device));; esac; done; irqs() { awk -v d=\"$1\" '{m=0; for (c=2; c<=NF; "
              "c++) if ($c == d || $c == d \",\") m=1} m {f=1; for (c=2; c<=NF && $c ~ /^[0-9]+$/; c++) s+=$c} "
              "END {print f ? s+0 : \"yok\"}' /proc/interrupts; }; grep -e virtio -e xhci /proc/interrupts; "
              "counts() { echo \"irq[$1 kbd=$(irqs $kv) tab=$(irqs $tv) usb=$(irqs xhci-hcd:usb1)]\"; }; counts once\n");
  ASSERT_TRUE(runner.waitFor("irq[once kbd=", kAnswer)) << runner.output();
  ASSERT_TRUE(runner.waitFor("]\r\n", kAnswer)) << runner.output();
  const auto before = interrupts(runner.output(), "once");
  ASSERT_TRUE(before) << runner.output();
  for (const char* name : {"DAVoz Virtual Keyboard", "DAVoz DAVoz USB Keyboard", "DAVoz Virtual Tablet",
                           "DAVoz DAVoz USB Tablet"})
    EXPECT_NE(runner.output().find(std::string("dev[") + name + "]"), std::string::npos) << name;

  // "Kelto-42" and Enter through the pipe, from another process, as the command-line tool types.
  ASSERT_EQ(std::system(("printf '" + tapLines({"42+37", "18", "38", "20", "24", "12", "5", "3", "28"}) + "' > '" +
                         fifo + "'")
                            .c_str()),
            0);
  ASSERT_TRUE(runner.waitFor("got[Kelto-42]\r\n", kAnswer)) << runner.output();

  // Typed into the window as a person would.
  std::string id;
  for (int i = 0; i < 300 && id.empty(); ++i) {
    id = base::testing::commandLine("DISPLAY=" + x.display + " XAUTHORITY=/dev/null xdotool search --name 'Klavye Testi' 2>/dev/null | head -1");
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(id.empty()) << "no window named after the VM";
  const std::string xenv = "DISPLAY=" + x.display + " XAUTHORITY=/dev/null ";
  std::system((xenv + "xdotool windowfocus --sync " + id + " 2>/dev/null").c_str());
  ASSERT_EQ(std::system((xenv + "xdotool type --delay 60 'xdo ab 7' && " + xenv + "xdotool key Return").c_str()), 0);
  ASSERT_TRUE(runner.waitFor("got[xdo ab 7]\r\n", kAnswer)) << runner.output();

  // Clicks in the window.
  for (int i = 0; i < 5; ++i)
    std::system((xenv + "xdotool mousemove --window " + id + " " + std::to_string(300 + 40 * i) + " 300 click 1").c_str());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  runner.type("counts sonra\n");
  ASSERT_TRUE(runner.waitFor("irq[sonra kbd=", kAnswer)) << runner.output();
  ASSERT_TRUE(runner.waitFor("]\r\n", kAnswer)) << runner.output();
  const auto after = interrupts(runner.output(), "sonra");
  ASSERT_TRUE(after) << runner.output();
  // The virtio drivers are up, so their devices hear everything; the USB ones nothing.
  EXPECT_GT(after->kbd, before->kbd);
  EXPECT_GT(after->tab, before->tab);
  EXPECT_EQ(after->usb, before->usb);

  // Each line was read once, as typed: no key came twice.
  EXPECT_EQ(linesRead(runner.output()), (std::vector<std::string>{"Kelto-42", "xdo ab 7"})) << runner.output();

  runner.signal(SIGTERM);
  EXPECT_EQ(runner.exitStatus(120), std::optional<int>(0)) << testing::readText(dir / "stderr.txt");
}

}  // namespace
}  // namespace pivla
