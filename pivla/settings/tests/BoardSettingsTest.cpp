// The board's settings as the runner reads them: each variable, its fallbacks on unusable text,
// and the typed values the devices are made from.
#include "pivla/settings/BoardSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vmm/gpu3d/GPU3DProtocol.h"
#include "vmm/machine/FwCfg.h"

namespace pivla::settings {
namespace {

using namespace davoz;

// Each row carries its own environment and its own check, because the rows look at different parts
// of the BoardSpec; the loop at the end reads the spec and hands it to the check.
TEST(BoardSettingsTest, ReadsEachSettingAndFallsBackOnUnusableText) {
  struct Case {
    const char* what;
    base::Environment env;
    std::function<void(const BoardSpec&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, [](const BoardSpec& s) {
         // With nothing set, the optional parts are absent, yet USB and the agent port are on:
         // these two are switched off by "0" and not on by "1".
         EXPECT_FALSE(s.disk);
         EXPECT_FALSE(s.iso);
         EXPECT_FALSE(s.network.fd);
         EXPECT_FALSE(s.network.vmnet);
         EXPECT_FALSE(s.display.window);
         EXPECT_TRUE(s.input.usb);
         EXPECT_TRUE(s.agentPort);
       }},
      {"a disk with its size and read-only flag", {{"HV_DISK", "/d.img"}, {"HV_DISK_RO", "1"}, {"HV_DISK_GB", "8"}},
       [](const BoardSpec& s) {
         ASSERT_TRUE(s.disk);
         // The fields stand in the order path, read-only, size in GB, so this compares the whole
         // disk at once.
         EXPECT_EQ(*s.disk, (BoardSpec::Disk{"/d.img", true, 8}));
       }},
      {"an empty disk and ISO are none", {{"HV_DISK", ""}, {"HV_ISO", ""}, {"HV_ISO2", "/b.iso"}},
       [](const BoardSpec& s) {
         // An empty text counts as unset for the disk and the first ISO, and the second ISO is
         // still read without a first one.
         EXPECT_FALSE(s.disk);
         EXPECT_FALSE(s.iso);
         EXPECT_EQ(s.iso2, "/b.iso");
       }},
      {"a size that is no number keeps 64 GB", {{"HV_DISK", "/d.img"}, {"HV_DISK_GB", "8x"}},
       [](const BoardSpec& s) {
         ASSERT_TRUE(s.disk);
         // A bad size does not cost the disk: "8x" is refused as a whole instead of being read as
         // 8, and the default of 64 stands.
         EXPECT_EQ(s.disk->sizeGB, 64);
         EXPECT_FALSE(s.disk->readOnly);
       }},
      {"a frame socket", {{"HV_NET_FD", "7"}, {"HV_VMNET", "shared"}}, [](const BoardSpec& s) {
         // The reader reports both network settings side by side and does not choose between them.
         EXPECT_EQ(s.network.fd, 7);
         EXPECT_EQ(s.network.vmnet, "shared");
       }},
      {"a socket that is not a whole 32-bit number is none", {{"HV_NET_FD", "4294967296"}},
       [](const BoardSpec& s) { EXPECT_FALSE(s.network.fd); }},
      {"a socket with trailing text is none", {{"HV_NET_FD", "3 "}},
       [](const BoardSpec& s) { EXPECT_FALSE(s.network.fd); }},
      {"an address", {{"HV_NET_MAC", "02:11:22:33:44:55"}}, [](const BoardSpec& s) {
         // The six hexadecimal pairs become bytes in the order they are written.
         EXPECT_EQ(s.network.mac, (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
       }},
      {"a window with the guest on its GPU, no USB, no agent",
       {{"HV_WINDOW", "1"}, {"HV_DISPLAY", "virtio"}, {"HV_USB", "0"}, {"HV_AGENT", "0"}},
       [](const BoardSpec& s) {
         EXPECT_TRUE(s.display.window);
         // This flag comes from HV_DISPLAY being "virtio", given here together with the window
         // switch.
         EXPECT_TRUE(s.display.windowGPUOnBoard);
         EXPECT_FALSE(s.input.usb);
         EXPECT_FALSE(s.agentPort);
       }},
      {"the firmware's defaults", {}, [](const BoardSpec& s) {
         // The first two flags are the ACPI tables and the power button, on by default; the third
         // is the EDID table, off by default; then come the resolution and the boot menu wait,
         // both absent.
         EXPECT_EQ(s.firmware, (BoardSpec::Firmware{true, true, false, std::nullopt, std::nullopt}));
         EXPECT_EQ(s.isoBus, BoardSpec::ISOBus::both);
       }},
      {"no tables, no button, EDID, a resolution, the ISO on AHCI",
       {{"HV_ACPI", "0"}, {"HV_PWRBTN", "0"}, {"HV_EDID_ACPI", "1"}, {"HV_RESOLUTION", "1280x800"},
        {"HV_ISO_BUS", "ahci"}, {"HV_BOOT_MENU_WAIT", " 2500\t"}},
       [](const BoardSpec& s) {
         // The wait is given as " 2500" with a tab behind it, so this also shows that blanks
         // around that number are dropped.
         EXPECT_EQ(s.firmware,
                   (BoardSpec::Firmware{false, false, true, UEFIVarStore::Resolution{1280, 800}, 2500}));
         EXPECT_EQ(s.isoBus, BoardSpec::ISOBus::ahci);
       }},
      {"an unusable resolution and an unknown bus are none and both",
       {{"HV_RESOLUTION", "huge"}, {"HV_ISO_BUS", "scsi"}, {"HV_BOOT_MENU_WAIT", "70000"}}, [](const BoardSpec& s) {
         // Each unusable text falls back by itself. The wait of 70000 is a proper number but does
         // not fit in 16 bits, whose largest value is 65535.
         EXPECT_FALSE(s.firmware.resolution);
         EXPECT_FALSE(s.firmware.bootMenuWait);
         EXPECT_EQ(s.isoBus, BoardSpec::ISOBus::both);
       }},
      {"the disk controllers' and the sound card's own settings",
       {{"HV_NVME_QUEUES", "4"}, {"HV_DISK_WARMUP", "0"}, {"HV_AUDIO", "out"}}, [](const BoardSpec& s) {
         // The fields are clone warming, asynchronous I/O and the NVMe queues. Warming is off by
         // its "0", asynchronous I/O keeps its default, and the 4 queues asked for are stored as
         // 3.
         EXPECT_EQ(s.storage, (StorageSettings{false, true, 3}));
         EXPECT_EQ(s.audio.mode, AudioMode::output);
       }},
      {"the game devices follow their setting, any case", {{"HV_GAME_USB", "On"}},
       [](const BoardSpec& s) { EXPECT_TRUE(s.input.usbGameDevices); }},
      {"an unknown game-device setting keeps them off", {{"HV_GAME_USB", "belki"}},
       [](const BoardSpec& s) { EXPECT_FALSE(s.input.usbGameDevices); }},
      {"the shared folders' device",
       {{"HV_SHARES", R"([{"name":"docs","path":"/s","readOnly":true}])"}, {"HV_TRACE_FS", "1"}},
       [](const BoardSpec& s) {
         // The first flag is the device's own switch, on without HV_VIRTIOFS; the second is the
         // trace, turned on by HV_TRACE_FS.
         EXPECT_EQ(s.sharedFolders, (VirtioFSSettings{true, true, {ShareSpec("docs", "/s", true)}}));
       }},
      {"only exactly 1 turns the window and the Linux GPU on", {{"HV_WINDOW", "yes"}, {"HV_GPU", "true"}},
       [](const BoardSpec& s) {
         // These switches start off and compare the exact text, so words that mean yes leave them
         // off.
         EXPECT_FALSE(s.display.window);
         EXPECT_FALSE(s.display.linuxGPU);
       }},
      {"the display devices' defaults", {}, [](const BoardSpec& s) {
         // Comparing with default-constructed values ties the readers to the structs: a default
         // changed in one of them alone fails here.
         EXPECT_EQ(s.uefiDisplay, UEFIDisplaySettings{});
         EXPECT_EQ(s.gpu, VirtioGPUSettings{});
         EXPECT_EQ(s.vdisplay, VDisplaySettings{});
       }},
      {"the UEFI display choice, the GPU's and the paravirtual display's own settings",
       {{"HV_GPU", "vdisplay"}, {"HV_GPU_SIZE", "1280x800"}, {"HV_GPU_CLASS", "0380"}, {"HV_GPU_REQUIRE_EDID", "0"},
        {"HV_GPU_BLOB", "1"}, {"HV_EDID_NATIVE", "2560x1600"}, {"HV_GPU3D", "1"}, {"HV_GPU3D_SPLIT", "1"},
        {"HV_VDISPLAY_CURSOR", "1"}, {"HV_VDISPLAY_STATS", "1"}},
       [](const BoardSpec& s) {
         // The class text "0380" is read as hexadecimal and moved up by one byte, 0x0380 to
         // 0x038000. The last field is the EDID requirement, off by its "0".
         EXPECT_EQ(s.uefiDisplay, (UEFIDisplaySettings{UEFIDisplayMode::vdisplay, {1280, 800}, 0x038000, false}));
         EXPECT_TRUE(s.gpu.blob);
         EXPECT_EQ(s.gpu.edidNative, EDID::Size(2560, 1600));
         // The split needs both switches of this row, HV_GPU3D and HV_GPU3D_SPLIT.
         EXPECT_TRUE(s.gpu.isSplit3D());
         // In the split arrangement the settings derived for the display function have 3D off,
         // although HV_GPU3D is "1" in the environment they came from.
         EXPECT_FALSE(s.gpu.forDisplayFunction().gpu3d.enabled);
         EXPECT_TRUE(s.vdisplay.cursor);
         // The trace has no variable in this row, so neither the cursor nor the statistics switch
         // may turn it on.
         EXPECT_FALSE(s.vdisplay.trace);
         EXPECT_TRUE(s.vdisplay.stats.enabled);
       }},
  };
  for (const auto& c : cases) {
    // Names the row in the message of a failing check, since the checks themselves do not know
    // their case.
    SCOPED_TRACE(c.what);
    const auto spec = readBoardSpec(c.env);
    c.check(spec);
  }
}

// Follows the wait through two steps: the board reader parses the text into an optional 16-bit
// number, then FwCfg::bootMenuWait decides what to give for it, depending on its second argument.
TEST(BoardSettingsTest, BootMenuWait) {
  struct Case {
    std::optional<std::string> value;
    // What is expected for the second argument true and false. An unusable or absent setting gives
    // nothing in the first case and 0 in the second; a usable one gives the same number in both.
    std::optional<uint16_t> withImage, withoutImage;
  };
  // The rows mark the edges of the parser: blanks around the number and one sign are allowed, "-0"
  // is 0 while "-5" is refused, 65535 is the last value that fits, and twenty nines overflow
  // without wrapping into range.
  const Case cases[] = {
      {" \t2500 ", 2500, 2500}, {"+7", 7, 7},           {"65535", 65535, 65535},
      {"-0", 0, 0},             {"70000", {}, 0},       {"-5", {}, 0},
      {"12ab", {}, 0},          {"", {}, 0},            {"  ", {}, 0},
      {"+", {}, 0},             {std::nullopt, {}, 0},  {"99999999999999999999", {}, 0},
  };
  for (const auto& c : cases) {
    // The unrelated entry keeps the map from being empty, so the unset row tests a missing key
    // among others.
    base::Environment env{{"OTHER", "1"}};
    if (c.value) env["HV_BOOT_MENU_WAIT"] = *c.value;
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Read once and used for both calls, so a difference between the two results comes from the
    // flag alone.
    const auto setting = readBoardSpec(env).firmware.bootMenuWait;
    EXPECT_EQ(FwCfg::bootMenuWait(setting, true), c.withImage);
    EXPECT_EQ(FwCfg::bootMenuWait(setting, false), c.withoutImage);
  }
}


// The mode is matched in its exact spelling, and whatever matches no mode gives ramfb, the same as
// when the variable is unset.
TEST(BoardSettingsTest, UEFIDisplayModeFromItsVariable) {
  EXPECT_EQ(readUEFIDisplaySettings({}).mode, UEFIDisplayMode::ramfb);
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU", "virtio"}}).mode, UEFIDisplayMode::virtio);
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU", "both"}}).mode, UEFIDisplayMode::both);
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU", "vdisplay"}}).mode, UEFIDisplayMode::vdisplay);
  // A capital letter is enough to miss the mode, unlike the layout and renderer settings tested
  // further down, which ignore case.
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU", "Virtio"}}).mode, UEFIDisplayMode::ramfb);
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU", ""}}).mode, UEFIDisplayMode::ramfb);
  // The separator may be a capital X.
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU_SIZE", "2560X1440"}}).size, (UEFIDisplayModes::Size{2560, 1440}));
  // A width of 0 is no usable size, so the whole text is dropped for the default of 1920 by 1200
  // and the height 1080 is not kept.
  EXPECT_EQ(readUEFIDisplaySettings({{"HV_GPU_SIZE", "0x1080"}}).size, (UEFIDisplayModes::Size{1920, 1200}));
}

// The text is compared and not parsed: " 0" with its blank, "off" and an empty text all leave
// asynchronous I/O on.
TEST(BoardSettingsStorage, AsyncIOIsOffOnlyForExactlyZero) {
  struct Case {
    base::Environment env;
    bool enabled;
  } cases[] = {
      {{}, true},
      {{{"HV_NVME_ASYNC", "0"}}, false},
      {{{"HV_NVME_ASYNC", "1"}}, true},
      {{{"HV_NVME_ASYNC", ""}}, true},
      {{{"HV_NVME_ASYNC", "off"}}, true},
      {{{"HV_NVME_ASYNC", " 0"}}, true},
      {{{"PATH", "/bin"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(readStorageSettings(c.env).asyncIO, c.enabled);
}

// "00" has the value zero but is not the text "0", so warming stays on. The last row shows that a
// "0" under another name has no effect.
TEST(BoardSettingsStorage, OnlyZeroTurnsCloneWarmingOff) {
  struct Case {
    base::Environment env;
    bool enabled;
  } cases[] = {
      {{}, true},
      {{{"HV_DISK_WARMUP", "0"}}, false},
      {{{"HV_DISK_WARMUP", "1"}}, true},
      {{{"HV_DISK_WARMUP", ""}}, true},
      {{{"HV_DISK_WARMUP", "false"}}, true},
      {{{"HV_DISK_WARMUP", "00"}}, true},
      {{{"OTHER", "0"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(readStorageSettings(c.env).cloneWarmup, c.enabled);
}


// Same pattern as the board table above, applied to the GPU's reader directly, so a failure here
// points at that reader and not at how the board puts its parts together.
TEST(BoardSettingsGPU, ReadsEachSwitchAndFallsBackOnUnusableText) {
  struct Case {
    const char* what;
    base::Environment env;
    std::function<void(const VirtioGPUSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, [](const VirtioGPUSettings& s) { EXPECT_EQ(s, VirtioGPUSettings{}); }},
      {"compact in any case", {{"HV_GPU_LAYOUT", "COMPACT"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.layout, VirtioPCILayout::compact); }},
      {"any other layout is qemu", {{"HV_GPU_LAYOUT", "compact "}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.layout, VirtioPCILayout::qemu); }},
      {"only 0 turns the boot decode off", {{"HV_GPU_BOOT_DECODE", "no"}},
       [](const VirtioGPUSettings& s) { EXPECT_TRUE(s.bootDecode); }},
      {"the switches that take exactly 1",
       {{"HV_GPU_BOOT_DECODE", "0"}, {"HV_GPU_BLOB", "1"}, {"HV_GPU_EARLY_CONFIG_IRQ", "1"}, {"HV_TRACE_VIRTIO", "1"}},
       [](const VirtioGPUSettings& s) {
         // HV_GPU_BOOT_DECODE is the odd one in this row: it starts on and takes "0" to go off,
         // while the others start off and take "1".
         EXPECT_FALSE(s.bootDecode);
         EXPECT_TRUE(s.blob);
         EXPECT_TRUE(s.earlyConfigIRQ);
         EXPECT_TRUE(s.traceVirtio);
         EXPECT_TRUE(s.commandLog) << "the access trace logs the commands too";
       }},
      {"any other text leaves them off", {{"HV_GPU_BLOB", "yes"}, {"HV_GPU_EARLY_CONFIG_IRQ", "true"}},
       [](const VirtioGPUSettings& s) {
         // An unrecognised word keeps each switch at its default, which for these two is off.
         EXPECT_FALSE(s.blob);
         EXPECT_FALSE(s.earlyConfigIRQ);
       }},
      {"a general trace logs the commands alone", {{"HV_TRACE", ""}},
       [](const VirtioGPUSettings& s) {
         // HV_TRACE counts by being present, so even its empty text turns the command log on. The
         // access trace has its own variable and stays off.
         EXPECT_TRUE(s.commandLog);
         EXPECT_FALSE(s.traceVirtio);
       }},
      {"a statistics window", {{"HV_GPU_STATS", "2.5"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 2.5); }},
      {"a statistics window with a leading blank is none", {{"HV_GPU_STATS", " 2"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a statistics window with trailing text is none", {{"HV_GPU_STATS", "2s"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a statistics window that is not a decimal number is none", {{"HV_GPU_STATS", "nan"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a hexadecimal statistics window is none", {{"HV_GPU_STATS", "0x10"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a native size", {{"HV_EDID_NATIVE", "3024X1964"}}, [](const VirtioGPUSettings& s) {
         // Two facts are kept apart: that the variable was given, and the size read from it.
         EXPECT_TRUE(s.edidNativeGiven);
         EXPECT_EQ(s.edidNative, EDID::Size(3024, 1964));
       }},
      {"an unusable native size is given but none", {{"HV_EDID_NATIVE", ""}}, [](const VirtioGPUSettings& s) {
         // An empty text still counts as given, which lets later code tell an unusable size from
         // no setting at all.
         EXPECT_TRUE(s.edidNativeGiven);
         EXPECT_FALSE(s.edidNative);
       }},
      {"the 3D layer's own settings travel inside", {{"HV_GPU3D", "1"}, {"HV_GPU3D_RENDERER", "Virgl"}},
       [](const VirtioGPUSettings& s) {
         // readVirtioGPUSettings fills the nested 3D settings too, with the renderer's name
         // already in lower case.
         EXPECT_TRUE(s.gpu3d.enabled);
         EXPECT_EQ(s.gpu3d.renderer, "virgl");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(readVirtioGPUSettings(c.env));
  }
}

TEST(BoardSettingsVDisplay, SettingsSwitchOnOnlyWithExactlyOne) {
  struct Case {
    base::Environment env;
    // The fields are the statistics switch, the frame switch and the interval in seconds, which is
    // 1 by default.
    VDisplayStatsSettings settings;
  };
  // The three are read independently: frames can be on while statistics are off, and "2.5" changes
  // the interval without touching a switch. The unusable "abc" keeps 1.0.
  const Case cases[] = {
      {{}, {false, false, 1.0}},
      {{{"HV_VDISPLAY_STATS", "1"}}, {true, false, 1.0}},
      {{{"HV_VDISPLAY_STATS", "yes"}, {"HV_VDISPLAY_FRAMES", "1"}}, {false, true, 1.0}},
      {{{"HV_VDISPLAY_STATS", "1"}, {"HV_VDISPLAY_STATS_SEC", "2.5"}}, {true, false, 2.5}},
      {{{"HV_VDISPLAY_STATS_SEC", "abc"}}, {false, false, 1.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(readVDisplayStatsSettings(c.env), c.settings);
}

// Reads against "/h" as the home folder, so the three folders that HV_SHARE_HOME stands for
// resolve to /h/Desktop, /h/Documents and /h/Downloads, all writable.
TEST(BoardSettingsVirtioFS, SettingsFromEnvironment) {
  const std::string shares = R"([{"name":"docs","path":"/s","readOnly":true}])";
  const std::vector<ShareSpec> docs{ShareSpec("docs", "/s", true)};
  struct Case {
    base::Environment env;
    // The fields are the device's switch, its trace and its shares. HV_VIRTIOFS "0" turns the
    // device off and empties the shares but leaves the trace as asked; shares that are not JSON
    // give an empty list with the device still on.
    VirtioFSSettings want;
  } cases[] = {
      {{}, {true, false, {}}},
      {{{"HV_SHARES", shares}}, {true, false, docs}},
      {{{"HV_SHARES", shares}, {"HV_VIRTIOFS", "1"}, {"HV_TRACE_FS", "1"}}, {true, true, docs}},
      {{{"HV_SHARES", shares}, {"HV_VIRTIOFS", ""}, {"HV_TRACE_FS", "yes"}}, {true, false, docs}},
      {{{"HV_SHARES", shares}, {"HV_VIRTIOFS", "no"}}, {true, false, docs}},
      {{{"HV_SHARES", shares}, {"HV_VIRTIOFS", "0"}, {"HV_TRACE_FS", "1"}}, {false, true, {}}},
      {{{"HV_SHARES", "not json"}}, {true, false, {}}},
      {{{"HV_SHARE_HOME", "1"}},
       {true, false, {ShareSpec("Desktop", "/h/Desktop", false), ShareSpec("Documents", "/h/Documents", false),
                      ShareSpec("Downloads", "/h/Downloads", false)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readVirtioFSSettings(c.env, "/h"), c.want) << ::testing::PrintToString(c.env);
  }
}

// Sizes are rounded up to a power of two and held to 2048 MiB: 300 gives 512, 3 gives 4, 5000
// gives 2048, and 0 stays 0. Above 256 MiB the BAR is 64-bit; where that is switched off or the
// board has no such window, the size drops to 256. HV_GPU3D_BAR64 "1" also makes a smaller window
// 64-bit.
TEST(BoardSettingsGPU3D, WindowSizeAndBarKindAsRead) {
  struct Case {
    base::Environment env;
    // The expected window in MiB after rounding and limiting, not the number asked for. Unusable
    // text gives 1024, and then HV_GPU3D_HOSTMEM_MB is not consulted: "abc" beside its "64" still
    // gives 1024, while "64" alone is used.
    uint64_t mib;
    bool bar64;
    // Has a default so that just the rows for a board without a 64-bit PCI window need to name it.
    bool pciWindow64 = true;
  } cases[] = {
      {{{"HV_GPU3D", "1"}}, 1024, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", " 300 "}}, 512, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "200"}}, 256, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "200"}, {"HV_GPU3D_BAR64", "1"}}, 256, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "5000"}}, 2048, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "1024"}, {"HV_GPU3D_BAR64", "0"}}, 256, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_BAR64", "0"}}, 256, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "0"}}, 0, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "1"}}, 1, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "3"}}, 4, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "+8"}}, 8, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "-0"}}, 0, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "abc"}, {"HV_GPU3D_HOSTMEM_MB", "64"}}, 1024,
       true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "-5"}}, 1024, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "99999999999999999999"}}, 1024, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "abc"}, {"HV_GPU3D_BAR64", "0"}}, 256, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTMEM_MB", "64"}}, 64, false},
      // A board without a 64-bit PCI window refuses the 64-bit BAR whatever is asked.
      {{{"HV_GPU3D", "1"}}, 256, false, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_BAR64", "1"}, {"HV_GPU3D_HOSTVIS_MB", "2048"}}, 256, false, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "64"}}, 64, false, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_HOSTVIS_MB", "0"}}, 0, false, false},
  };
  for (const auto& c : cases) {
    // Two steps are tested together: the reader turns the text into settings, and
    // GPU3DConfig::from applies the size and BAR rules for the board's window.
    auto config = GPU3DConfig::from(readGPU3DSettings(c.env), c.pciWindow64);
    // The config is dereferenced below, so a missing one must end the test here; an EXPECT would
    // carry on into an empty optional.
    ASSERT_TRUE(config);
    std::string label = c.pciWindow64 ? "" : "(no 64-bit window) ";
    for (auto& [k, v] : c.env) label += k + "=" + v + " ";
    // A shift by 20 turns MiB into bytes: 256 becomes 268435456.
    EXPECT_EQ(config->hostVisibleBytes, c.mib << 20) << label;
    EXPECT_EQ(config->hostVisibleBAR64, c.bar64) << label;
  }
}

TEST(BoardSettingsGPU3D, OnlyExactlyOneTurnsItOnAndTheRendererIsLowerCased) {
  // from gives no config at all when 3D is off, so callers see an absent value and not a disabled
  // config.
  EXPECT_FALSE(GPU3DConfig::from(GPU3DSettings{}));
  EXPECT_FALSE(GPU3DConfig::from(readGPU3DSettings({{"HV_GPU3D", "true"}})));
  EXPECT_FALSE(GPU3DConfig::from(readGPU3DSettings({{"HV_GPU3D", "yes"}})));
  auto plain = GPU3DConfig::from(readGPU3DSettings({{"HV_GPU3D", "1"}}));
  // The renderer when none is named.
  EXPECT_EQ(plain->renderer, "loopback");
  EXPECT_FALSE(plain->virglLibrary);
  auto virgl = GPU3DConfig::from(readGPU3DSettings(
      {{"HV_GPU3D", "1"}, {"HV_GPU3D_RENDERER", "VIRGL"}, {"HV_GPU3D_VIRGL_LIB", " /x.so"}, {"HV_GPU3D_VIRGL_FLAGS", "0x1c2"}}));
  EXPECT_EQ(virgl->renderer, "virgl");
  EXPECT_EQ(virgl->virglLibrary, " /x.so") << "kept as it stands";
  // The flags text may be hexadecimal with its prefix: "0x1c2" is 450.
  EXPECT_EQ(virgl->virglFlags, 0x1C2);
  EXPECT_FALSE(plain->virglFlags) << "the library's default flags";
}

// An interval of 0 means no statistics, and unusable or negative texts end there too: "abc" and
// "-3" both give 0, while the fraction "0.5" is kept.
TEST(BoardSettingsGPU3D, StatsIntervalAndRejectLog) {
  struct Case {
    base::Environment env;
    double interval;
    bool rejects;
  } cases[] = {
      {{{"HV_GPU3D", "1"}}, 0, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_STATS", "5"}, {"HV_GPU3D_LOG_REJECTS", "1"}}, 5, true},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_STATS", "0.5"}, {"HV_GPU3D_LOG_REJECTS", "yes"}}, 0.5, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_STATS", "0"}}, 0, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_STATS", "abc"}}, 0, false},
      {{{"HV_GPU3D", "1"}, {"HV_GPU3D_STATS", "-3"}}, 0, false},
  };
  for (const auto& c : cases) {
    const GPU3DSettings s = readGPU3DSettings(c.env);
    // Every row sets HV_GPU3D to "1", so a bad interval or log text must not switch the 3D layer
    // off.
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.statsInterval, c.interval);
    EXPECT_EQ(s.logRejects, c.rejects);
  }
  // The counterpart to the rows above, where the layer is on in each case.
  EXPECT_FALSE(readGPU3DSettings({{"HV_GPU3D", "0"}}).enabled);
}

