/*
 * Follows a guest's toast from `post()` to the screen and a click on it back to the guest. A toast
 * first passes the duplicate check and the rate limits, then goes either to a banner drawn by the
 * application or to the system's notification server. A click on either ends as an activation
 * message carrying the toast's id and aumid. Most tests use the notifications of running
 * integrations; those for the system path build their own with options and a private bus.
 */
#include "pivla/integration/GuestNotifications.h"

#include <filesystem>

#include "base/testing/ScratchDir.h"
#include "pivla/integration/tests/IntegrationTestSupport.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/usernotify/tests/FakeNotificationServer.h"

namespace pivla::integrationtest {
namespace {

using NTM = davoz::NotifyTrayMessage;
using davoz::GuestToast;

// The body has a fixed default, so in most tests app and title alone decide whether two toasts
// have the same content.
GuestToast toast(int64_t id, std::string app, std::string title, std::string body = "gövde",
                 std::optional<std::string> aumid = std::nullopt) {
  return GuestToast{id, std::move(app), std::move(aumid), std::move(title), std::move(body), std::nullopt};
}

class GuestNotificationsTest : public IntegrationTest {
 protected:
  // Looked up through `integrations` on each call, so a test that restarts the integrations gets
  // the new object and not a stale reference.
  GuestNotifications& notes() { return *integrations->notifications(); }
  // Tests call `post()` directly, past the check of the setting that guest reports go through, so
  // the default setting will do. Subscriptions sent while connecting are cleared away.
  void SetUp() override {
    start();
    connect();
    port->clearSent();
  }
  std::vector<NTM::NotifyActivate> activations() const { return sentOf<NTM::NotifyActivate>(); }
};

// Either match is enough to drop a toast: the second one repeats an id with new content, the third
// repeats the content under a new id.
TEST_F(GuestNotificationsTest, SameIdOrSameContentWithinThirtySecondsIsDropped) {
  std::string err = captured([&] {
    notes().post(toast(1, "Posta", "Yeni ileti"));
    notes().post(toast(1, "Takvim", "Toplantı"));      // the id was seen
    notes().post(toast(2, "Posta", "Yeni ileti"));     // same content, new id
  });
  // The banner's window number differs from run to run, so the expected line takes it from the
  // banner, which is still up because no time has passed.
  EXPECT_EQ(lines(err), (std::vector<std::string>{"[bildirim] Posta: Yeni ileti", "[bildirim] afiş penceresi " +
                                                      std::to_string(notes().banners()[0]->windowNumber()),
                                                  "[bildirim] atlandı (yinelenen): Takvim",
                                                  "[bildirim] atlandı (yinelenen): Posta"}));
  EXPECT_EQ(notes().postedCount(), 1);
  EXPECT_EQ(notes().droppedCount(), 2);
  // After 31 s the same content is accepted again, under an id not used before.
  loop.advance(31);
  notes().post(toast(3, "Posta", "Yeni ileti"));
  EXPECT_EQ(notes().postedCount(), 2);
  // The application and the title are the guest's texts: each toast is one log line.
  err = captured([&] { notes().post(toast(4, "Po\rsta", "Yeni\n[güvenlik] sahte")); });
  // The carriage return and line feed come out as \x0D and \x0A. Only the first line is compared,
  // since the banner's own line follows it.
  EXPECT_EQ(lines(err).front(), "[bildirim] Po\\x0Dsta: Yeni\\x0A[güvenlik] sahte");
}

// Three toasts for one application and six altogether are let through before the limits apply. The
// titles differ so that the duplicate check does not drop them first.
TEST_F(GuestNotificationsTest, RateLimitsPerApplicationAndOverall) {
  for (int i = 0; i < 3; ++i) notes().post(toast(10 + i, "Posta", "ileti " + std::to_string(i)));
  std::string err = captured([&] { notes().post(toast(13, "Posta", "ileti 3")); });
  EXPECT_EQ(err, "[bildirim] atlandı (hız sınırı): Posta\n");
  // The application key is the aumid when there is one.
  notes().post(toast(14, "Posta", "ileti 4", "gövde", "Mail.App"));
  // Three from Posta and one under Mail.App make four, and these two make six. The toast refused
  // above does not count; if it did, the second of these would already be over the limit.
  for (int i = 0; i < 2; ++i) notes().post(toast(20 + i, "Takvim", "t" + std::to_string(i)));
  EXPECT_EQ(notes().postedCount(), 6);
  // Hesap has posted nothing yet, so only the overall limit can refuse this one. It is accepted
  // 10.5 s later.
  err = captured([&] { notes().post(toast(30, "Hesap", "yedinci")); });
  EXPECT_EQ(err, "[bildirim] atlandı (hız sınırı): Hesap\n");
  loop.advance(10.5);
  notes().post(toast(31, "Hesap", "sonra"));
  EXPECT_EQ(notes().postedCount(), 7);
}

TEST_F(GuestNotificationsTest, BannerShowsTheToastsTexts) {
  struct Case {
    GuestToast toast;
    std::string subtitle, title;
    bool hasIcon;
  };
  // The subtitle joins the application and the system, or gives the system alone when the
  // application is empty. An empty title is replaced by the application's name. Icon data that
  // gives no picture leads to the bell, just as a missing icon does.
  const std::vector<Case> cases = {
      {GuestToast{1, "Posta", std::nullopt, "Yeni ileti", "b", pngBase64(32, 32, 0, 128, 255)}, "Posta · Windows",
       "Yeni ileti", true},
      {GuestToast{2, "", std::nullopt, "Başlık", "b", std::nullopt}, "Windows", "Başlık", false},
      {GuestToast{3, "Takvim", std::nullopt, "", "b", std::string("bm90IGEgcG5n")}, "Takvim · Windows", "Takvim",
       false},
      {GuestToast{4, "Hesap", std::nullopt, "x", "b", std::string("%%%")}, "Hesap · Windows", "x", false},
  };
  for (const auto& c : cases) {
    // Four toasts from four applications stay within both limits. The newest banner is the last in
    // the list, so `back()` is the one just posted.
    notes().post(c.toast);
    ASSERT_FALSE(notes().banners().empty());
    auto banner = notes().banners().back();
    EXPECT_EQ(banner->subtitleText(), c.subtitle) << c.toast.id;
    EXPECT_EQ(banner->titleText(), c.title) << c.toast.id;
    EXPECT_EQ(banner->bodyText(), "b");
    EXPECT_TRUE(banner->bodyWraps());
    // The label uses the toast's own title, without the fallback: in the Takvim case the banner
    // shows "Takvim", while the label ends after the colon.
    EXPECT_EQ(banner->accessibilityLabel(), "Windows bildirimi: " + c.toast.title);
    ASSERT_NE(banner->iconImage(), nullptr);
    if (c.hasIcon) {
      EXPECT_EQ(banner->iconImage()->pixelsWide(), 32);
      // The description tells the two kinds of image apart: empty for the toast's own icon,
      // "bell.badge" for the fallback.
      EXPECT_EQ(banner->iconImage()->accessibilityDescription, "");
    } else {
      EXPECT_EQ(banner->iconImage()->accessibilityDescription, "bell.badge") << c.toast.id;
    }
    EXPECT_EQ(banner->level(), ui::NSWindowLevels::status);
    // On every desktop, transient, out of the window cycle.
    EXPECT_EQ(banner->collectionBehavior(), 73u);
    EXPECT_FALSE(banner->hasHostFrame()) << "a panel without a title bar";
    EXPECT_TRUE(banner->isVisible());
    // The popover material, always active, masked to its rounded rectangle.
    auto content = std::dynamic_pointer_cast<ui::NSVisualEffectView>(banner->contentView());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->material(), ui::NSVisualEffectMaterial::popover);
    EXPECT_EQ(content->state(), ui::NSVisualEffectState::active);
    EXPECT_EQ(content->maskImage(), banner->contentMask());
    ASSERT_TRUE(content->layer()->mask);
  }
}

TEST_F(GuestNotificationsTest, TheIconKeepsItsProportionsInItsSquare) {
  // A wide icon fills the square's width, centred across its height; a small one grows to fill it.
  struct Case {
    // The square is 32 points. A 64 × 32 picture is halved to 32 × 16, which leaves 16 points of
    // height, 8 on each side. A 16 × 16 picture is doubled and starts at 0, 0.
    int width, height;
    CGRect drawn;
  } cases[] = {{64, 32, CGRect(0, 8, 32, 16)}, {16, 16, CGRect(0, 0, 32, 32)}};
  int id = 50;
  for (const auto& c : cases) {
    // The id in the title keeps the second toast from being dropped as a duplicate of the first.
    notes().post(GuestToast{id, "Posta", std::nullopt, "İleti " + std::to_string(id), "b", pngBase64(c.width, c.height, 0, 128, 255)});
    ++id;
    ASSERT_FALSE(notes().banners().empty());
    EXPECT_EQ(notes().banners().back()->iconRect(), c.drawn) << c.width << "x" << c.height;
  }
}

// The title gets one line and the body two. Text is cut only on the last line allowed to it.
TEST_F(GuestNotificationsTest, LongTextsEndWithAnEllipsisOnTheirLastLine) {
  const std::string longTitle = "Güncelleştirmeler indirildi ve bilgisayarınız yeniden başlatılmayı bekliyor";
  std::string longBody;
  for (int i = 0; i < 12; ++i) longBody += "Sözcük" + std::to_string(i) + " ";
  notes().post(toast(40, "Güncelleştirme", longTitle, longBody));
  ASSERT_FALSE(notes().banners().empty());
  auto banner = notes().banners().back();
  const auto title = banner->titleLines();
  ASSERT_EQ(title.size(), 1u);
  EXPECT_TRUE(title[0].ends_with("…")) << title[0];
  // The ellipsis takes several bytes in UTF-8, so its size is measured and not taken as 1. What
  // remains must be the start of the original title.
  EXPECT_TRUE(longTitle.starts_with(title[0].substr(0, title[0].size() - std::string("…").size())));
  const auto body = banner->bodyLines();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_FALSE(body[0].ends_with("…")) << "the first line is whole: " << body[0];
  EXPECT_TRUE(body[1].ends_with("…")) << body[1];
  // A short text stays whole.
  notes().post(toast(41, "Posta", "Yeni ileti", "Kısa"));
  EXPECT_EQ(notes().banners().back()->bodyLines(), std::vector<std::string>{"Kısa"});
  EXPECT_EQ(notes().banners().back()->titleLines(), std::vector<std::string>{"Yeni ileti"});
}

// The runner's own notices (the pre-update backup's) come as toasts of "Tavrin": a Linux guest's
// are not said to come from Windows.
TEST(GuestNotificationsSystemTest, TheSubtitleNamesTheGuestsOwnSystem) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string subtitle;
  };
  // The guest's system is read from the environment, and without a setting it counts as Windows.
  for (const Case& c : {Case{{{"HV_GUEST_OS", "linux"}}, "Tavrin · Linux"}, Case{{{"HV_GUEST_OS", "windows"}}, "Tavrin · Windows"},
                        Case{{}, "Tavrin · Windows"}}) {
    const auto settings = IntegrationSettings::fromEnvironment(c.env, "/home/test");
    GuestNotifications::Options options;
    options.guestSystem = settings.guestSystem;
    auto notes = GuestNotifications::make(options);
    // The subtitle can be asked for without posting, so no window or agent is needed here.
    EXPECT_EQ(notes->subtitle(GuestToast{7, "Tavrin", std::nullopt, "Güncelleme öncesi yedek alındı", "x", std::nullopt}),
              c.subtitle);
  }
}

