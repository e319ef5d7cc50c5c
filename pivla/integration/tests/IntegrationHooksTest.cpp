/*
 * Checks the wiring between the bridge, the window and the main menu: install hands back an object
 * whose create builds the integrations, and attachGuestApps ties an applications menu to a
 * window's controller. Both steps are run twice to show that a repeat gives the same object.
 */
#include "pivla/integration/IntegrationHooks.h"

#include <algorithm>

#include "pivla/integration/tests/AppsMenuTestSupport.h"

namespace pivla::integrationtest {
namespace {

class IntegrationHooksTest : public AppsMenuTest {};

TEST_F(IntegrationHooksTest, BridgeCreatesTheIntegrationsOnceAndTheWindowGetsTheApplicationsMenu) {
  IntegrationHooks wiring;
  auto integrations =
      wiring.install({IntegrationSettings::fromEnvironment(
                          {{"HV_GUEST_NOTIFICATIONS", "always"}, {"KELTO_WINAPP", launcher}}, home.path()),
                      home.path(), nullptr});
  ASSERT_TRUE(integrations);
  integrations->create();
  auto first = wiring.integrations();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->notifySetting(), davoz::GuestIntegrationSetting::always);
  // A second create must keep the running integrations; a new set would lose their state.
  integrations->create();
  EXPECT_EQ(wiring.integrations(), first);

  GuestWindow::Info info;
  info.name = "Oyun VM";
  // The window is opened before attaching because its controller and the main menu it fills are
  // both needed below.
  open({}, false, info);
  auto mainMenu = ui::NSApplication::shared().mainMenu();
  ASSERT_NE(mainMenu, nullptr);
  // Counted with the window's own item already in the bar, so an unchanged count later means that
  // attaching reused it.
  const int before = mainMenu->numberOfItems();
  auto apps = wiring.attachGuestApps(parts.controller, mainMenu);
  ASSERT_NE(apps, nullptr);
  EXPECT_EQ(wiring.attachGuestApps(parts.controller, mainMenu), apps);
  // The window's own item gets the menu: the bar holds it once, after "Görünüm".
  EXPECT_EQ(mainMenu->numberOfItems(), before);
  std::vector<std::string> titles;
  for (auto& i : mainMenu->items()) titles.push_back(i->title);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Windows Uygulamaları"), 1) << ::testing::PrintToString(titles);
  auto item = mainMenu->itemWithTitle("Windows Uygulamaları");
  ASSERT_NE(item, nullptr);
  // The place matters as well as the count, since the bar's order is what the user sees.
  EXPECT_EQ(mainMenu->itemAtIndex(4), item);
  EXPECT_EQ(item->submenu(), apps->menu());
  // Opening it from the menu bar fills it (no agent: the not-connected line).
  EXPECT_TRUE(driver.openMenu("Windows Uygulamaları"));
  EXPECT_EQ(apps->menu()->itemAtIndex(0)->title, "Windows araçları bağlı değil");

}

}  // namespace
}  // namespace pivla::integrationtest
