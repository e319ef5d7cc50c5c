/*
 * Follows the battery saver from the host's power readings to the text shown to the user. Policies
 * and power states go in as plain values, and their limits, reasons and statuses are compared; the
 * host's state is read from an imitation of the sysfs tree in a scratch folder. A status is also
 * turned into notification data and back, first directly and then over an in-process bus. The
 * indicator test combines several named entries, each with a policy and an optional status, into
 * one title and detail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/InProcessBackend.h"
#include "vmm/runner/BatterySaver.h"

namespace davoz {
namespace {

using Mode = BatterySaverMode;

TEST(BatterySaver, ActiveRuleReasonsAndLimits) {
  // In these cases reason is empty while the saver is inactive, but statusReason has text either
  // way, because a status also tells why saving is off.
  struct Case {
    BatterySaverPolicy policy;
    HostPowerState power;
    bool active;
    std::optional<double> cpu;
    double interval;
    std::optional<std::string> reason;
    std::string statusReason;
  };
  // The 60 comes back below as a CPU fraction of 0.6, the 30 as an interval of 1/30, and the 20 is
  // the battery threshold in percent.
  BatterySaverPolicy auto20(Mode::auto_, 60, 30, 20);
  // The power braces hold on battery, low power mode and charge. The threshold is inclusive: 20
  // activates, 21 does not. An unknown charge on battery activates too, as does low power mode on
  // mains at 90. A limit of 100 gives no CPU fraction at all, although the saver is active.
  const Case cases[] = {
      {auto20, {true, false, 20}, true, 0.6, 1.0 / 30, "pil %20 ≤ %20", "pil %20 ≤ %20"},
      {auto20, {true, false, 21}, false, std::nullopt, 0, std::nullopt, "pil %21 > %20"},
      {auto20, {true, false, std::nullopt}, true, 0.6, 1.0 / 30, "pil", "pil"},
      {auto20, {false, false, 10}, false, std::nullopt, 0, std::nullopt, "prizde"},
      {auto20, {false, true, 90}, true, 0.6, 1.0 / 30, "Düşük Güç Kipi", "Düşük Güç Kipi"},
      {BatterySaverPolicy(Mode::auto_), {true, false, 50}, true, 0.6, 1.0 / 30, "pil", "pil"},
      {BatterySaverPolicy(Mode::always, 100), {false, false, std::nullopt}, true, std::nullopt,
       1.0 / 30, "her zaman", "her zaman"},
      {BatterySaverPolicy(Mode::off), {true, true, 5}, false, std::nullopt, 0, std::nullopt,
       "kapalı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusReason);
    EXPECT_EQ(c.policy.isActive(c.power), c.active);
    EXPECT_EQ(c.policy.cpuFraction(c.power), c.cpu);
    EXPECT_DOUBLE_EQ(c.policy.minPresentInterval(c.power), c.interval);
    EXPECT_EQ(c.policy.reason(c.power), c.reason);
    auto status = BatterySaverStatus::make(c.policy, c.power, false);
    EXPECT_EQ(status.active, c.active);
    EXPECT_EQ(status.reason, c.statusReason);
  }
  // A charge of 5 is under the threshold of 20, so the policy alone would be active; the last
  // argument, the game flag, overrides it and supplies its own reason.
  auto game = BatterySaverStatus::make(auto20, {true, false, 5}, true);
  EXPECT_EQ(game, BatterySaverStatus(Mode::auto_, false, "Oyun Kipi", true));
  EXPECT_EQ(game.userInfo().at("game"), "1");
}

TEST(BatterySaver, BatteryPercent) {
  using P = std::optional<int64_t>;
  // Each row holds the current figure, the maximum and the expected percentage. A zero maximum, a
  // negative figure or a missing one gives nothing; 1050 of 1000 is capped at 100. Results are
  // rounded to the nearest: 1 of 3 gives 33, 2 of 3 gives 67.
  const std::tuple<P, P, P> cases[] = {
      {0, 0, std::nullopt}, {512, 1024, 50}, {1050, 1000, 100}, {-1, 100, std::nullopt},
      {std::nullopt, 100, std::nullopt}, {1, 3, 33}, {2, 3, 67}, {INT64_MAX, 1, 100},
      // Figures beyond 64-bit products keep their ratio.
      {90'000'000'000'000'000, 100'000'000'000'000'000, 90}, {INT64_MAX / 2, INT64_MAX, 50},
      {INT64_MAX, INT64_MAX, 100}};
  for (auto& [cur, max, want] : cases) EXPECT_EQ(HostPowerState::batteryPercentOf(cur, max), want);
}

TEST(BatterySaver, HostStateFromSysfs) {
  base::testing::ScratchDir dir("battery");
  // An ofstream does not create folders, so the parents are made first. Writing the same path
  // again replaces its value, which the second half of the test uses.
  auto write = [&](const std::string& rel, const std::string& value) {
    std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
    std::ofstream(dir / rel) << value << "\n";
  };
  write("class/power_supply/AC/type", "Mains");
  write("class/power_supply/AC/online", "0");
  write("class/power_supply/BAT0/type", "Battery");
  write("class/power_supply/BAT0/charge_now", "1800");
  write("class/power_supply/BAT0/charge_full", "4000");
  write("firmware/acpi/platform_profile", "low-power");
  // Mains offline means on battery, the low-power profile sets the second flag, and 1800 of 4000
  // is 45 percent.
  EXPECT_EQ(HostPowerState::current(dir.path()), HostPowerState(true, true, 45));
  write("class/power_supply/AC/online", "1");
  write("firmware/acpi/platform_profile", "performance");
  EXPECT_EQ(HostPowerState::current(dir.path()), HostPowerState(false, false, 45));
  // A missing tree is no error: it reads as mains power, normal mode and unknown charge.
  EXPECT_EQ(HostPowerState::current(dir / "none"), HostPowerState(false, false, std::nullopt));
}

TEST(BatterySaver, StatusUserInfoCodec) {
  using notify::UserInfo;
  auto status = BatterySaverStatus(Mode::auto_, true, "pil %18 ≤ %20", false);
  auto info = status.notificationUserInfo();
  // Flags are encoded as the texts "1" and "0", not as numbers or booleans.
  EXPECT_EQ(status.userInfo(), (std::map<std::string, std::string>{
                                   {"v", "1"}, {"mode", "auto"}, {"active", "1"},
                                   {"reason", "pil %18 ≤ %20"}, {"game", "0"}}));
  EXPECT_EQ(BatterySaverStatus::fromUserInfo(&info), status);

  struct Case {
    UserInfo info;
    std::optional<BatterySaverStatus> want;
  };
  // The mode must be a known name and active must be "1" or "0" as text, otherwise nothing is
  // decoded. The reason has fallbacks: "-" for a blank one while inactive, "etkin" for an absent
  // one while active, "Oyun Kipi" when the game flag is set. A boolean game value counts as unset,
  // and white space around a reason is cut off.
  const Case cases[] = {
      {{{"mode", "auto"}, {"active", "true"}}, std::nullopt},
      {{{"mode", "auto"}, {"active", int64_t(1)}}, std::nullopt},
      {{{"mode", "sometimes"}, {"active", "1"}}, std::nullopt},
      {{{"active", "1"}}, std::nullopt},
      {{{"mode", "off"}, {"active", "0"}, {"reason", "  "}}, BatterySaverStatus(Mode::off, false, "-", false)},
      {{{"mode", "always"}, {"active", "1"}}, BatterySaverStatus(Mode::always, true, "etkin", false)},
      {{{"mode", "auto"}, {"active", "0"}, {"game", "1"}, {"reason", int64_t(3)}},
       BatterySaverStatus(Mode::auto_, false, "Oyun Kipi", true)},
      {{{"mode", "auto"}, {"active", "0"}, {"game", true}, {"reason", " \tprizde\n"}},
       BatterySaverStatus(Mode::auto_, false, "prizde", false)},
  };
  for (const auto& c : cases) EXPECT_EQ(BatterySaverStatus::fromUserInfo(&c.info), c.want);
  EXPECT_EQ(BatterySaverStatus::fromUserInfo(nullptr), std::nullopt);
}

TEST(BatterySaver, StatusRoundTripsThroughTheDistributedCentre) {
  auto bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runner(bus->connect(4242, 501));
  notify::DistributedNotificationCenter app(bus->connect(100, 501));
  std::optional<BatterySaverStatus> received;
  std::string object;
  // The callback writes to the locals above by reference, so they are declared before it and
  // outlive the delivery.
  app.addObserver(BatterySaverStatus::changedName, std::nullopt, nullptr,
                  [&](const notify::DistributedNotification& n) {
                    received = BatterySaverStatus::fromUserInfo(&n.userInfo);
                    object = n.object.value_or("");
                  });
  auto status = BatterySaverStatus::make(BatterySaverPolicy(Mode::always, 40, 20),
                                         HostPowerState(false, false, 90), false);
  runner.post(BatterySaverStatus::changedName, "4242", status.notificationUserInfo());
  // Nothing waits between the post and this line, so the in-process bus has to deliver before post
  // returns.
  EXPECT_EQ(received, status);
  EXPECT_EQ(object, "4242");
}

TEST(BatterySaver, Indicator) {
  BatterySaverPolicy autoPolicy(Mode::auto_), always(Mode::always);
  HostPowerState mains(false, false, 80);
  auto mixed = BatteryIndicator::evaluate(
      {{"Win", autoPolicy, BatterySaverStatus(Mode::auto_, false, "prizde", false)},
       {"Dev", always, BatterySaverStatus(Mode::always, false, "Oyun Kipi", true)}},
      mains);
  ASSERT_TRUE(mixed);
  // The two entries have different modes, so there is no common one and the title says "Karışık",
  // with both reasons side by side.
  EXPECT_EQ(mixed->mode, std::nullopt);
  EXPECT_EQ(mixed->title(), "Pil: Karışık — tasarruf kapalı (prizde, Oyun Kipi)");
  // Only Dev gets a line, because the game suspends its saving; Win is merely idle on mains.
  EXPECT_EQ(mixed->detail(), "Dev: Oyun Kipi — tasarruf askıda");

  // A is off by its policy, B by its status although its policy is automatic. With no entry left
  // to show, there is no indicator at all.
  EXPECT_EQ(BatteryIndicator::evaluate({{"A", BatterySaverPolicy(Mode::off), std::nullopt},
                                        {"B", autoPolicy,
                                         BatterySaverStatus(Mode::off, false, "kapalı", false)}},
                                       mains),
            std::nullopt);

  HostPowerState battery(true, false, 40);
  // Without statuses the outcome is worked out from the policies and the host's state. The shared
  // reason appears once in the title but once per entry in the detail.
  auto two = BatteryIndicator::evaluate({{"A", autoPolicy, std::nullopt}, {"B", autoPolicy, std::nullopt}},
                                        battery);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->title(), "Pil: Otomatik — tasarruf etkin (pil)");
  EXPECT_EQ(two->detail(), "A: pil\nB: pil");

  BatterySaverPolicy t50(Mode::auto_, 60, 30, 50), t30(Mode::auto_, 60, 30, 30);
  auto idle = BatteryIndicator::evaluate({{"A", t50, std::nullopt}, {"B", t30, std::nullopt}},
                                         HostPowerState(true, false, 64));
  ASSERT_TRUE(idle);
  // A charge of 64 is above both thresholds, 50 and 30; the reason names the higher, the first to
  // be reached as the battery drains.
  EXPECT_EQ(idle->idleReason, "pil %64 > %50");
  EXPECT_EQ(idle->title(), "Pil: Otomatik — tasarruf kapalı (pil %64 > %50)");
  EXPECT_EQ(idle->detail(), std::nullopt);
  // With no policies given there is no threshold to compare with, so the reason is just "pilde".
  EXPECT_EQ(BatterySaverPolicy::inactiveReason({}, HostPowerState(true, false, 64)), "pilde");
}

TEST(BatterySaver, ModeNames) {
  // Going through the list of modes means that a mode added there without a name that parses back
  // fails here.
  for (auto m : allBatterySaverModes()) EXPECT_EQ(parseBatterySaverMode(toString(m)), m);
  // Parsing is case-sensitive; the stored name is "auto".
  EXPECT_EQ(parseBatterySaverMode("Auto"), std::nullopt);
  EXPECT_EQ(title(Mode::auto_), "Pille çalışırken");
  EXPECT_EQ(title(Mode::off), "Kapalı");
  EXPECT_EQ(title(Mode::always), "Her zaman");
}

}  // namespace
}  // namespace davoz