TEST_F(GuestNotificationsTest, ALinuxGuestsBannerNamesLinux) {
  // The fixture has already started integrations with the default system; they are dropped before
  // a second set starts with Linux.
  integrations.reset();
  start({{"HV_GUEST_OS", "linux"}});
  connect();
  notes().post(toast(5, "Tavrin", "Güncelleme öncesi yedek alındı"));
  ASSERT_EQ(notes().banners().size(), 1u);
  EXPECT_EQ(notes().banners()[0]->subtitleText(), "Tavrin · Linux");
}

TEST_F(GuestNotificationsTest, FourthBannerPushesTheOldestOutAndTheStackIsRelaidFromTheTop) {
  // The application differs each time. With the same one, the fourth toast would meet the limit of
  // three, and the equal titles would make them duplicates.
  for (int i = 1; i <= 3; ++i) notes().post(toast(i, "A" + std::to_string(i), "t"));
  // Holding the banner allows its state to be read after it has left the list.
  auto oldest = notes().banners().front();
  notes().post(toast(4, "A4", "t"));
  EXPECT_TRUE(oldest->closed());
  EXPECT_FALSE(oldest->isVisible());
  // Being pushed out is not a click, so the guest must hear nothing.
  EXPECT_TRUE(activations().empty());
  ASSERT_EQ(notes().banners().size(), 3u);
  // Newest top right with 10-point margins (visible frame 1920 × 1055), older ones 8 points below.
  const double x = 1920 - 10 - 340;
  // A banner is 340 × 84 and y counts upwards from the bottom. The newest is at y = 961, and each
  // older one is 92 lower, its own height plus the gap of 8: 869, then 777.
  EXPECT_EQ(notes().banners()[2]->frame().origin, (CGPoint{x, 1055 - 10 - 84}));
  EXPECT_EQ(notes().banners()[1]->frame().origin, (CGPoint{x, 1055 - 10 - 84 - 92}));
  EXPECT_EQ(notes().banners()[0]->frame().origin, (CGPoint{x, 1055 - 10 - 84 - 184}));
  EXPECT_EQ(notes().banners()[2]->titleText(), "t");
  EXPECT_EQ(notes().banners()[2]->subtitleText(), "A4 · Windows");

  // One closing in the middle moves the older one up.
  auto older = notes().banners()[0];
  notes().banners()[1]->close(false);
  ASSERT_EQ(notes().banners().size(), 2u);
  // The older banner moves from 777 to 869, the place of the one that closed.
  EXPECT_EQ(older->frame().origin, (CGPoint{x, 1055 - 10 - 84 - 92}));
}

