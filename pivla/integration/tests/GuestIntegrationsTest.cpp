/*
 * Checks when the guest is told to report its notifications and tray, and what happens to the
 * reports that come back. The wanted state follows from the setting and, for the seamless-only
 * setting, from seamless mode. A pass each second compares it with what was last sent, and agent
 * events make the subscriptions go out again. Tests move the loop by hand, then read the messages
 * sent, the status item and the tray model.
 */
#include "pivla/integration/GuestIntegrations.h"

#include "pivla/integration/IntegrationHooks.h"
#include "pivla/integration/tests/IntegrationTestSupport.h"

namespace pivla::integrationtest {
namespace {

using NTM = davoz::NotifyTrayMessage;

class GuestIntegrationsTest : public IntegrationTest {};

// Flags in the order they were sent, so one comparison checks both how many subscriptions went out
// and what each said.
std::vector<bool> enabledOf(const std::vector<NTM::NotifySubscribe>& v) {
  std::vector<bool> out;
  for (auto& s : v) out.push_back(s.enabled);
  return out;
}
std::vector<bool> enabledOf(const std::vector<NTM::TraySubscribe>& v) {
  std::vector<bool> out;
  for (auto& s : v) out.push_back(s.enabled);
  return out;
}

// With no settings given, both features are wanted only during seamless mode. No event is posted
// when the mode changes; the pass that runs each second has to notice it.
TEST_F(GuestIntegrationsTest, SeamlessOnlySettingFollowsSeamlessModeWithinASecond) {
  start();
  connect();
  // "Off" is sent too, so the guest is told explicitly and does not have to assume it.
  EXPECT_EQ(enabledOf(sentOf<NTM::NotifySubscribe>()), std::vector<bool>{false});
  EXPECT_EQ(enabledOf(sentOf<NTM::TraySubscribe>()), std::vector<bool>{false});
  // The tray object exists even while unwanted; only its status item is missing.
  ASSERT_TRUE(integrations->trayMade());
  EXPECT_EQ(integrations->tray().item(), nullptr);

  seamless = true;
  loop.advance(1.0);
  EXPECT_EQ(enabledOf(sentOf<NTM::NotifySubscribe>()), (std::vector<bool>{false, true}));
  EXPECT_EQ(enabledOf(sentOf<NTM::TraySubscribe>()), (std::vector<bool>{false, true}));
  auto item = integrations->tray().item();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->toolTip(), "Windows sistem tepsisi");
  ASSERT_NE(item->image(), nullptr);
  // A template image is drawn by the system in the menu bar's own colour, so it suits light and
  // dark bars.
  EXPECT_TRUE(item->image()->isTemplate);

  // Steady state: nothing more is sent.
  loop.advance(3.0);
  // Three more passes find the wanted state equal to the one last sent, and the count stays at 2:
  // the "off" at connect and the "on" after it.
  EXPECT_EQ(sentOf<NTM::NotifySubscribe>().size(), 2u);

