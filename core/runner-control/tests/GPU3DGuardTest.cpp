// The 3D driver report, the guard records and files, the launch decision, the runner variables,
// the step-down ladder, the crash watch and the status line.
#include <gtest/gtest.h>

#include "core/runner-control/GPU3DGuard.h"
#include "core/runner-control/tests/RunnerTestSupport.h"

namespace kelto {
namespace {

using namespace rctest;
using Mode = GPU3DLaunchMode;
using Packages = std::map<std::string, std::string>;

// The driver report that most tests start from. It sits exactly on the edge of combined support:
// sorvan3d is the lowest version accepted in these tests, quellin is lower-case m6 and sorvando is
// absent. Changing any part turns combined expectations into split or safe ones in the decision,
// status and file tests, and the status test also spells out both versions.
const std::string combinedDrivers = "sorvanblob=0.4.20754.941;sorvan3d=0.4.20754.941;quellin=m6";
// Seconds since the clock's epoch, so at(10) comes back as 10 in a stored record. The cast is
// needed because a clock that ticks in whole units does not convert implicitly from a double.
GPU3DGuard::Time at(double s) {
  return GPU3DGuard::Time(std::chrono::duration_cast<GPU3DGuard::Time::duration>(std::chrono::duration<double>(s)));
}

TEST(GPU3DReportTest, Parsing) {
  // Keys are lower-cased, spaces around key and value go, and the blank segment between the two
  // semicolons yields no entry.
  EXPECT_EQ(GPU3DDriverReport::parse("Sorvan3D = 0.4.20754.941 ; ;sorvanblob=1").packages,
            (Packages{{"sorvan3d", "0.4.20754.941"}, {"sorvanblob", "1"}}));
  // An empty value is kept, so "k=" gives k with "". A leading '=' does not make an empty key:
  // "=b" gives the key b without a value.
  EXPECT_EQ(GPU3DDriverReport::parse("a=b=c;k=;=b;x\xe2\x80\x83=Y").packages,
            (Packages{{"a", "b=c"}, {"k", ""}, {"b", ""}, {"x", "Y"}}))
      << "only the first '=' splits; Unicode spaces are trimmed";
  EXPECT_EQ(GPU3DDriverReport::parse("a=1;A=2").packages, (Packages{{"a", "2"}})) << "a later key replaces an earlier one";
  // A newline is not trimmed like a space. It stays in the value and later makes the version
  // unreadable, which costs the guest combined support.
  EXPECT_EQ(GPU3DDriverReport::parse("sorvan3d=1.0\n").packages, (Packages{{"sorvan3d", "1.0\n"}}));
  EXPECT_TRUE(GPU3DDriverReport::parse(";;= ;").packages.empty());
  // Sorting by key makes the signature independent of the order in which the guest lists its
  // packages, so a reordered report still matches an older guard record.
  EXPECT_EQ(GPU3DDriverReport::parse("b=2;a=1").signature(), "a=1;b=2");
  EXPECT_EQ(GPU3DDriverReport::parse("").signature(), "");
}

TEST(GPU3DReportTest, ReadinessAndCombinedSupport) {
  struct Case {
    std::string text;
    bool ready, combined;
  };
  // Ready means that sorvanblob and sorvan3d are both present, even without versions, and that
  // sorvando is not. Combined support also needs quellin to be exactly "m6" and sorvan3d to be at
  // least 0.4.20754.941: a last part of 940 fails, while 0.4.20755 passes with only three parts
  // because 20755 is already greater than 20754.
  const Case cases[] = {
      {"sorvanblob;sorvan3d", true, false},
      {combinedDrivers, true, true},
      {combinedDrivers + ";sorvando=1", false, false},
      {"sorvanblob=1;sorvan3d=0.4.20754.941;quellin=M6", true, false},
      {"sorvanblob=1;sorvan3d=0.4.20754.940;quellin=m6", true, false},
      {"sorvanblob=1;sorvan3d=0.4.20755;quellin=m6", true, true},
      {"sorvanblob=1;quellin=m6;sorvan3d=0.4.20755\n", true, false},
      {"sorvan3d=9", false, false},
  };
  for (const auto& c : cases) {
    auto r = GPU3DDriverReport::parse(c.text);
    EXPECT_EQ(r.isReady(), c.ready) << c.text;
    EXPECT_EQ(r.supportsCombined(), c.combined) << c.text;
  }
}

TEST(GPU3DReportTest, VersionComparison) {
  // A version that runs out of parts while still equal is the lower one here, as 941 has nothing
  // to meet it.
  EXPECT_FALSE(GPU3DGuard::versionAtLeast("0.4.20754", "0.4.20754.941"));
  EXPECT_TRUE(GPU3DGuard::versionAtLeast("1", "0.9.9"));
  // One unreadable part rejects the whole version, although 4 against 1 would already have decided
  // the comparison.
  EXPECT_FALSE(GPU3DGuard::versionAtLeast("0.4.x", "0.1"));
  EXPECT_FALSE(GPU3DGuard::versionAtLeast("", "0"));
  // Empty parts are skipped, so "0..4." reads as 0.4. Counting them as zeros would give 0.0.4,
  // which is below 0.4.
  EXPECT_TRUE(GPU3DGuard::versionAtLeast("0..4.", "0.4"));
  EXPECT_TRUE(GPU3DGuard::versionAtLeast("0.4.20754.941.0", "0.4.20754.941"));
  EXPECT_FALSE(GPU3DGuard::versionAtLeast("99999999999999999999", "1")) << "overflow is unreadable";
}

TEST(GPU3DRecordTest, FileDecoding) {
  // Unknown keys are ignored, whereas a missing or wrongly typed known key makes the whole record
  // absent.
  EXPECT_EQ(GPU3DGuestState::decode(R"({"gpu":"a=1","reportedAt":12.5,"x":1})"), (GPU3DGuestState{"a=1", 12.5}));
  EXPECT_FALSE(GPU3DGuestState::decode(R"({"gpu":"a=1"})"));
  EXPECT_FALSE(GPU3DGuestState::decode(R"({"gpu":1,"reportedAt":1})"));
  EXPECT_FALSE(GPU3DGuestState::decode("[]"));

  EXPECT_EQ(GPU3DGuardState::decode("{}"), GPU3DGuardState{});
  // A time written as a number decodes; one written as text makes the whole state absent.
  GPU3DGuardState yesterday;
  yesterday.crashLoopAt = 1740751509;
  EXPECT_EQ(GPU3DGuardState::decode(R"({"crashLoopAt":1740751509})"), yesterday);
  EXPECT_FALSE(GPU3DGuardState::decode(R"({"crashLoopAt":"2025-02-28"})"));
  // Null is not the same as a missing key: it makes the whole state absent. A writer must
  // therefore leave an unset field out, as encode does.
  EXPECT_FALSE(GPU3DGuardState::decode(R"({"blockedGpu":null})"));
  GPU3DGuardState full{"a=1", 1.5, "b=2", 2.5, "dwm", std::nullopt};
  EXPECT_EQ(GPU3DGuardState::decode(full.encode()), full);
  EXPECT_EQ(full.encode().find("blockedCause"), std::string::npos) << "absent fields are left out";

  EXPECT_FALSE(GPU3DDesktopFailure::decode(R"({"starts":3})"));
  EXPECT_EQ(GPU3DDesktopFailure::decode(R"({"layout":"split"})"), (GPU3DDesktopFailure{"split", std::nullopt, std::nullopt}));
  // Decoding accepts any text as the layout. An unknown name is turned away only when the failure
  // is committed.
  EXPECT_EQ(GPU3DDesktopFailure::decode(R"({"layout":"x","starts":4,"at":9})"), (GPU3DDesktopFailure{"x", 4, 9.0}));
  // A fractional count is not rounded; it discards the record.
  EXPECT_FALSE(GPU3DDesktopFailure::decode(R"({"layout":"split","starts":4.5})"));
}

TEST(GPU3DGuardDecisionTest, Decide) {
  GPU3DGuestState combined{combinedDrivers, 1};
  // Guard records hold the sorted signature, not the raw report text. For this report it begins
  // with quellin, while the text begins with sorvanblob, so a record made from the raw text would
  // not match.
  std::string sig = combined.report().signature();
  GPU3DGuardState split;
  split.splitOnlyGpu = sig;
  GPU3DGuardState blocked;
  blocked.blockedGpu = sig;
  auto win = VMGuestOS::windows;
  EXPECT_EQ(GPU3DGuard::decide(false, win, {}, combined, std::nullopt), Mode::off());
  // The guest system is looked at before the override and the records: a Linux guest gets direct
  // 3D despite both "off" and a block.
  EXPECT_EQ(GPU3DGuard::decide(true, VMGuestOS::linux, {{"HV_GPU3D", "off"}}, std::nullopt, blocked), Mode::direct());
  // On Windows, "off" in any letter case switches off the guard, not 3D, so the VM starts in full
  // split mode even without a report.
  EXPECT_EQ(GPU3DGuard::decide(true, win, {{"HV_GPU3D", "Off"}}, std::nullopt, std::nullopt), Mode::full(GPU3DLayout::split));
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, std::nullopt, std::nullopt), Mode::safe(GPU3DSafeReason::noReport));
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, GPU3DGuestState{"sorvanblob;sorvan3d;sorvando", 1}, std::nullopt),
            Mode::safe(GPU3DSafeReason::drivers));
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, combined, blocked), Mode::safe(GPU3DSafeReason::crashLoop));
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, combined, split), Mode::full(GPU3DLayout::split));
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, combined, std::nullopt), Mode::full(GPU3DLayout::combined));
  // These drivers are ready, but without quellin they do not support combined, so split is chosen
  // with no guard record involved.
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, GPU3DGuestState{"sorvanblob=1;sorvan3d=1", 1}, std::nullopt),
            Mode::full(GPU3DLayout::split));
  // A driver update gives a new signature: the records no longer apply.
  GPU3DGuestState updated{"sorvanblob=0.4.20755;sorvan3d=0.4.20755;quellin=m6", 1};
  EXPECT_EQ(GPU3DGuard::decide(true, win, {}, updated, blocked), Mode::full(GPU3DLayout::combined));
}