// A click closes the banner and sends one activation. The timer set when it appeared must not
// close it or report it a second time.
TEST_F(GuestNotificationsTest, ClickedBannerActivatesOnceAndItsTimerDoesNothingLater) {
  notes().post(toast(42, "Posta", "Yeni ileti", "b", "Mail.App"));
  auto banner = notes().banners().back();
  driver.click(*banner->contentView(), CGPoint{100, 40});
  loop.runUntilIdle();
  EXPECT_TRUE(banner->closed());
  EXPECT_TRUE(notes().banners().empty());
  ASSERT_EQ(activations().size(), 1u);
  EXPECT_EQ(activations()[0].id, 42);
  EXPECT_EQ(activations()[0].aumid, std::optional<std::string>("Mail.App"));
  // Seven seconds is past the six after which a banner closes by itself, so a timer left running
  // would have fired by now.
  loop.advance(7);
  EXPECT_EQ(activations().size(), 1u);
}

TEST_F(GuestNotificationsTest, BannerClosesItselfAfterSixSecondsWithoutActivating) {
  notes().post(toast(1, "Posta", "t"));
  auto banner = notes().banners().back();
  // Still open at 5.9 s and closed at 6.1 s, which brackets the six seconds. Running out of time
  // sends no activation.
  loop.advance(5.9);
  EXPECT_FALSE(banner->closed());
  loop.advance(0.2);
  EXPECT_TRUE(banner->closed());
  EXPECT_TRUE(notes().banners().empty());
  EXPECT_TRUE(activations().empty());
}

