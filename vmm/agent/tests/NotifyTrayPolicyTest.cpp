#include "vmm/agent/NotifyTrayPolicy.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using V = ToastGate::Verdict;

GuestToast toast(int64_t id, std::string app, std::string title,
                 std::optional<std::string> aumid = std::nullopt) {
  return {id, std::move(app), std::move(aumid), std::move(title), "body", std::nullopt};
}

TEST(ToastGate, PerApplicationAndGlobalRateLimits) {
  ToastGate g(30, 10, 3, 6);
  EXPECT_EQ(g.check(toast(1, "A", "t1"), 0), V::show);
  EXPECT_EQ(g.check(toast(2, "A", "t2"), 1), V::show);
  EXPECT_EQ(g.check(toast(3, "A", "t3"), 2), V::show);
  EXPECT_EQ(g.check(toast(4, "A", "t4"), 3), V::rateLimited);
  EXPECT_EQ(g.check(toast(5, "A", "t5"), 10.5), V::show);  // the toast of time 0 aged out at 10

  ToastGate global(30, 10, 3, 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(global.check(toast(i, "app" + std::to_string(i), "t"), i), V::show);
  EXPECT_EQ(global.check(toast(6, "app6", "t"), 6), V::rateLimited);
}

TEST(ToastGate, DuplicatesByIdAndByContent) {
  ToastGate g(30, 10, 1, 6);
  EXPECT_EQ(g.check(toast(1, "A", "x"), 0), V::show);
  EXPECT_EQ(g.check(toast(2, "A", "y"), 1), V::rateLimited);
  EXPECT_EQ(g.check(toast(2, "A", "y"), 20), V::duplicate);  // refused ids stay remembered
  EXPECT_EQ(g.check(toast(3, "A", "x"), 29.9), V::duplicate);
  EXPECT_EQ(g.check(toast(4, "A", "x"), 30), V::show);
  // The aumid is the application key.
  ToastGate k(30, 10, 1, 6);
  EXPECT_EQ(k.check(toast(1, "Same", "a", "id.one"), 0), V::show);
  EXPECT_EQ(k.check(toast(2, "Same", "b", "id.two"), 0), V::show);
  EXPECT_EQ(ToastGate::key(toast(1, "A", "T", "U")), "U\x1fT\x1f" "body");
}

TEST(ToastGate, RemembersAtMost512Ids) {
  ToastGate g(0.5, 1, 1000, 1000);
  for (int i = 0; i < 513; ++i) EXPECT_EQ(g.check(toast(i, "A", std::to_string(i)), i), V::show);
  EXPECT_EQ(g.check(toast(0, "A", "again"), 600), V::show);
  EXPECT_EQ(g.check(toast(512, "A", "again2"), 601), V::duplicate);
}

TEST(TrayMenuModel, Titles) {
  struct Case {
    std::string tip, title;
  } cases[] = {
      {"\n\n  Wi-Fi  \nconnected", "Wi-Fi"},
      {"   ", "Adsız simge"},
      {"", "Adsız simge"},
      {"   \nWi-Fi", "Adsız simge"},
      {"\t\xC2\xA0Ses\r\n", "Ses"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(61, 'x'), std::string(59, 'x') + "…"},
      {"a\xE2\x80\xA8" "b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayMenuModel::title(c.tip), c.title) << c.tip;
}

TEST(TrayMenuModel, IconsAreRememberedPerIdAndDuplicatesDropped) {
  TrayMenuModel m;
  EXPECT_EQ(m.seq(), -1);
  EXPECT_TRUE(m.apply(1, {{1, "A", "P", false}}));
  EXPECT_FALSE(m.apply(2, {{1, "A", std::nullopt, false}}));  // keeps icon P
  EXPECT_EQ(m.row(1)->icon, "P");
  EXPECT_TRUE(m.apply(3, {{5, "first", {}, false}, {5, "second", "Q", true}, {6, "o", {}, true}}));
  EXPECT_EQ(m.rows().size(), 2u);
  EXPECT_EQ(m.row(5)->title, "first");
  EXPECT_EQ(m.row(5)->icon, std::nullopt);
  EXPECT_EQ(m.visibleRows().size(), 1u);
  EXPECT_EQ(m.overflowRows().at(0).id, 6);
  EXPECT_TRUE(m.apply(4, {{1, "A", {}, false}}));  // id 1 went away in between: no icon now
  EXPECT_EQ(m.row(1)->icon, std::nullopt);
  EXPECT_FALSE(m.apply(2, {{1, "A", {}, false}}));
  EXPECT_EQ(m.seq(), 2);
  m.reset();
  EXPECT_EQ(m.seq(), -1);
  EXPECT_TRUE(m.rows().empty());
}

TEST(GuestIntegrationSetting, FromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    GuestIntegrationSetting setting;
  } cases[] = {
      {std::nullopt, GuestIntegrationSetting::coherenceOnly},
      {"TRUE", GuestIntegrationSetting::always},
      {" 1", GuestIntegrationSetting::coherenceOnly},
      {"Never", GuestIntegrationSetting::never},
      {"coherence", GuestIntegrationSetting::coherenceOnly},
      {"", GuestIntegrationSetting::coherenceOnly},
      {"yes", GuestIntegrationSetting::always},
      {"0", GuestIntegrationSetting::never},
  };
  for (const auto& c : cases) EXPECT_EQ(guestIntegrationSetting(c.env), c.setting) << c.env.value_or("<none>");
  EXPECT_TRUE(enabled(GuestIntegrationSetting::always, false));
  EXPECT_FALSE(enabled(GuestIntegrationSetting::never, true));
  EXPECT_TRUE(enabled(GuestIntegrationSetting::coherenceOnly, true));
}

}  // namespace
}  // namespace davoz