TEST(BoardSettingsAudio, TraceOnlyWithTheValueOne) {
  struct Case {
    // Optional, so that the absent variable and the empty text are separate rows; both leave the
    // trace off.
    std::optional<std::string> value;
    bool trace;
  } cases[] = {{"1", true}, {std::nullopt, false}, {"0", false}, {"yes", false}, {"", false}};
  for (const Case& c : cases) {
    base::Environment env;
    if (c.value) env["HV_TRACE_AUDIO"] = *c.value;
    EXPECT_EQ(readAudioSettings(env).trace, c.trace) << c.value.value_or("(absent)");
  }
}

TEST(BoardSettingsAudio, HostSwitches) {
  // The host part is copied out of the temporary settings, so `s` stays valid after this
  // statement.
  auto s = readAudioSettings(
      {{"HV_AUDIO_IDLE_STOP", "0"}, {"HV_AUDIO_STATS", "+5"}, {"HV_AUDIO_TEST_START_DELAY_MS", "x1"}}).host;
  EXPECT_FALSE(s.idleStopEnabled);
  // A plus sign is accepted in front of the number.
  EXPECT_EQ(s.statsInterval, 5);
  // A delay that does not parse becomes 0, that is, no delay.
  EXPECT_EQ(s.testStartDelayMs, 0);
  // Again the text decides and not its value: "00" does not stop the idle stop.
  EXPECT_TRUE(readAudioSettings({{"HV_AUDIO_IDLE_STOP", "00"}}).host.idleStopEnabled);
}