  seamless = false;
  loop.advance(1.0);
  EXPECT_EQ(enabledOf(sentOf<NTM::NotifySubscribe>()), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(integrations->tray().item(), nullptr);
}

// Upper and mixed case are accepted, and the log shows the setting each word was taken as:
// "ALWAYS" gives always and "Off" gives never.
TEST_F(GuestIntegrationsTest, SettingsAreReadWithoutRegardToCaseAndLogged) {
  std::string err = captured([&] { start({{"HV_GUEST_NOTIFICATIONS", "ALWAYS"}, {"HV_GUEST_SYSTRAY", "Off"}}); });
  EXPECT_EQ(err, "[v5] bildirimler: always, tepsi: never\n");
  err = captured([&] { connect(); });
  EXPECT_EQ(err, "[v5] bildirim aboneliği: açık\n[v5] tepsi aboneliği: kapalı\n");
  EXPECT_TRUE(integrations->notificationsEnabled());
  EXPECT_FALSE(integrations->trayEnabled());
}

// A guest that has just connected, or a new user session in it, may know nothing of earlier
// subscriptions. Both are therefore repeated even though the wanted state has not changed.
TEST_F(GuestIntegrationsTest, EveryAgentEventSendsBothSubscriptionsAgain) {
  start({{"HV_GUEST_NOTIFICATIONS", "1"}, {"HV_GUEST_SYSTRAY", "1"}});
  connect();
  loop.advance(2.0);
  // One message for each feature. The two seconds of passes after the connection added none.
  ASSERT_EQ(sent().size(), 2u);
  for (const char* event : {GuestAgentBridge::agentConnected, GuestAgentBridge::userSessionStarted}) {
    port->clearSent();
    center.post(event);
    EXPECT_EQ(enabledOf(sentOf<NTM::NotifySubscribe>()), std::vector<bool>{true}) << event;
    EXPECT_EQ(enabledOf(sentOf<NTM::TraySubscribe>()), std::vector<bool>{true}) << event;
  }
  port->clearSent();
  center.post(GuestAgentBridge::agentDisconnected);
  // Losing the agent clears the record of what was sent. With that gone, the next pass sees a
  // difference and sends both again; the port is still open in this test, so they go through.
  EXPECT_FALSE(integrations->sentNotify().has_value());
  loop.advance(1.0);
  EXPECT_EQ(sent().size(), 2u);
}

// Both features are set to always, so the agent's version alone holds them back: nothing is sent
// and no status item appears.
TEST_F(GuestIntegrationsTest, AgentOlderThanFiveGetsNoSubscriptionAndNoTrayItem) {
  start({{"HV_GUEST_NOTIFICATIONS", "always"}, {"HV_GUEST_SYSTRAY", "always"}});
  connect(4);
  loop.advance(3.0);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(ui::NSStatusBar::systemStatusBar().items().empty());
}

TEST_F(GuestIntegrationsTest, RefusedSendIsRetriedEverySecondUntilItGoesThrough) {
  start({{"HV_GUEST_NOTIFICATIONS", "always"}, {"HV_GUEST_SYSTRAY", "never"}});
  // The greeting and the event are given separately instead of through `connect()`, so that the
  // port already refuses when the first subscription is tried.
  port->hello(5);
  port->refuseSends = true;
  center.post(GuestAgentBridge::agentConnected);
  loop.advance(2.0);
  EXPECT_TRUE(sent().empty());
  // A state is recorded as sent only once the port has taken it. Recording it earlier would make
  // the next pass see no difference, and the guest would never be told.
  EXPECT_FALSE(integrations->sentNotify().has_value());
  port->refuseSends = false;
  loop.advance(1.0);
  EXPECT_EQ(enabledOf(sentOf<NTM::NotifySubscribe>()), std::vector<bool>{true});
  EXPECT_EQ(integrations->sentNotify(), std::optional<bool>(true));
}

// Reports may still be on their way when a feature is switched off, so each is checked on arrival
// and dropped if unwanted.
TEST_F(GuestIntegrationsTest, ReportsArriveOnlyWhileWanted) {
  start({{"HV_GUEST_NOTIFICATIONS", "never"}, {"HV_GUEST_SYSTRAY", "never"}});
  connect();
  auto self = integrations;
  guestSays({NTM::NotifyToast{{1, "Posta", std::nullopt, "Yeni ileti", "Merhaba", std::nullopt}}});
  guestSays({NTM::TrayItems{1, {{7, "Ses", std::nullopt, false}}}});
  EXPECT_EQ(self->notifications()->postedCount(), 0);
  EXPECT_TRUE(self->notifications()->banners().empty());
  EXPECT_TRUE(self->tray().model().rows().empty());

  // The wanted state is read as each report arrives, before any new subscription is sent.
  seamless = true;
  // The old integrations go before new ones start with other settings. There is no `connect()`
  // this time, so acceptance cannot depend on a subscription having been sent.
  integrations.reset();
  start({{"HV_GUEST_NOTIFICATIONS", "coherence"}, {"HV_GUEST_SYSTRAY", "coherence"}});
  // `self` still held the first set until here. Reassigning it lets go of that set before the next
  // reports are given.
  self = integrations;
  guestSays({NTM::NotifyToast{{2, "Posta", std::nullopt, "Yeni ileti", "Merhaba", std::nullopt}}});
  guestSays({NTM::TrayItems{1, {{7, "Ses", std::nullopt, false}}}});
  EXPECT_EQ(self->notifications()->postedCount(), 1);
  ASSERT_EQ(self->notifications()->banners().size(), 1u);
  EXPECT_EQ(self->notifications()->banners()[0]->titleText(), "Yeni ileti");
  ASSERT_EQ(self->tray().model().rows().size(), 1u);
  EXPECT_EQ(self->tray().model().rows()[0].title, "Ses");
}

// Loss of the agent is handled in two steps: the event clears the rows and icons at once, and the
// pass that follows takes the status item away.
TEST_F(GuestIntegrationsTest, AgentLossEmptiesTheMenuAndTheNextPassRemovesTheItem) {
  start({{"HV_GUEST_SYSTRAY", "always"}});
  connect();
  guestSays({NTM::TrayItems{3, {{7, "Ses", pngBase64(8, 8, 255, 0, 0), false}}}});
  auto& tray = integrations->tray();
  ASSERT_NE(tray.item(), nullptr);
  ASSERT_EQ(tray.model().rows().size(), 1u);
  ASSERT_EQ(tray.cachedIcons(), 1u);

  // The port is closed before the event is posted, so the event's handler already finds no open
  // connection.
  port->setOpen(false);
  center.post(GuestAgentBridge::agentDisconnected);
  EXPECT_TRUE(tray.model().rows().empty());
  EXPECT_EQ(tray.cachedIcons(), 0u);
  // -1 stands for "no list held"; the list received above was number 3.
  EXPECT_EQ(tray.model().seq(), -1);
  ASSERT_EQ(tray.menu()->numberOfItems(), 2);
  // The menu is not left blank while the item is still there: its second row says that the agent
  // is not connected.
  EXPECT_EQ(tray.menu()->itemAtIndex(1)->title, "Konuk ajanı bağlı değil");
  EXPECT_NE(tray.item(), nullptr);  // until the next pass
  loop.advance(1.0);
  EXPECT_EQ(tray.item(), nullptr);
}

// Icons belong to the session that reported them. A new session clears them even though the tray
// is still wanted, and so does the tray becoming unwanted.
TEST_F(GuestIntegrationsTest, ANewUserSessionOrTheTraySwitchedOffForgetsTheMirroredIcons) {
  start({{"HV_GUEST_SYSTRAY", "coherence"}});
  seamless = true;
  connect();
  auto& tray = integrations->tray();
  guestSays({NTM::TrayItems{3, {{7, "Ses", std::nullopt, false}}}});
  ASSERT_EQ(tray.model().rows().size(), 1u);
  center.post(GuestAgentBridge::userSessionStarted);
  EXPECT_TRUE(tray.model().rows().empty());
  EXPECT_EQ(tray.model().seq(), -1);

  // A fresh list fills the model again, so the second half starts with something to forget.
  guestSays({NTM::TrayItems{4, {{8, "Ağ", std::nullopt, false}}}});
  ASSERT_EQ(tray.model().rows().size(), 1u);
  seamless = false;
  loop.advance(1.0);
  EXPECT_EQ(enabledOf(sentOf<NTM::TraySubscribe>()).back(), false);
  EXPECT_TRUE(tray.model().rows().empty());
  EXPECT_EQ(tray.model().seq(), -1);
}

// The hooks are made but nothing is started, so the command has no integrations to go to and must
// answer with a log line instead of failing.
TEST_F(GuestIntegrationsTest, TestCommandBeforeStartOnlySaysSo) {
  std::string err = captured([&] {
    IntegrationHooks wiring;
    wiring.testCommand({"notif", "dump"});
    loop.runUntilIdle();
  });
  EXPECT_EQ(err, "[v5-test] tümleşme başlamadı\n");
}

TEST_F(GuestIntegrationsTest, TrayAndNotifTestCommands) {
  start({{"HV_GUEST_SYSTRAY", "always"}, {"HV_GUEST_NOTIFICATIONS", "never"}});
  connect();
  // The second icon is marked hidden. It is still listed by the dump, with a mark, and still takes
  // clicks.
  guestSays({NTM::TrayItems{3, {{7, "Ses", std::nullopt, false}, {9, "Ağ", std::nullopt, true}}}});
  port->clearSent();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // An id may carry a plus sign, and an unknown button such as "middle" counts as left. "12" is a
  // well-formed id that is not in the list, so it gets its own message. "x7", a missing id and
  // 99999999999999999999, which is larger than a 64-bit integer can hold, all get the usage line.
  const std::vector<Case> cases = {
      {{"tray", "click", "7"}, "[tepsi] tık left → 7\n"},
      {{"tray", "click", "+7", "middle"}, "[tepsi] tık left → 7\n"},
      {{"tray", "click", "9", "right"}, "[tepsi] tık right → 9\n"},
      {{"tray", "click", "9", "double"}, "[tepsi] tık double → 9\n"},
      {{"tray", "click", "12"}, "[tepsi] bilinmeyen simge 12\n"},
      {{"tray", "click", "x7"}, "[v5-test] kullanım: tray click <id> [left|right|double]\n"},
      {{"tray", "click", "99999999999999999999"}, "[v5-test] kullanım: tray click <id> [left|right|double]\n"},
      {{"tray", "click"}, "[v5-test] kullanım: tray click <id> [left|right|double]\n"},
      {{"tray", "shot"}, ""},
      {{"notif"}, "[v5-test] bilinmeyen: notif\n"},
      {{"tray", "dump"},
       "[v5-test] tepsi: ayar=always etkin=true görünür=true seq=3 [7 \"Ses\" simge=false] [9 \"Ağ\" simge=false "
       "gizli]\n"},
      {{"notif", "dump"},
       "[v5-test] bildirim: ayar=never etkin=false sistem=false izin=false gösterilen=0 atlanan=0 afiş=[] son=-\n"},
      {{"notif", "click"}, "[v5-test] gösterilmiş bildirim yok\n"},
  };
  for (const auto& c : cases) {
    std::string err = captured([&] {
      integrations->handleTestCommand(c.words);
      // The loop is run inside the capture, so output that a command leaves for later still counts
      // towards its own case.
      loop.runUntilIdle();
    });
    EXPECT_EQ(err, c.err) << c.words.size();
  }
  std::vector<std::pair<int64_t, davoz::GuestTrayButton>> clicks;
  for (auto& c : sentOf<NTM::TrayClick>()) clicks.emplace_back(c.id, c.button);
  // Only the four accepted commands reached the guest. The unknown id and the malformed ones sent
  // nothing.
  EXPECT_EQ(clicks, (std::vector<std::pair<int64_t, davoz::GuestTrayButton>>{
                        {7, davoz::GuestTrayButton::left},
                        {7, davoz::GuestTrayButton::left},
                        {9, davoz::GuestTrayButton::right},
                        {9, davoz::GuestTrayButton::doubleClick}}));
}

}  // namespace
}  // namespace pivla::integrationtest