TEST(GPU3DGuardDecisionTest, ApplySetsAndRemovesVariables) {
  const Environment full3D = VMConfig::gpu3DEnvironment();
  Environment env = full3D;
  GPU3DGuard::apply(Mode::off(), env, {}, std::nullopt, std::nullopt, true);
  GPU3DGuard::apply(Mode::direct(), env, {}, std::nullopt, std::nullopt, true);
  // Off and direct modes leave the environment untouched; not even the guard variable is added.
  EXPECT_EQ(env, full3D);

  env = full3D;
  GPU3DGuard::apply(Mode::safe(GPU3DSafeReason::crashLoop), env, {{"HV_GPU3D_SPLIT", "0"}}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(env, (Environment{{"HV_GPU", "vdisplay"}, {"HV_GPU3D_SPLIT", "1"}, {"HV_GPU3D_GUARD", "safe:crashloop"}}))
      << "the extraEnv key stays (with the value the environment already holds from extraEnv)";

  env = full3D;
  env["HV_GPU"] = "virtio";
  GPU3DGuardState blocked;
  blocked.blockedGpu = "a=1";
  // A key set in extraEnv belongs to the user, so HV_GPU stays "virtio" instead of becoming
  // "vdisplay". HV_GPU3D_SPLIT is not in extraEnv this time and is removed. The record has no
  // blockedCause, which is reported as "crashloop".
  GPU3DGuard::apply(Mode::safe(GPU3DSafeReason::crashLoop), env, {{"HV_GPU", "virtio"}}, blocked, std::nullopt, true);
  EXPECT_EQ(env, (Environment{{"HV_GPU", "virtio"}, {"HV_GPU3D_GUARD", "safe:crashloop"},
                              {"HV_GPU3D_GUARD_BLOCKED", "a=1"}, {"HV_GPU3D_GUARD_CAUSE", "crashloop"}}));

  env = {{"HV_GPU3D", "off"}};
  GPU3DGuard::apply(Mode::full(GPU3DLayout::split), env, {{"HV_GPU3D", "off"}}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(env, (Environment{{"HV_GPU3D", "off"}, {"HV_GPU3D_GUARD", "full:split"}, {"HV_GPU3D_SPLIT", "1"}}));

  GPU3DGuestState guest{combinedDrivers, 1};
  GPU3DGuardState split;
  split.splitOnlyGpu = guest.report().signature();
  split.splitCause = "dwm";
  env.clear();
  GPU3DGuard::apply(Mode::full(GPU3DLayout::split), env, {}, split, guest, false);
  EXPECT_EQ(env, (Environment{{"HV_GPU3D_GUARD", "full:split"}, {"HV_GPU3D_SPLIT", "1"}, {"HV_GPU3D_GUARD_CAUSE", "dwm"}}));
  env.clear();
  // The split record still matches this guest, but its cause is reported only when the split
  // layout is actually launched.
  GPU3DGuard::apply(Mode::full(GPU3DLayout::combined), env, {}, split, guest, false);
  EXPECT_EQ(env, (Environment{{"HV_GPU3D_GUARD", "full:combined"}, {"HV_GPU3D_SPLIT", "0"}}));
}

// Two early resets in a row trip the watch. The first returns false and is only counted; the
// second returns true and sets the count back to zero, so the next layout starts afresh. A boot
// counts only below 180 seconds: 179.9 does, 180 does not.
TEST(GPU3DGuardDecisionTest, CrashWatch) {
  GPU3DCrashWatch watch;
  auto full = Mode::full(GPU3DLayout::combined);
  EXPECT_FALSE(watch.bootEnded(full, true, 10, false));
  EXPECT_TRUE(watch.bootEnded(full, true, 179.9, false));
  EXPECT_EQ(watch.count, 0);
  struct Breaker {
    Mode mode;
    bool reset;
    double uptime;
    bool reported;
  };
  // Each entry breaks the run in one way: a long enough uptime, an end that was no reset, a guest
  // that reported, or a mode other than full.
  for (const auto& b : {Breaker{full, true, 180, false}, Breaker{full, false, 10, false}, Breaker{full, true, 10, true},
                        Breaker{Mode::safe(GPU3DSafeReason::noReport), true, 10, false}}) {
    // Counts one early reset so that the breaker has something to clear. It would return true if
    // the previous breaker had left a count behind.
    EXPECT_FALSE(watch.bootEnded(full, true, 10, false));
    EXPECT_FALSE(watch.bootEnded(b.mode, b.reset, b.uptime, b.reported));
    EXPECT_EQ(watch.count, 0);
  }
}

TEST(GPU3DGuardDecisionTest, StatusTexts) {
  auto win = VMGuestOS::windows;
  EXPECT_EQ(GPU3DGuard::statusText(true, VMGuestOS::linux, std::nullopt, std::nullopt),
            "Durum: Linux konuğu – 3D doğrudan açılır (virtio-gpu + Venus; 3D koruması yalnız Windows içindir).");
  EXPECT_NE(GPU3DGuard::statusText(true, win, GPU3DGuestState{"sorvando=1", 1}, std::nullopt)
                .find("Durum: 3D sürücüleri kurulu değil (Windows'ta morvexpak ekran sürücüsü var) – araçlar"),
            std::string::npos);
  GPU3DGuestState guest{combinedDrivers, 1};
  EXPECT_EQ(GPU3DGuard::statusText(true, win, guest, std::nullopt),
            "Durum: 3D sürücüleri kurulu (sorvanblob 0.4.20754.941, sorvan3d 0.4.20754.941); VM tam 3D ile açılır, "
            "masaüstü (DWM) GPU'da.");
  // With 3D switched off, the sentence about how the VM will start is dropped. A package without a
  // version prints as empty text, hence the space before the comma.
  EXPECT_EQ(GPU3DGuard::statusText(false, win, GPU3DGuestState{"sorvanblob;sorvan3d", 1}, std::nullopt),
            "Durum: 3D sürücüleri kurulu (sorvanblob , sorvan3d ).");
  GPU3DGuardState blocked;
  // The block must carry this guest's signature to show up in the status; the cause "dwm" then
  // selects the desktop wording.
  blocked.blockedGpu = guest.report().signature();
  blocked.blockedCause = "dwm";
  EXPECT_EQ(GPU3DGuard::statusText(true, win, guest, blocked),
            "Durum: Windows masaüstü (DWM) 3D ile art arda çöktü; VM 3D'siz (güvenli kip) açılıyor. Misafir araçlarını "
            "yeniden kurun ya da bu kutuyu kapatıp yeniden açarak 3D'yi tekrar deneyin.");
}

TEST(GPU3DBundleTest, LadderOverTheFiles) {
  Store store;
  VMBundle& b = store.bundle;
  // With this setting off, the launch mode is off whatever the files say, and the ladder could not
  // be observed.
  b.config.gpu3D = true;
  // Without a report nothing can be recorded.
  EXPECT_EQ(GPU3DBundle::blockGPU3D(b, GPU3DLayout::combined, GPU3DStepCause::crashLoop, at(10)),
            Mode::safe(GPU3DSafeReason::crashLoop));
  // A record is tied to a driver signature, so without a report the step down applies to the
  // returned mode only and no file is written.
  EXPECT_FALSE(exists(GPU3DFiles::guardURL(b)));

  writeText(GPU3DFiles::guestURL(b), R"({"gpu":")" + combinedDrivers + R"(","reportedAt":5})");
  EXPECT_EQ(GPU3DBundle::launchMode(b), Mode::full(GPU3DLayout::combined));
  // The return value is the mode for the next start. launchMode then works it out again from the
  // files, which shows that the step was stored.
  EXPECT_EQ(GPU3DBundle::blockGPU3D(b, GPU3DLayout::combined, GPU3DStepCause::crashLoop, at(10)), Mode::full(GPU3DLayout::split));
  EXPECT_EQ(GPU3DBundle::launchMode(b), Mode::full(GPU3DLayout::split));
  EXPECT_EQ(GPU3DBundle::blockGPU3D(b, GPU3DLayout::split, GPU3DStepCause::crashLoop, at(20)),
            Mode::safe(GPU3DSafeReason::crashLoop));
  EXPECT_EQ(GPU3DBundle::launchMode(b), Mode::safe(GPU3DSafeReason::crashLoop));
  auto state = GPU3DFiles::guardState(b);
  ASSERT_TRUE(state);
  // The second step adds to the record instead of replacing it: the split time from the first step
  // is still there.
  EXPECT_EQ(state->splitAt, 10);
  EXPECT_EQ(state->crashLoopAt, 20);
  EXPECT_FALSE(state->blockedCause);

  // Reset forgets the failures but keeps the guest's report. Without the report, the next start
  // would be safe mode rather than combined.
  GPU3DFiles::resetGPU3DGuard(b);
  EXPECT_EQ(GPU3DBundle::launchMode(b), Mode::full(GPU3DLayout::combined));
  GPU3DFiles::resetGPU3DGuard(b);  // nothing left: nothing happens
  EXPECT_TRUE(exists(GPU3DFiles::guestURL(b)));
}

// The runner writes both files with the gpu3d layer's writers; the launch must read what they wrote.
TEST(GPU3DBundleTest, ReadsTheFilesTheRunnerWrites) {
  Store store;
  VMBundle& b = store.bundle;
  davoz::GPU3DGuestReport::write(combinedDrivers, b.url, 1740837000.5);
  EXPECT_EQ(GPU3DFiles::guestState(b), (GPU3DGuestState{combinedDrivers, 1740837000.5}));

  davoz::GPU3DDesktopWatch::writeFailure("combined", 3, b.url, 7);
  auto commit = GPU3DBundle::commitDesktopFailure(b, at(30));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->failure, (GPU3DDesktopFailure{"combined", 3, 7.0}));
}

TEST(GPU3DBundleTest, DesktopFailureIsFoldedInOnce) {
  Store store;
  VMBundle& b = store.bundle;
  b.config.gpu3D = true;
  writeText(GPU3DFiles::guestURL(b), R"({"gpu":")" + combinedDrivers + R"(","reportedAt":5})");
  writeText(GPU3DFiles::desktopFailureURL(b), R"({"layout":"combined","starts":3,"at":7})");
  // Works out the state a commit would store, while leaving the files alone. The commit below gets
  // the same time, so the two states can be compared whole, times included.
  auto effective = GPU3DBundle::effectiveGuardState(b, at(30));
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->splitCause, "dwm");
  EXPECT_FALSE(exists(GPU3DFiles::guardURL(b))) << "the effective state writes nothing";
  EXPECT_NE(GPU3DGuard::statusText(true, VMGuestOS::windows, GPU3DFiles::guestState(b), effective)
                .find("birleşik düzende masaüstü (DWM) GPU'da açılamadı"),
            std::string::npos);

  auto commit = GPU3DBundle::commitDesktopFailure(b, at(30));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->failure, (GPU3DDesktopFailure{"combined", 3, 7.0}));
  EXPECT_EQ(commit->next, Mode::full(GPU3DLayout::split));
  EXPECT_FALSE(exists(GPU3DFiles::desktopFailureURL(b)));
  EXPECT_EQ(GPU3DFiles::guardState(b), effective);
  // The commit removed the failure file, so one failure cannot step the ladder down twice.
  EXPECT_FALSE(GPU3DBundle::commitDesktopFailure(b, at(31)));

  // Unreadable text and an unknown layout are not recorded, but their file is still removed, so it
  // does not come up again at the next commit.
  for (const char* bad : {"not json", R"({"layout":"sideways"})"}) {
    writeText(GPU3DFiles::desktopFailureURL(b), bad);
    EXPECT_FALSE(GPU3DBundle::commitDesktopFailure(b, at(40)));
    EXPECT_FALSE(exists(GPU3DFiles::desktopFailureURL(b))) << bad;
  }
  b.config.guestOS = VMGuestOS::linux;
  // The failure is well formed, so the Linux guest is the only reason to drop it: the file goes
  // and the guard state stays as it was.
  writeText(GPU3DFiles::desktopFailureURL(b), R"({"layout":"split"})");
  EXPECT_FALSE(GPU3DBundle::commitDesktopFailure(b, at(50)));
  EXPECT_FALSE(exists(GPU3DFiles::desktopFailureURL(b)));
  EXPECT_EQ(GPU3DFiles::guardState(b), effective);
}

}  // namespace
}  // namespace kelto
