// Boots the published EDK2 firmware for QEMU's arm64 "virt" board with a variable store we
// rebuilt, and reads back the store the firmware wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "core/creation/UEFIVariableStore.h"
#include "core/creation/tests/UEFITestSupport.h"

extern char** environ;

namespace kelto {
namespace {
namespace fs = std::filesystem;
using namespace uefitest;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UEFIFirmwareBoot, RebuiltStoreBootsToTheBootManagerAndParsesAfterwards) {
  base::testing::ScratchDir scratch("uefi-boot");
  const fs::path dir = scratch.path();
  const fs::path vars = dir / "vars.fd";
  const fs::path serial = dir / "serial.log";

  // The firmware's own store (its block map covers the whole flash) rebuilt into our geometry,
  // plus one variable of ours that the firmware must keep if it accepted the store as it is.
  auto source = EFIVarStore::parse(readFile(debianStore("AAVMF_VARS.ms.fd")));
  EFIVariable marker;
  {
    Rec r = rec(u"KeltoDeneme", {'k', 'e', 'l', 't', 'o'}, 0x3F, kOther);
    marker.name = "KeltoDeneme";
    marker.vendor = guid(kOther);
    marker.attributes = r.attributes;  // non-volatile, boot-service and runtime access
    marker.state = 0x3F;
    marker.data = r.data;
    marker.record = recordBytes(r);
  }
  source.variables.push_back(marker);
  auto rebuilt = EFIVarStore::rebuild(source, EFIVarsLayout::tavrin);
  ASSERT_TRUE(rebuilt);
  {
    std::ofstream out(vars, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rebuilt->data()), static_cast<std::streamsize>(rebuilt->size()));
  }
  ASSERT_EQ(EFIVarStore::parse(*rebuilt).numBlocks, 3);

  const std::string code = debianStore("AAVMF_CODE.fd");
  std::vector<std::string> args = {
      "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "256",
      "-nodefaults", "-display", "none", "-monitor", "none",
      "-serial", "file:" + serial.string(),
      "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
      "-drive", "if=pflash,format=raw,file=" + vars.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0)
      << "qemu-system-aarch64 could not be started";

  // The firmware's boot manager reports that no bootable device exists (the shell built into
  // the firmware is refused by Secure Boot, which the carried keys enable), or the shell starts.
  // Generous: the firmware under software emulation on a loaded machine may take minutes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  std::string log;
  bool reached = false, exited = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    log = readText(serial);
    if (log.find("Boot Manager Menu") != std::string::npos || log.find("Shell>") != std::string::npos) {
      reached = true;
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!exited) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
  }
  const std::string tail = log.size() > 2000 ? log.substr(log.size() - 2000) : log;
  ASSERT_FALSE(exited) << "qemu exited early, status " << status << "\n" << tail;
  ASSERT_TRUE(reached) << "firmware did not reach its boot manager in 600 s\n" << tail;
  EXPECT_NE(log.find("UEFI firmware"), std::string::npos);

  // The store the firmware wrote back.
  auto after = EFIVarStore::parse(readFile(vars.string()));
  EXPECT_EQ(after.fvLength, 0xC0000);
  EXPECT_TRUE(after.hasFTWHeader);
  auto live = after.live();
  auto has = [&](const EFIVariable& want) {
    return std::any_of(live.begin(), live.end(), [&](const EFIVariable& v) {
      return v.name == want.name && v.vendor == want.vendor && v.data == want.data;
    });
  };
  EXPECT_TRUE(has(marker)) << "the firmware dropped our store";
  for (const auto& v : source.live()) {
    if (v.name == "PK" || v.name == "KEK" || v.name == "db" || v.name == "dbx") {
      EXPECT_TRUE(has(v)) << v.name;
    }
  }
  EXPECT_EQ(after.secureBootKeys(), (std::vector<std::string>{"PK", "KEK", "db", "dbx"}));
  // The source had no live BootOrder; the firmware wrote one, and we read it back.
  EXPECT_TRUE(source.bootOrder().empty());
  EXPECT_FALSE(after.bootOrder().empty());
  EXPECT_GT(after.usedEnd, EFIVarStore::parse(*rebuilt).usedEnd);
}

}  // namespace
}  // namespace kelto