TEST(BoardSettingsAudio, ModeFromItsVariable) {
  EXPECT_EQ(readAudioSettings({}).mode, AudioMode::off);
  // Blanks and tabs around the mode are dropped and capitals are ignored.
  EXPECT_EQ(readAudioSettings({{"HV_AUDIO", " Duplex\t"}}).mode, AudioMode::duplex);
  EXPECT_EQ(readAudioSettings({{"HV_AUDIO", "mic"}}).mode, AudioMode::input);
  // The variable names a mode and is not a switch, so "true" matches nothing and audio stays off.
  EXPECT_EQ(readAudioSettings({{"HV_AUDIO", "true"}}).mode, AudioMode::off);
}

// The number stored is one less than the number asked for, with requests above 15 held to 15: 4
// gives 3, 15 gives 14, and 16 or 99 also give 14. Asking for 1 gives 0, the same as unusable
// text. No blanks are allowed here, unlike the boot menu wait, and just one sign.
TEST(BoardSettingsStorage, GrantedNVMeQueuesFromTheVariablesText) {
  struct Case {
    const char* value;
    uint32_t n;
  } cases[] = {{nullptr, 0}, {"1", 0}, {"2", 1}, {"4", 3}, {"+4", 3}, {"15", 14},
               {"16", 14}, {"99", 14}, {"-3", 0}, {"4x", 0}, {"", 0}, {" 4", 0}, {"++4", 0}};
  for (const auto& c : cases) {
    base::Environment env;
    // The null pointer marks the unset row and must not reach the map, since making a std::string
    // from null is undefined.
    if (c.value) env["HV_NVME_QUEUES"] = c.value;
    EXPECT_EQ(readStorageSettings(env).nvmeQueues, c.n) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace pivla::settings