namespace pivla::integrationtest {
namespace {

// A runner without a window has no loop to draw a banner or a tray item: toasts are only logged
// (and still answer a click), and the guest is told not to report its tray.
TEST_F(GuestIntegrationsTest, WithoutAWindowToastsAreLoggedAndTheTrayIsNotAsked) {
  // Set before `start()`, so the integrations find no window from their first step on.
  links->windowless = true;
  start({{"HV_GUEST_NOTIFICATIONS", "always"}, {"HV_GUEST_SYSTRAY", "always"}});
  connect();
  loop.advance(2.0);
  EXPECT_EQ(enabledOf(sentOf<NTM::NotifySubscribe>()), std::vector<bool>{true});
  // The setting says always, yet the guest is told no: without a window the tray has nowhere to be
  // shown.
  EXPECT_EQ(enabledOf(sentOf<NTM::TraySubscribe>()), std::vector<bool>{false});

  // Windows are counted before and after, so the check does not depend on none being open
  // beforehand.
  const size_t windows = ui::NSWindow::allWindows().size();
  guestSays(NTM{NTM::TrayItems{1, {davoz::GuestTrayItem{7, "Bulut", std::nullopt, false}}}});
  std::string err = captured([&] {
    guestSays(NTM{NTM::NotifyToast{davoz::GuestToast{9, "Posta", std::nullopt, "Yeni ileti", "b", std::nullopt}}});
  });
  // With a window a second line would give the banner's number; here the toast's own line is the
  // only one.
  EXPECT_EQ(err, "[bildirim] Posta: Yeni ileti\n");
  auto& notes = *integrations->notifications();
  EXPECT_EQ(notes.postedCount(), 1);
  EXPECT_TRUE(notes.banners().empty());
  EXPECT_EQ(ui::NSWindow::allWindows().size(), windows);
  EXPECT_TRUE(ui::NSStatusBar::systemStatusBar().items().empty());

  // No banner exists to be clicked, so the command falls back on the last toast and sends its id,
  // 9.
  integrations->handleTestCommand({"notif", "click"});
  const auto activations = sentOf<NTM::NotifyActivate>();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].id, 9);
}

}  // namespace
}  // namespace pivla::integrationtest
