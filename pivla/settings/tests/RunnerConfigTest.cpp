#include "pivla/settings/RunnerConfig.h"

#include <gtest/gtest.h>

#include "pivla/settings/BoardSettings.h"
#include "pivla/settings/MachineSettings.h"
#include "pivla/settings/RunSettings.h"
#include "base/PathRules.h"
#include "base/testing/ScratchDir.h"

namespace pivla {
namespace {

using Env = std::map<std::string, std::string>;
constexpr RunnerConfig::Defaults kUEFI{4096, 2};

TEST(RunnerConfig, AbsentSettingsTakeTheModeDefaults) {
  auto r = readRunnerConfig({}, kUEFI, {});
  ASSERT_TRUE(r.config);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(r.config->memoryMiB, 4096);
  EXPECT_EQ(r.config->cpus, 2);
  EXPECT_EQ(r.config->diskGB, 64);
  EXPECT_EQ(r.config->shutdownTimeoutSeconds, 60);
  EXPECT_FALSE(r.config->netMAC);
  EXPECT_EQ(r.config->controlPipe, "");
  EXPECT_FALSE(r.config->varsPath);

  auto linux = readRunnerConfig({}, {512, 1}, {});
  ASSERT_TRUE(linux.config);
  EXPECT_EQ(linux.config->memoryMiB, 512);
  EXPECT_EQ(linux.config->cpus, 1);
}

TEST(RunnerConfig, UsableValuesAreTakenWithoutANote) {
  const Env env = {{"HV_MEM", "2048"}, {"HV_CPUS", " 4 "}, {"HV_DISK_GB", "10"},
                   {"HV_NVME_QUEUES", "4"}, {"HV_SHUTDOWN_TIMEOUT", "2.5"},
                   {"HV_NET_MAC", "52:54:00:12:34:56"}, {"HV_SHARES", "[]"}, {"HV_ISO", "/x.iso"},
                   {"HV_CONTROL", "/tmp/vm.ctl"}, {"HV_TIMESYNC", "0"}, {"HV_VARS", "/vm/vars.fd"}};
  auto r = readRunnerConfig(env, kUEFI, {});
  ASSERT_TRUE(r.config);
  EXPECT_TRUE(r.notes.empty()) << r.notes.front();
  EXPECT_EQ(r.config->memoryMiB, 2048);
  EXPECT_EQ(r.config->cpus, 4);
  EXPECT_EQ(r.config->diskGB, 10);
  EXPECT_EQ(r.config->shutdownTimeoutSeconds, 2.5);
  EXPECT_EQ(r.config->netMAC, (std::vector<uint8_t>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
  EXPECT_EQ(r.config->controlPipe, "/tmp/vm.ctl");
  EXPECT_EQ(r.config->varsPath, "/vm/vars.fd");
  // What the board reads is the checked text; settings not checked here pass unchanged.
  EXPECT_EQ(r.config->environment.at("HV_NVME_QUEUES"), "4");
  EXPECT_EQ(r.config->environment.at("HV_ISO"), "/x.iso");
  EXPECT_EQ(r.config->environment.at("HV_NET_MAC"), "52:54:00:12:34:56");
  // The board is read once from those.
  EXPECT_EQ(r.config->board, pivla::settings::readBoardSpec(r.config->environment));
  EXPECT_EQ(r.config->board.network.mac, r.config->netMAC);
  // So is the agent bridge's part.
  EXPECT_FALSE(r.config->agent.timeSync);
  EXPECT_EQ(r.config->agent, AgentSettings::fromEnvironment(r.config->environment, base::paths::homeFolder()));
  // And the network's and suspend's.
  EXPECT_EQ(r.config->network.helperMAC, "52:54:00:12:34:56");
  EXPECT_EQ(r.config->suspend, pivla::settings::readSuspendSettings(r.config->environment));
}

// A network address refused by the checks is not handed to the network helper either.
TEST(RunnerConfig, AnUnusableAddressReachesNeitherTheBoardNorTheHelper) {
  auto r = readRunnerConfig({{"HV_NET_MAC", "52:54:00:12:34"}, {"HV_NET", "user"}, {"HV_DISK", "/d.img"}}, kUEFI, {});
  ASSERT_TRUE(r.config);
  EXPECT_FALSE(r.config->netMAC);
  EXPECT_FALSE(r.config->network.helperMAC);
  EXPECT_EQ(r.config->network.choice, vmnetd::NetworkSettings::Choice::user);
  EXPECT_EQ(r.config->suspend.disk, "/d.img");
}

// The monitor's switches are read once by the entry; the machine is made with that value.
TEST(RunnerConfig, TheMonitorSettingsAreTheEntrysOwn) {
  const auto monitor = pivla::settings::readMonitorSettings({{"HV_EXITSTATS", "1"}, {"HV_WFI_SPIN_US", "9"}});
  auto r = readRunnerConfig({{"HV_EXITSTATS", "0"}}, kUEFI, monitor);
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->monitor, monitor);
}

// Each unusable value falls back to the documented default, with one note naming the variable
// and the value used, and never reaches the board.
TEST(RunnerConfig, UnusableValuesFallBackWithANote) {
  struct Case {
    const char* name;
    const char* text;
    const char* used;  // the note's end
  };
  const Case cases[] = {
      {"HV_MEM", "16", "kullanılan: 4096 MiB"},
      {"HV_MEM", "", "kullanılan: 4096 MiB"},
      {"HV_MEM", "4G", "kullanılan: 4096 MiB"},
      {"HV_MEM", "-512", "kullanılan: 4096 MiB"},
      {"HV_MEM", "99999999999", "kullanılan: 4096 MiB"},
      {"HV_CPUS", "1000", "kullanılan: 8"},
      {"HV_CPUS", "0", "kullanılan: 1"},
      {"HV_CPUS", "iki", "kullanılan: 2"},
      {"HV_DISK_GB", "abc", "kullanılan: 64 GB"},
      {"HV_DISK_GB", "", "kullanılan: 64 GB"},
      {"HV_NVME_QUEUES", "x", "kullanılan: 1 kuyruk çifti"},
      {"HV_NVME_QUEUES", "99", "kullanılan: 15 kuyruk çifti"},
      {"HV_NVME_QUEUES", "16", "kullanılan: 15 kuyruk çifti"},
      {"HV_SHUTDOWN_TIMEOUT", "yarım", "kullanılan: 60 sn"},
      {"HV_SHUTDOWN_TIMEOUT", "nan", "kullanılan: 60 sn"},
      {"HV_NET_MAC", "52:54:00:12:34:5g", "kullanılan: disk yolundan türetilen adres"},
      {"HV_NET_MAC", "52:54:00:12:34", "kullanılan: disk yolundan türetilen adres"},
      {"HV_SHARES", "{\"name\":1}", "kullanılan: paylaşım yok"},
      {"HV_SHARES", "[{", "kullanılan: paylaşım yok"},
      {"HV_GPU", "banana", "kullanılan: ramfb"},
      {"HV_AGENT", "2", "kullanılan: 1 (ajan kapısı açık)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    auto r = readRunnerConfig({{c.name, c.text}}, kUEFI, {});
    ASSERT_TRUE(r.config);
    ASSERT_EQ(r.notes.size(), 1u);
    const std::string& note = r.notes[0];
    EXPECT_EQ(note.rfind(std::string(c.name) + "=\"" + c.text + "\" yok sayıldı", 0), 0u) << note;
    EXPECT_EQ(note.substr(note.size() - std::string(c.used).size()), c.used) << note;
    EXPECT_EQ(r.config->memoryMiB, 4096);
    EXPECT_FALSE(r.config->netMAC);
  }
  // The fallbacks are the values the board gets.
  auto r = readRunnerConfig({{"HV_CPUS", "1000"}, {"HV_DISK_GB", "abc"}, {"HV_NVME_QUEUES", "99"},
                             {"HV_SHARES", "{}"}, {"HV_NET_MAC", "zz"}},
                            kUEFI, {});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->cpus, 8);
  EXPECT_EQ(r.config->diskGB, 64);
  EXPECT_EQ(r.config->environment.count("HV_DISK_GB"), 0u);
  EXPECT_EQ(r.config->environment.at("HV_NVME_QUEUES"), "15");
  EXPECT_EQ(r.config->environment.count("HV_SHARES"), 0u);
  EXPECT_EQ(r.config->environment.count("HV_NET_MAC"), 0u);
  EXPECT_EQ(r.config->board.storage.nvmeQueues, 14u) << "15 pairs, counted from zero";
  EXPECT_FALSE(r.config->board.network.mac);
  EXPECT_TRUE(r.config->board.sharedFolders.shares.empty());
}

// A guest larger than the host can back is clamped to what the control centre offers on this
// host (half its memory), with a line naming the variable; without a known host size the
// runner's own bounds alone apply.
TEST(RunnerConfig, GuestMemoryAboveHalfTheHostIsClampedWithANote) {
  RunnerConfig::Defaults onHost = kUEFI;
  onHost.hostMemoryMiB = 24 * 1024;
  const struct {
    const char* text;
    int used;
    bool note;
  } cases[] = {{"12288", 12288, false}, {"12289", 12288, true}, {"131072", 12288, true}, {"1048576", 12288, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = readRunnerConfig({{"HV_MEM", c.text}}, onHost, {});
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->memoryMiB, c.used);
    ASSERT_EQ(r.notes.size(), c.note ? 1u : 0u);
    if (c.note) {
      EXPECT_EQ(r.notes[0], std::string("HV_MEM=\"") + c.text +
                                "\" yok sayıldı (bu makinenin belleği 24576 MiB; en çok yarısı, tam GiB olarak verilebilir); "
                                "kullanılan: 12288 MiB");
    }
  }
  auto unknownHost = readRunnerConfig({{"HV_MEM", "131072"}}, kUEFI, {});
  ASSERT_TRUE(unknownHost.config);
  EXPECT_EQ(unknownHost.config->memoryMiB, 131072);
}

TEST(RunnerConfig, NegativeAndEndlessShutdownTimeoutsAreTakenWithANote) {
  auto r = readRunnerConfig({{"HV_SHUTDOWN_TIMEOUT", "-1"}}, kUEFI, {});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->shutdownTimeoutSeconds, -1);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0], "HV_SHUTDOWN_TIMEOUT=\"-1\" sıfırdan küçük: SIGTERM konuğun kapanmasını beklemeden çıkar");
  auto zero = readRunnerConfig({{"HV_SHUTDOWN_TIMEOUT", "0"}}, kUEFI, {});
  ASSERT_TRUE(zero.config);
  EXPECT_TRUE(zero.notes.empty());
  // Endless limits are taken as a week, and say so at the start rather than when the VM stops.
  for (const std::string endless : {"inf", "1e400", "700000"}) {
    auto r = readRunnerConfig({{"HV_SHUTDOWN_TIMEOUT", endless}}, kUEFI, {});
    ASSERT_TRUE(r.config);
    ASSERT_EQ(r.notes.size(), 1u) << endless;
    EXPECT_EQ(r.notes[0], "HV_SHUTDOWN_TIMEOUT=\"" + endless + "\" bir haftadan uzun; kullanılan: 604800 sn");
  }
}

