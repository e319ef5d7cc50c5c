#pragma once
// The Linux test guest with the fake agent: an initramfs whose /init loads the boot modules and
// the agent port's, starts the fake agent in the background and a shell on the console, on a
// GPT disk whose EFI system partition the UEFI shell's startup script boots from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pivla/tests/LinuxGuest.h"

namespace pivla::testing {

inline constexpr const char* kUEFICode = "/usr/share/AAVMF/AAVMF_CODE.fd";
inline constexpr const char* kUEFIVars = "/usr/share/AAVMF/AAVMF_VARS.fd";

// What /init does around the fake agent, beyond the boot modules and the agent port's.
struct AgentInit {
  std::vector<std::string> moduleSets;  // further module sets ("usb", "fs", ...), loaded in order
  std::string beforeAgent;               // shell lines run before the agent starts
  std::string agentArgs;                 // the agent's arguments ("--user-session")
  std::string beforeShell;               // shell lines run after the agent started, before the ready line
};

// Writes `work`/initrd: /init loads the boot modules and the agent port's (and `extra`'s sets),
// starts the fake agent in the background and a shell on the console. Fails the test when a tool
// fails.
inline void makeAgentInitramfs(const std::string& guest, const std::string& work, const AgentInit& extra) {
  const std::string init = work + "/init";
  std::string modules = "$(cat /lib/modules/order) $(cat /lib/modules/agent-order)";
  for (const auto& set : extra.moduleSets) modules += " $(cat /lib/modules/" + set + "-order)";
  std::ofstream(init) << "#!/bin/busybox sh\n"
                         "/bin/busybox --install -s /bin\n"
                         "mount -t proc proc /proc\n"
                         "mount -t sysfs sys /sys\n"
                         "mount -t devtmpfs dev /dev\n"
                         "for m in "
                      << modules
                      << "; do insmod /lib/modules/$m; done\n"
                      << extra.beforeAgent << "/bin/fake-agent" << (extra.agentArgs.empty() ? "" : " ")
                      << extra.agentArgs << " &\n"
                      << extra.beforeShell << "echo " << linuxguest::kReady
                      << "\n"
                         "exec setsid cttyhack sh\n";
  int status = 0;
  const std::string log = linuxguest::shell(std::string(KELTO_SOURCE_DIR) + "/tools/make-linux-initramfs.sh '" + guest +
                                                "' '" + init + "' '" + work + "/initrd' '" + FAKE_AGENT + ":bin/fake-agent'",
                                            &status);
  ASSERT_EQ(status, 0) << log;
}

inline void makeAgentInitramfs(const std::string& guest, const std::string& work) {
  makeAgentInitramfs(guest, work, AgentInit{});
}

// Fills `work` with "initrd", "disk.img" and "vars.fd"; fails the test on the way when a tool fails.
// The firmware guest of the agent tests in `work`: the agent's initramfs (with `extra`), a copy
// of the published variable store and a boot disk of `diskSize` that starts the kernel with it.
inline void makeAgentGuestDisk(const std::string& work, const AgentInit& extra, const std::string& diskSize) {
  const std::string guest = linuxguest::guestFolder();
  makeAgentInitramfs(guest, work, extra);
  if (::testing::Test::HasFatalFailure()) return;
  std::filesystem::copy_file(kUEFIVars, work + "/vars.fd", std::filesystem::copy_options::overwrite_existing);
  int status = 0;
  const std::string log = linuxguest::makeBootDisk(work + "/disk.img", diskSize, guest, work + "/initrd",
                                                   "console=ttyAMA0 panic=-1", &status);
  ASSERT_EQ(status, 0) << log;
}

inline void makeAgentGuestDisk(const std::string& work) { makeAgentGuestDisk(work, AgentInit{}, "64M"); }

}  // namespace pivla::testing