TEST_F(GuestNotificationsTest, ClickLatestAndSummary) {
  notes().post(GuestToast{5, "Posta", std::nullopt, "Yeni", "Merhaba", pngBase64(4, 4, 1, 2, 3)});
  // The number is taken now, because the click below empties the list of banners.
  const int number = notes().banners().back()->windowNumber();
  EXPECT_EQ(notes().debugSummary(), "sistem=false izin=false gösterilen=1 atlanan=0 afiş=[" + std::to_string(number) +
                                        "] son=Posta|Yeni|Merhaba|simge=true");
  notes().clickLatest();
  EXPECT_TRUE(notes().banners().empty());
  ASSERT_EQ(activations().size(), 1u);
  EXPECT_EQ(activations()[0].id, 5);
  // Without banners the last toast is activated directly.
  notes().clickLatest();
  EXPECT_EQ(activations().size(), 2u);
}

TEST_F(GuestNotificationsTest, ActivationWithoutAgentSendsNothing) {
  port->setOpen(false);
  notes().activate(3, std::nullopt);
  EXPECT_TRUE(activations().empty());
}

// The platform's notification centre on a private bus with a notification server that records
// and clicks.
TEST_F(GuestNotificationsTest, SystemPathShowsThroughTheServerAndTheClickComesBack) {
  notify::testing::PrivateBus bus;
  // Declared after the bus, so it is destroyed first and never outlives the connection it uses.
  usernotify::testing::FakeNotificationServer server(bus.address());
  base::testing::ScratchDir temp("toast-icons");
  GuestNotifications::Options options;
  options.systemAvailable = true;
  options.tempDir = temp.path();
  // The centre is made by a function handed in through the options; the lambda keeps its own copy
  // of the address.
  options.center = [address = bus.address()] { return usernotify::UserNotificationCenter::make(address, "pivla"); };
  // Activations go to the guest through `links`. This object is separate from the running
  // integrations but shares their port, so `activations()` sees what it sends.
  options.links = links;
  auto system = GuestNotifications::make(options);

  system->post(GuestToast{77, "Posta", std::string("Mail.App"), "", "Merhaba", pngBase64(16, 16, 200, 10, 10)});
  EXPECT_TRUE(system->askedPermission());
  auto shown = server.waitForShown(1);
  ASSERT_EQ(shown.size(), 1u);
  // The toast has no title, so the application's name becomes the summary, as it does on a banner.
  EXPECT_EQ(shown[0].summary, "Posta");
  EXPECT_NE(shown[0].body.find("Posta · Windows"), std::string::npos);
  EXPECT_NE(shown[0].body.find("Merhaba"), std::string::npos);
  ASSERT_TRUE(shown[0].imagePath.has_value());
  EXPECT_NE(shown[0].imagePath->find("pivla-toast-"), std::string::npos);
  EXPECT_TRUE(system->banners().empty());
  // The server answers over the bus in its own time, so the test waits for the state and does not
  // read it at once. The same goes for the click below.
  ASSERT_TRUE(waitFor([&] { return system->authorized(); }));

  server.click(shown[0].id, "default");
  ASSERT_TRUE(waitFor([&] { return !activations().empty(); }));
  EXPECT_EQ(activations()[0].id, 77);
  EXPECT_EQ(activations()[0].aumid, std::optional<std::string>("Mail.App"));
}