// A share list the device would drop whole, or an entry it would drop, is named at the start: the
// guest would otherwise lack the folder without a word. A folder that is not there is the
// device's to name when it skips it.
TEST(RunnerConfig, ShareEntriesTheGuestWillNotSeeAreNamed) {
  base::testing::ScratchDir dir;
  const std::string here = dir.path();
  const struct {
    std::string list;
    std::string note;  // empty: none
  } cases[] = {
      {"[{\"name\":\"Belgeler\",\"path\":\"" + here + "\",\"readOnly\":false}]", ""},
      {"[{\"name\":\"Belgeler\",\"readOnly\":false}]",
       "HV_SHARES=\"[{\"name\":\"Belgeler\",\"readOnly\":false}]\" yok sayıldı (bir öğede name, path ya da "
       "readOnly eksik ya da yanlış türde); kullanılan: paylaşım yok"},
      {"[{\"name\":\"Eski\",\"path\":\"" + here + "/yok\",\"readOnly\":true}]", ""},
      {"[{\"name\":\"\",\"path\":\"" + here + "\",\"readOnly\":true}]", "HV_SHARES: \"(adsız)\" paylaşımı (adı geçersiz)"},
      {"[{\"name\":\"Boş\",\"path\":\"\",\"readOnly\":true}]", "HV_SHARES: \"Boş\" paylaşımı (yolu yok)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = readRunnerConfig({{"HV_SHARES", c.list}}, kUEFI, {});
    ASSERT_TRUE(r.config);
    ASSERT_EQ(r.notes.size(), c.note.empty() ? 0u : 1u);
    if (!c.note.empty()) EXPECT_EQ(r.notes[0], c.note);
  }
}

// The display switch is read as the board reads it: the UEFI board's words, the Linux board's 1.
TEST(RunnerConfig, AnUnknownDisplaySwitchIsNamedInTheBoardsTerms) {
  RunnerConfig::Defaults linuxBoard{512, 1};
  linuxBoard.linuxBoard = true;
  const struct {
    bool linux;
    const char* text;
    const char* note;  // empty: none
  } cases[] = {
      {false, "both", ""},
      {false, "1", "HV_GPU=\"1\" yok sayıldı (ramfb, virtio, both ya da vdisplay olmalı); kullanılan: ramfb"},
      {false, "banana", "HV_GPU=\"banana\" yok sayıldı (ramfb, virtio, both ya da vdisplay olmalı); kullanılan: ramfb"},
      {true, "1", ""},
      {true, "0", ""},
      {true, "virtio", "HV_GPU=\"virtio\" yok sayıldı (1 ya da 0 olmalı); kullanılan: görüntü aygıtı yok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.linux ? "linux " : "uefi ") + c.text);
    auto r = readRunnerConfig({{"HV_GPU", c.text}}, c.linux ? linuxBoard : kUEFI, {});
    ASSERT_TRUE(r.config);
    ASSERT_EQ(r.notes.size(), *c.note ? 1u : 0u);
    if (*c.note) EXPECT_EQ(r.notes[0], c.note);
  }
}

TEST(RunnerConfig, GroupAddressesForTheNICAreRefused) {
  for (const char* mac : {"ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "33-33-00-00-00-01"}) {
    SCOPED_TRACE(mac);
    auto r = readRunnerConfig({{"HV_NET_MAC", mac}}, kUEFI, {});
    EXPECT_FALSE(r.config);
    EXPECT_EQ(r.refusal.rfind(std::string("HV_NET_MAC=\"") + mac + "\" kabul edilmez", 0), 0u) << r.refusal;
  }
  // A locally administered unicast address is fine.
  EXPECT_TRUE(readRunnerConfig({{"HV_NET_MAC", "02:00:00:00:00:01"}}, kUEFI, {}).config);
}

TEST(RunnerConfig, ZeroDiskSizePassesToTheBoardWhichRefusesIt) {
  auto r = readRunnerConfig({{"HV_DISK_GB", "0"}}, kUEFI, {});
  ASSERT_TRUE(r.config);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(r.config->diskGB, 0);
  EXPECT_EQ(r.config->environment.at("HV_DISK_GB"), "0");
  EXPECT_FALSE(r.config->board.disk) << "no disk named";
  auto named = readRunnerConfig({{"HV_DISK", "/d.img"}, {"HV_DISK_GB", " 0"}}, kUEFI, {});
  ASSERT_TRUE(named.config && named.config->board.disk);
  EXPECT_EQ(named.config->board.disk->sizeGB, 0);
}

// The demonstration replaces every mode only when it names one; its window gets the whole
// environment, settings a VM mode would refuse included.
TEST(RunnerConfig, TheWindowsClosePolicyIsReadOnceAndAnUnknownOneAsks) {
  const std::pair<std::optional<std::string>, WindowCloseAction> cases[] = {
      {std::nullopt, WindowCloseAction::ask},
      {"ask", WindowCloseAction::ask},
      {"shutdown", WindowCloseAction::shutdown},
      {"forceStop", WindowCloseAction::forceStop},
      {"keepRunning", WindowCloseAction::keepRunning},
      {"KeepRunning", WindowCloseAction::ask},
      {"", WindowCloseAction::ask},
  };
  for (const auto& [text, action] : cases) {
    Env env;
    if (text) env["HV_ON_CLOSE"] = *text;
    auto r = readRunnerConfig(env, kUEFI, {});
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->window.onClose, action) << text.value_or("(unset)");
  }
}

TEST(RunnerConfig, UIDemoIsRequestedOnlyByANonEmptyMode) {
  EXPECT_FALSE(readUIDemoRequest({}));
  EXPECT_FALSE(readUIDemoRequest({{"HV_UI_DEMO", ""}}));
  const Env env = {{"HV_UI_DEMO", "pause"}, {"HV_NAME", "Ofis"}, {"HV_NET_MAC", "ff:ff:ff:ff:ff:ff"}};
  auto demo = readUIDemoRequest(env);
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->mode, "pause");
  // Its window is made from the environment as given, not from the checked one.
  EXPECT_EQ(demo->window.name, std::optional<std::string>("Ofis"));
}

// The host power observers get their settings read here once, from the checked environment.
TEST(RunnerConfig, TheHostPowerSettingsAreReadOnce) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> sysRoot;
    davoz::BatterySaverMode saver;
    std::optional<int64_t> threshold;
    bool pauseOnSleep;
  } cases[] = {
      {"nothing set", {}, std::nullopt, davoz::BatterySaverMode::off, std::nullopt, true},
      {"an empty root is the default",
       {{"KELTO_SYSFS_ROOT", ""}, {"HV_PAUSE_ON_SLEEP", " 0 "}},
       std::nullopt, davoz::BatterySaverMode::off, std::nullopt, false},
      {"every setting",
       {{"KELTO_SYSFS_ROOT", "/t/sys"}, {"HV_BATTERY_SAVER", "auto"}, {"HV_BATTERY_THRESHOLD", "20"},
        {"HV_PAUSE_ON_SLEEP", "1"}},
       "/t/sys", davoz::BatterySaverMode::auto_, 20, true},
  };
  for (const Case& c : cases) {
    auto r = readRunnerConfig(c.env, kUEFI, {});
    ASSERT_TRUE(r.config) << c.name;
    const HostPowerSettings& s = r.config->hostPower;
    EXPECT_EQ(s.sysRoot, c.sysRoot) << c.name;
    EXPECT_EQ(s.batterySaver.mode, c.saver) << c.name;
    EXPECT_EQ(s.batterySaver.batteryThreshold, c.threshold) << c.name;
    EXPECT_EQ(s.pauseOnSleep, c.pauseOnSleep) << c.name;
  }
}

}  // namespace
}  // namespace pivla
