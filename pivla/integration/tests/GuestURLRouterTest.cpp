/*
 * Drives the URL router against a route table file in the test's home folder and a fake agent
 * port. Guest exports go in through handle and end up in the file; links go in through open and
 * become messages to the guest, entries in pendingOpens or toasts; switching a route saves the
 * file first, then has the shims rebuilt, then changes the Mac's default handler. The tests write
 * the table before calling the router and read results from the file, the port, the toast and
 * standard error. Timeouts run on the virtual loop, while work of other threads needs drain or
 * waitFor.
 */
#include "pivla/integration/GuestURLRouter.h"

#include "pivla/integration/tests/AppsMenuTestSupport.h"
#include "vmm/integration/URLSchemeRoutingTable.h"

namespace pivla::integrationtest {
namespace {

using davoz::URLSchemeMessage;
using davoz::URLSchemeRoute;
using davoz::URLSchemeRoutingTable;

// A registry export with one scheme: the class key carries a "URL Protocol" value and has an open
// command beneath it. Backslashes and quotes are escaped twice, once for the export format and
// once for C++.
const char* kExport =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\spotify]\r\n"
    "@=\"URL:Spotify\"\r\n"
    "\"URL Protocol\"=\"\"\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\spotify\\shell\\open\\command]\r\n"
    "@=\"\\\"C:\\\\Spotify\\\\Spotify.exe\\\" \\\"%1\\\"\"\r\n";

class GuestURLRouterTest : public AppsMenuTest {
 protected:
  void SetUp() override {
    startMenu({{"HV_APP_SHIMS", "1"}});
    ready(4);
    // The router's table path is worked out from the same home folder, so the tests and the router
    // share one file.
    tableURL = URLSchemeRoutingTable::sharedURL(home.path());
  }
  GuestURLRouter& router() { return menu->urlRouter(); }
  std::vector<URLSchemeMessage> sentURL() const {
    std::vector<URLSchemeMessage> out;
    for (auto& m : port->sentOf<davoz::AgentMessage::URLScheme>()) out.push_back(m.message);
    return out;
  }
  void table(std::vector<URLSchemeRoute> routes) {
    // A fresh home may not have the folder yet, and the file cannot be written without it.
    std::filesystem::create_directories(std::filesystem::path(tableURL).parent_path());
    URLSchemeRoutingTable(std::move(routes)).save(tableURL);
  }
  std::string tableURL;
};

TEST_F(GuestURLRouterTest, SchemeRequestsAreSpacedAMinuteApartUnlessForced) {
  router().requestSchemes(false);
  // One second short of the minute, so the next unforced request is swallowed.
  loop.advance(59);
  router().requestSchemes(false);
  EXPECT_EQ(sentURL().size(), 1u);
  router().requestSchemes(true);
  auto sent = sentURL();
  ASSERT_EQ(sent.size(), 2u);
  auto* second = std::get_if<URLSchemeMessage::Request>(&sent[1].value);
  ASSERT_NE(second, nullptr);
  // The swallowed request used up no sequence number: the forced one is the second sent and
  // carries 2.
  EXPECT_EQ(second->seq, 2);
}

TEST_F(GuestURLRouterTest, ExportIsMergedIntoTheTableAndAnInvalidOneChangesNothing) {
  std::string err = captured([&] { router().handle({URLSchemeMessage::Schemes{1, "garbage", false}}); });
  EXPECT_EQ(err, "[url] konuk şema listesi boş/geçersiz; tablo değişmedi\n");
  // An unusable export must not even create an empty table, let alone overwrite an existing one.
  EXPECT_FALSE(std::filesystem::exists(tableURL));

  err = captured([&] { router().handle({URLSchemeMessage::Schemes{2, kExport, true}}); });
  auto saved = URLSchemeRoutingTable::load(tableURL);
  ASSERT_EQ(saved.routes.size(), 1u);
  EXPECT_EQ(saved.routes[0].scheme, "spotify");
  EXPECT_EQ(saved.routes[0].vm, "Oyun VM");
  // Whether a new route starts enabled is left open here; the log line and the menu's check mark
  // just have to agree with the saved file.
  const std::string on = saved.routes[0].enabled ? "1" : "0";
  EXPECT_EQ(err, "[url] konukta 1 şema; yönlendirilebilir 1, açık " + on + " (liste kırpıldı)\n");

  // The menu lists this VM's routes from the file.
  auto item = router().menuItem(true);
  ASSERT_NE(item->submenu(), nullptr);
  EXPECT_EQ(item->submenu()->itemAtIndex(0)->title, saved.routes[0].title() + " — spotify:");
  EXPECT_EQ(item->submenu()->itemAtIndex(0)->state,
            saved.routes[0].enabled ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
}

TEST_F(GuestURLRouterTest, OnlyTheFirstEightURLsGoAndQuotesAreEscaped) {
  table({URLSchemeRoute("spotify", "Oyun VM", "\"C:\\Spotify\\Spotify.exe\" \"%1\"", std::nullopt, true)});
  std::vector<std::string> urls;
  // Nine links, one over the limit of eight. Each contains raw quotes, which would end the quoted
  // "%1" argument of the open command early.
  for (int i = 0; i < 9; ++i) urls.push_back("spotify:track:" + std::to_string(i) + "\"x\"");
  router().open(urls);
  auto sent = sentURL();
  ASSERT_EQ(sent.size(), 8u);
  auto* first = std::get_if<URLSchemeMessage::Open>(&sent[0].value);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->url, "spotify:track:0%22x%22");
  // Each link that was sent waits for its answer; the ninth leaves no entry behind.
  EXPECT_EQ(router().pendingOpens().size(), 8u);
}

TEST_F(GuestURLRouterTest, StatusAnswersAndTheSixSecondTimeout) {
  table({URLSchemeRoute("spotify", "Oyun VM", "spotify.exe %1", std::nullopt, true),
         URLSchemeRoute("zoommtg", "Başka VM", "zoom.exe %1", std::nullopt, true)});
  // The two spotify links go to the guest. The zoommtg route belongs to another VM and steam has
  // no route, so neither is sent, and the toast of the last link is the one left showing.
  router().open({"spotify:a", "spotify:b", "zoommtg:x", "steam:y"});
  EXPECT_EQ(parts.controller->toast->text(), "steam: bağlantıları Windows'a yönlendirilmiyor (Windows Uygulamaları › Bağlantı Türleri)");
  ASSERT_EQ(router().pendingOpens().size(), 2u);
  // The answer is matched by number: 1 settles "spotify:a", while "spotify:b" stays pending for
  // the timeout below.
  std::string err = captured([&] { router().handle({URLSchemeMessage::OpenStatus{1, davoz::URLOpenState::opened, 0, ""}}); });
  EXPECT_EQ(err, "[url] #1 spotify: açıldı\n");
  router().handle({URLSchemeMessage::OpenStatus{99, davoz::URLOpenState::unregistered, 0, ""}});
  EXPECT_EQ(parts.controller->toast->text(), "Windows'ta : bağlantılarını açan uygulama yok");
  // Just past six seconds on the virtual clock; the link still unanswered is given up and removed.
  loop.advance(6.1);
  EXPECT_EQ(parts.controller->toast->text(), "Windows araçları bağlantıya yanıt vermedi (araçları güncelleyin)");
  EXPECT_TRUE(router().pendingOpens().empty());
}

TEST_F(GuestURLRouterTest, OtherVMsRouteAndMissingAgentAreToasted) {
  table({URLSchemeRoute("zoommtg", "Başka VM", "zoom.exe %1", std::nullopt, true),
         URLSchemeRoute("spotify", "Oyun VM", "spotify.exe %1", std::nullopt, true)});
  router().open({"zoommtg:x"});
  EXPECT_EQ(parts.controller->toast->text(), "zoommtg: bağlantıları Başka VM VM'ine yönlendirilmiş");
  // The route is on and belongs to this VM, so the closed port is the sole reason the link is not
  // sent.
  port->setOpen(false);
  router().open({"spotify:x"});
  EXPECT_EQ(parts.controller->toast->text(), "Windows araçları bağlı değil");
  EXPECT_TRUE(sentURL().empty());
}

TEST_F(GuestURLRouterTest, SwitchingOnRebuildsTheShimsAndMakesTheOpenerTheDefault) {
  // The scheme is off for this VM and on for another, which is why the item's tooltip names the VM
  // that holds it now.
  table({URLSchemeRoute("spotify", "Oyun VM", "spotify.exe %1", std::nullopt, false),
         URLSchemeRoute("spotify", "Başka VM", "spotify.exe %1", std::nullopt, true)});
  apps({davoz::GuestApp{"Paint", "mspaint.exe", std::nullopt, std::nullopt}});
  // Lets the shim work started by the app list finish, so that the checks below see the sync
  // caused by the switch.
  menu->shims().drain();
  auto item = router().menuItem(true);
  auto toggle = item->submenu()->itemAtIndex(0);
  EXPECT_EQ(toggle->toolTip, "Şu an Başka VM VM'ine yönlendiriliyor; açarsanız oradan kapanır.");
  std::string err = captured([&] { ASSERT_TRUE(item->submenu()->performActionForItemAtIndex(0)); });
  EXPECT_EQ(err, "[url] spotify: açıldı (kullanıcı)\n");
  menu->shims().drain();
  // Draining finishes the shim work, but the result still has to arrive on the main queue, so the
  // loop is run until the toast appears.
  ASSERT_TRUE(waitFor([&] { return parts.controller->toast->symbol() == "link"; }));
  EXPECT_EQ(parts.controller->toast->text(), "spotify: bağlantıları artık Oyun VM içinde açılır");
  auto opener = AppShimSync::readManifest(menu->shims().vmFolder() + "/Windows'ta Aç.app");
  ASSERT_TRUE(opener && opener->urlTypes);
  EXPECT_EQ(opener->urlTypes->at(0).scheme, "spotify");
  // The Mac side points at the opener app of this VM, whose manifest now declares the scheme, and
  // not at a separate app for each scheme.
  EXPECT_EQ(registry->defaultHandlerForURLScheme("spotify"), davoz::AppShim::openerBundleID("Oyun VM"));
}

// An owner that records what the router asks of it and holds the resync's completion.
class RecordingRouterOwner : public GuestURLRouter::Owner {
 public:
  // Symbol and text are joined so that one comparison checks both.
  void urlToast(const std::string& text, const std::string& symbol) override { toasts.push_back(symbol + " " + text); }
  void resyncURLShims(std::function<void()> completion) override {
    ++resyncs;
    // Kept and not run, so a test can look at the state between the request and its completion.
    pending = std::move(completion);
  }
  std::string openerApp() override { return opener; }
  std::vector<std::string> toasts;
  int resyncs = 0;
  std::function<void()> pending;
  std::string opener;
};

TEST_F(GuestURLRouterTest, ASwitchedOnRouteWaitsForItsOwnersResyncBeforeTheDefaultHandler) {
  table({URLSchemeRoute("spotify", "Oyun VM", "spotify.exe %1", std::nullopt, false)});
  auto owner = std::make_shared<RecordingRouterOwner>();
  owner->opener = home.path() + "/Yok.app";
  auto own = GuestURLRouter::make("Oyun VM", tableURL, owner, {}, recording);
  // The route is off and false is passed, yet the table is saved as on: the flag is not the wanted
  // state.
  captured([&] { own->setRoute("spotify", false); });
  EXPECT_TRUE(URLSchemeRoutingTable::load(tableURL).routes.at(0).enabled);
  ASSERT_EQ(owner->resyncs, 1);
  EXPECT_TRUE(owner->toasts.empty()) << "nothing is made the default before the shims are rebuilt";
  ASSERT_TRUE(owner->pending);
  captured([&] {
    owner->pending();
    // The workspace's answer comes later, so the loop must run. A failed ASSERT here leaves just
    // the lambda, and the comparison below still runs.
    ASSERT_TRUE(waitFor([&] { return !owner->toasts.empty(); }));
  });
  // The opener the owner names is not there: the workspace refuses it.
  EXPECT_EQ(owner->toasts, (std::vector<std::string>{"exclamationmark.triangle spotify: Mac'te varsayılan yapılamadı"}));
}

TEST_F(GuestURLRouterTest, ARouterWhoseOwnerIsGoneStillSavesTheSwitchButAsksNothingOfIt) {
  table({URLSchemeRoute("spotify", "Oyun VM", "spotify.exe %1", std::nullopt, false)});
  auto owner = std::make_shared<RecordingRouterOwner>();
  auto own = GuestURLRouter::make("Oyun VM", tableURL, owner, {}, recording);
  std::weak_ptr<RecordingRouterOwner> gone = owner;
  owner.reset();
  // Proves that the router holds no strong reference to its owner; whoever makes a router must
  // keep the owner alive.
  ASSERT_TRUE(gone.expired());
  captured([&] { own->setRoute("spotify", false); });
  EXPECT_TRUE(URLSchemeRoutingTable::load(tableURL).routes.at(0).enabled);
  own->open({"spotify:x"});  // no agent: its toast has nowhere to go
  // A link that could not be sent must not stay behind as pending.
  EXPECT_TRUE(own->pendingOpens().empty());
}

}  // namespace
}  // namespace pivla::integrationtest