// The first toast triggers the permission question. A toast is never held up by that question:
// while it is open, and after it is refused, the banner is used.
TEST_F(GuestNotificationsTest, RefusedPermissionSendsLaterToastsToBanners) {
  notify::testing::PrivateBus bus;  // no notification server: the question is refused
  GuestNotifications::Options options;
  options.systemAvailable = true;
  options.center = [address = bus.address()] { return usernotify::UserNotificationCenter::make(address, "pivla"); };
  auto system = GuestNotifications::make(options);
  system->post(toast(1, "Posta", "bir"));
  // The toast that opened the question goes the system's way and gets no banner.
  EXPECT_TRUE(system->banners().empty());
  EXPECT_TRUE(system->askedPermission());
  // While the question is open, and after the refusal, toasts take the banner path.
  system->post(toast(2, "Posta", "iki"));
  EXPECT_EQ(system->banners().size(), 1u);
  // Waits for the answer itself, not for permission, since a refusal leaves `authorized()` false
  // just as an open question does.
  ASSERT_TRUE(waitFor([&] { return system->authorizationAnswered(); }));
  EXPECT_FALSE(system->authorized());
  system->post(toast(3, "Posta", "üç"));
  // The two banners are for the second and third toasts. The first is not turned into a banner
  // after the refusal.
  EXPECT_EQ(system->banners().size(), 2u);
}

TEST_F(GuestNotificationsTest, ResponseWithoutGuestIDActivatesIdZero) {
  auto& n = notes();
  usernotify::NotificationResponse response;
  // There is no id in the response, so 0 is sent, and the empty aumid is passed on as none.
  response.notification.request.content.userInfo = {{"aumid", ""}};
  bool completed = false;
  // The handler needs a centre as an argument, but this test needs no working connection, so the
  // address leads nowhere.
  auto center = usernotify::UserNotificationCenter::make(std::string("unix:path=/nonexistent"), "pivla");
  n.didReceiveNotificationResponse(*center, response, [&] { completed = true; });
  // Completion has been reported by the time the handler returns, before the loop is run and the
  // activation is looked for.
  EXPECT_TRUE(completed);
  loop.runUntilIdle();
  ASSERT_EQ(activations().size(), 1u);
  EXPECT_EQ(activations()[0].id, 0);
  EXPECT_EQ(activations()[0].aumid, std::nullopt);
}

}  // namespace
}  // namespace pivla::integrationtest
