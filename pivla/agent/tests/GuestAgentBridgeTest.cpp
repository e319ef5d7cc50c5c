/*
 * Drives a GuestAgentBridge through an in-memory port and checks the messages it sends, its log
 * lines on stderr and the notifications it posts. A test sets up its hosts, builds the bridge with
 * make(), says hello on the port and calls settle() so that queued work has run before the results
 * are read. Timers depend on the test loop, so time passes through loop.advance() instead of
 * sleeping. The fixture shares one pasteboard, exec host and notification centre among the bridges
 * a test builds, while tests that build several give each a new port.
 */
#include "pivla/agent/GuestAgentBridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/AgentNetwork.h"
#include "pivla/agent/AgentWindow.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/PointerLayoutGlue.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "pivla/agent/tests/FakePasteboard.h"
#include "platform/graphics/ImageIO.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

using davoz::AgentMessage;
using testing::FakeAgentPort;
using testing::FakePasteboard;

// The window, the host cursor and the network as a run's session would hand them over.
class TestWindow final : public AgentWindow {
 public:
  std::optional<Size> desiredMode() const override { return mode; }
  std::optional<int64_t> desiredDpi() const override { return dpi; }
  bool resumeHoldActive() const override { return hold; }
  bool reducedGuestEffects() const override { return false; }
  std::optional<Size> mode;
  std::optional<int64_t> dpi;
  // Holds back the logon resolution while true, even though mode and dpi still name one.
  bool hold = false;
};

class TestCursor final : public AgentCursor {
 public:
  void setHostCursorRequested(bool on) override {
    // Calling an empty std::function throws, so a test that sets no callback simply has the
    // request ignored.
    if (requested) requested(on);
  }
  void update(const AgentCursorUpdate&) override {}
  std::function<void(bool)> requested;
};

class TestNetwork final : public AgentNetwork {
 public:
  bool remoteDesktopForwarded() const override { return forwarded; }
  bool forwarded = false;
};

class GuestAgentBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Work still queued holds the bridge; let it finish here, so the bridge goes while the
    // notification centres it observes still exist.
    if (bridge) {
      bridge->drain();
      bridge.reset();
    }
  }

  // Can be called again within a test: the new bridge takes the place of the old one and uses
  // whatever `port` holds then. Another observer is added by each call, so after a second make() a
  // notification may be recorded twice; tests that compare the recorded lists exactly call make()
  // once.
  std::shared_ptr<GuestAgentBridge> make(base::Environment env = {}) {
    GuestAgentBridge::Options options;
    options.settings = AgentSettings::fromEnvironment(env, home.path());
    options.pasteboard = pasteboard;
    options.exec = exec;
    options.updateGuard = guard;
    options.center = &center;
    options.workspaceCenter = &workspace;
    options.pointerLayout = store.get();
    // Handed over by address. Tests that need a window, a cursor or a network put it into `hosts`
    // before calling make().
    options.hosts = &hosts;
    bridge = GuestAgentBridge::create(port, options);
    // Gives no name and no object to filter on, so that connection notices and integration
    // messages both arrive here.
    center.addObserver(std::nullopt, nullptr, nullptr, [this](const notify::Notification& n) {
      posted.push_back(n.name);
      // The cast is unchecked. It relies on what is posted here with an object carrying an
      // AgentMessage; posting another type of object on this centre would break it.
      if (n.object) integrationTypes.push_back(static_cast<const AgentMessage*>(n.object)->type());
    });
    return bridge;
  }
  // Goes round three times because work in one queue can put work in another. A callback run by
  // the loop, for example, may queue something on the bridge, which the next round then picks up.
  // It does not move the loop's clock; that takes loop.advance().
  void settle() {
    for (int i = 0; i < 3; ++i) {
      bridge->drain();
      exec->drain();
      loop.runUntilIdle();
    }
  }
  // GoogleTest allows one stderr capture at a time, so calls to this must not be nested. What was
  // logged before `work` starts is not in the result.
  std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<AgentMessage::Display> displays() { return port->sentOf<AgentMessage::Display>(); }

  runloop::TestLoop loop;
  base::testing::ScratchDir home{"bridge-home"};
  std::shared_ptr<FakeAgentPort> port = std::make_shared<FakeAgentPort>();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::shared_ptr<davoz::AgentHostSession> sessionForExec;
  // The getter looks at `bridge` when it is called, so this one exec host follows whichever bridge
  // make() built last and gets null before the first. It must not be called while the fixture is
  // being constructed, because `bridge` is declared further down.
  std::shared_ptr<GuestExecHost> exec = GuestExecHost::create([this] { return bridge ? bridge->session() : nullptr; });
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter distributed{bus->connect(::getpid(), ::geteuid())};
  // Uses the same process and user ids as the connection above. Its getter goes straight through
  // `bridge`, so make() has to come before anything that asks the guard for the session.
  std::shared_ptr<UpdateGuard> guard = UpdateGuard::create(distributed, [this] { return bridge->session(); }, ::getpid(), ::geteuid());
  notify::NotificationCenter center;
  notify::NotificationCenter workspace;
  std::shared_ptr<davoz::PointerLayoutStore> store = PointerLayoutGlue::makeStore(true);
  AgentHosts hosts;
  TestWindow window;
  TestCursor cursor;
  TestNetwork network;
  std::shared_ptr<GuestAgentBridge> bridge;
  // Filled by the observer that make() adds, in order of arrival: the name of each notification
  // here, and below it the message type of those that carry an object.
  std::vector<std::string> posted;
  std::vector<std::string> integrationTypes;
};

TEST_F(GuestAgentBridgeTest, HelloPushesTheHostsStateAndAnnouncesTheAgent) {
  bool hostCursor = false;
  cursor.requested = [&](bool on) { hostCursor = on; };
  hosts.cursor = &cursor;
  pasteboard->copy("önce kopyalandı");
  // No network is set in `hosts`, so the log reports the forwarding as false, yet remote desktop
  // is still asked for because HV_RDP is exactly 1.
  make({{"HV_RDP", "1"}});
  const std::string log = captured([&] {
    port->hello(5);
    settle();
  });
  EXPECT_NE(log.find("[ajan] port açıldı"), std::string::npos) << log;
  EXPECT_NE(log.find("[ajan] konuk ajanı hazır (protokol 5)"), std::string::npos) << log;
  EXPECT_NE(log.find("[ajan] uzak masaüstü açık istendi (3389 yönlendirmesi: false) gönderildi=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[görüntü] konuk efektleri varsayılan gönderildi=true"), std::string::npos) << log;
  EXPECT_EQ(port->sentOf<AgentMessage::Hello>().size(), 1u);
  const auto times = port->sentOf<AgentMessage::TimeSync>();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].rtcUtc, true);
  // std::time gives whole seconds, so up to one second is lost to rounding; the rest of the 5000
  // ms leaves room for a slow run.
  EXPECT_NEAR(double(times[0].unixMs), double(std::time(nullptr)) * 1000, 5000);
  // The clipboard restart sends what the Mac held before the agent came, even unchanged.
  const auto clips = port->sentOf<AgentMessage::Clipboard>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "önce kopyalandı");
  EXPECT_EQ(port->sentOf<AgentMessage::CursorMode>().size(), 1u);
  EXPECT_TRUE(hostCursor);
  EXPECT_EQ(port->sentOf<AgentMessage::ShareProfile>().size(), 1u);
  EXPECT_EQ(port->sentOf<AgentMessage::RemoteDesktop>().at(0).enabled, true);
  EXPECT_NE(std::find(posted.begin(), posted.end(), GuestAgentBridge::agentConnected), posted.end());
}

// The values "false" and "off" leave a feature on just as an unset variable does.
TEST_F(GuestAgentBridgeTest, SwitchesTurnFeaturesOffOnlyForExactlyZero) {
  struct Case {
    base::Environment env;
    bool clipboard, time;
  };
  for (const auto& c : {Case{{{"HV_CLIPBOARD", "0"}, {"HV_TIMESYNC", "0"}}, false, false},
                        Case{{{"HV_CLIPBOARD", "false"}, {"HV_TIMESYNC", "off"}}, true, true},
                        Case{{}, true, true}}) {
    // A new port starts with nothing sent, so the counts below belong to this case alone.
    port = std::make_shared<FakeAgentPort>();
    // The pasteboard is shared by the cases and may still hold "konuktan" from the one before; the
    // copy puts it back to a known text.
    pasteboard->copy("metin");
    make(c.env);
    EXPECT_EQ(bridge->clipboardOn(), c.clipboard);
    EXPECT_EQ(bridge->timeOn(), c.time);
    port->hello();
    bridge->scheduleTimeSync();
    settle();
    loop.advance(2);
    settle();
    // With the time on there are two: one pushed at hello and one from scheduleTimeSync(), which
    // has gone out by the time the loop has advanced two seconds.
    EXPECT_EQ(port->sentOf<AgentMessage::TimeSync>().size(), c.time ? 2u : 0u);
    EXPECT_EQ(port->sentOf<AgentMessage::Clipboard>().size(), c.clipboard ? 1u : 0u);
    // A guest copy reaches the Mac only when the clipboard is on.
    port->guestSays(AgentMessage{AgentMessage::Clipboard{"konuktan", std::nullopt, std::nullopt}});
    settle();
    EXPECT_EQ(pasteboard->string(), c.clipboard ? "konuktan" : "metin");
  }
}

// The zone named to the guest is the runner's TZ setting, without the leading ":" of a file
// name, whatever the test process's own TZ is.
TEST_F(GuestAgentBridgeTest, TimeSyncNamesTheRunnersTimeZone) {
  for (const auto& [tz, named] : {std::pair{"Europe/Istanbul", "Europe/Istanbul"},
                                  std::pair{":America/New_York", "America/New_York"}}) {
    SCOPED_TRACE(tz);
    port = std::make_shared<FakeAgentPort>();
    make({{"TZ", tz}});
    port->hello();
    settle();
    const auto times = port->sentOf<AgentMessage::TimeSync>();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].tz, named);
  }
}

TEST_F(GuestAgentBridgeTest, HostWakeResynchronisesTheTimeTwice) {
  make();
  port->hello();
  settle();
  // Drops the time message sent at hello, so the counts that follow are due to the wake.
  port->clearSent();
  // The wake is posted on the workspace centre, which the bridge was given separately from
  // `center`.
  workspace.post(GuestAgentBridge::didWakeNotification);
  // One message is out 2.1 seconds after the wake and the second by 15.1 seconds. Checking at both
  // points shows that they are spaced apart and not sent together.
  loop.advance(2.1);
  settle();
  EXPECT_EQ(port->sentOf<AgentMessage::TimeSync>().size(), 1u);
  loop.advance(13);
  settle();
  EXPECT_EQ(port->sentOf<AgentMessage::TimeSync>().size(), 2u);
}

TEST_F(GuestAgentBridgeTest, ClipboardTravelsOnceEachWayAndDoesNotEcho) {
  make();
  port->hello();
  settle();
  port->clearSent();

  pasteboard->copy("bir");
  // The bridge notices a Mac copy as loop time passes; 0.6 seconds is enough for one to be seen
  // and sent.
  loop.advance(0.6);
  settle();
  pasteboard->copy("bir");  // a new change count with the same content
  loop.advance(0.6);
  settle();
  auto clips = port->sentOf<AgentMessage::Clipboard>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "bir");

  port->guestSays(AgentMessage{AgentMessage::Clipboard{"konuk", std::nullopt, std::nullopt}});
  settle();
  EXPECT_EQ(pasteboard->string(), "konuk");
  // Writing the guest's text moved the change count as well, so this gives the bridge time to look
  // at the pasteboard again. The one message still counted below is "bir".
  loop.advance(1.1);
  settle();
  EXPECT_EQ(port->sentOf<AgentMessage::Clipboard>().size(), 1u) << "the guest's own copy went back";
}

TEST_F(GuestAgentBridgeTest, AnAgentWithoutRichClipboardGetsTextOnly) {
  make();
  pasteboard->copy("yalnız metin");
  std::vector<uint8_t> png;
  {
    // Two by two pixels at four bytes each make the 16 bytes. The image is really encoded, so its
    // absence from the message comes from the agent's version and not from unreadable data.
    auto image = graphics::CGImage::create(2, 2, 8, graphics::PixelLayout::bgrx, std::vector<uint8_t>(16, 90));
    auto d = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
    d->addImage(image);
    ASSERT_TRUE(d->finalize());
    png = d->data();
  }
  // Added without a clear, so the pasteboard offers the text and the image together.
  pasteboard->setData(png, HostPasteboard::typePNG);
  port->hello(1);
  settle();
  auto clips = port->sentOf<AgentMessage::Clipboard>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "yalnız metin");
  EXPECT_FALSE(clips[0].png);
  EXPECT_TRUE(port->sentOf<AgentMessage::CursorMode>().empty()) << "version 1 knows no cursor mode";
}

TEST_F(GuestAgentBridgeTest, PortCloseFailsPendingExecsClearsTheLayoutAndAnnouncesIt) {
  make();
  port->hello();
  settle();
  port->guestSays(AgentMessage{AgentMessage::Monitors{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, davoz::GuestRect{0, 0, 1920, 1080}, 1, "x"}});
  EXPECT_TRUE(PointerLayoutGlue::current(*store));
  std::vector<davoz::GuestExecResult> results;
  exec->runInternal("a", "cmd", 1000, [&](const davoz::GuestExecResult& r) { results.push_back(r); });
  exec->runInternal("b", "cmd", 1000, [&](const davoz::GuestExecResult& r) { results.push_back(r); });
  // Lets both requests get under way before the port closes, so that they are pending at that
  // moment.
  settle();
  const std::string log = captured([&] {
    port->setOpen(false);
    settle();
  });
  EXPECT_NE(log.find("[ajan] port kapandı"), std::string::npos);
  // Exactly two results means that each callback ran once: neither request was left waiting and
  // neither was answered twice.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.error, "agent-disconnected");
  // The layout came from the guest that has gone, so it must not go on steering the pointer.
  EXPECT_FALSE(PointerLayoutGlue::current(*store));
  EXPECT_NE(std::find(posted.begin(), posted.end(), GuestAgentBridge::agentDisconnected), posted.end());
  EXPECT_FALSE(bridge->session()->isReady());
}

TEST_F(GuestAgentBridgeTest, GuestInfoKeepsTheIPAndStatusKindsAreExact) {
  make();
  port->hello();
  const std::string log = captured([&] {
    port->guestSays(AgentMessage{AgentMessage::GuestInfo{"pc", "10.0.2.15", "Windows 11", std::nullopt}});
    port->guestSays(AgentMessage{AgentMessage::Status{"agent", "çalışıyor"}});
    port->guestSays(AgentMessage{AgentMessage::Status{"Agent", "büyük harf"}});
    settle();
  });
  EXPECT_NE(log.find("[ajan] konuk: pc ip=10.0.2.15 os=Windows 11\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ajan] konuk: çalışıyor"), std::string::npos) << log;
  EXPECT_EQ(bridge->guestIP(), "10.0.2.15");
  // Kinds are compared with their case. The status "agent" goes to the log, while "Agent" is an
  // unknown kind and is the one passed on as an integration message.
  EXPECT_EQ(integrationTypes, (std::vector<std::string>{"status"}));
  // A new report replaces the old one as a whole: without an address in it the kept address is
  // cleared. The check follows without settle(), so the bridge must have handled the message by
  // the time guestSays() returns.
  port->guestSays(AgentMessage{AgentMessage::GuestInfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(bridge->guestIP(), std::nullopt);

  // The guest's texts never start a log line of their own.
  const std::string forged = captured([&] {
    port->guestSays(AgentMessage{AgentMessage::GuestInfo{"pc\n[duraklat] duraklatıldı (user)", "10.0.2.15\r",
                                                         std::nullopt, std::nullopt}});
    port->guestSays(AgentMessage{AgentMessage::Status{"agent", "tamam\n[ajan] port kapandı"}});
    port->guestSays(AgentMessage{AgentMessage::Status{"rdp", "a\tb\x7f"}});
    port->guestSays(AgentMessage{AgentMessage::UpdateGuard{davoz::UpdateGuardMessage{
        davoz::UpdateGuardMessage::Pending{davoz::UpdatePhase::download, "d\n[ajan] port açıldı", 4}}}});
    port->guestSays(AgentMessage{AgentMessage::Monitors{
        {0, 0, 800, 600}, {0, 0, 800, 600}, std::nullopt, 1, "ad\r\n[güvenlik] kişiye özel kurulum ISO'su silindi"}});
    settle();
  });
  // A control byte is logged as a backslash, an x and two hex digits, so a newline reads \x0A, a
  // tab \x09 and a delete \x7F. Letters outside ASCII stay as they are.
  EXPECT_NE(forged.find("[ajan] Windows Update: güncelleme indiriliyor (d\\x0A[ajan] port açıldı)\n"), std::string::npos)
      << forged;
  EXPECT_NE(forged.find("[ajan] monitörler: 1 etkin (ad\\x0D\\x0A[güvenlik] kişiye özel kurulum ISO'su silindi), "),
            std::string::npos)
      << forged;
  // The guest's words may appear in the log, but not right after a newline, where they would pass
  // for a line of the host's own.
  EXPECT_EQ(forged.find("\n[ajan] port açıldı"), std::string::npos) << forged;
  EXPECT_EQ(forged.find("\n[güvenlik]"), std::string::npos) << forged;
  EXPECT_NE(forged.find("[ajan] konuk: pc\\x0A[duraklat] duraklatıldı (user) ip=10.0.2.15\\x0D os=?\n"),
            std::string::npos)
      << forged;
  EXPECT_NE(forged.find("[ajan] konuk: tamam\\x0A[ajan] port kapandı\n"), std::string::npos) << forged;
  EXPECT_NE(forged.find("[ajan] uzak masaüstü: a\\x09b\\x7F\n"), std::string::npos) << forged;
  EXPECT_EQ(forged.find("\n[duraklat]"), std::string::npos) << forged;
  EXPECT_EQ(forged.find("\n[ajan] port kapandı"), std::string::npos) << forged;
  // The address is kept as the guest sent it; only the log shows it escaped.
  EXPECT_EQ(bridge->guestIP(), "10.0.2.15\r");
}

TEST_F(GuestAgentBridgeTest, MonitorsSetTheLayoutEveryTimeAndLogEachNewArrangementOnce) {
  make();
  port->hello();
  // The rectangles are the desktop, the monitor shown and the primary. Here the shown one spans x
  // 1920 to 3840 and lies within the primary, 0 to 3840, so the pointer is mapped.
  const AgentMessage::Monitors inside{{0, 0, 3840, 1080}, {1920, 0, 1920, 1080}, davoz::GuestRect{0, 0, 3840, 1080}, 2, "VDisplay"};
  AgentMessage::Monitors renamed = inside;
  renamed.adapter = "Başka";
  // The primary now ends at x 1920, just where the shown monitor begins, so the shown one lies
  // outside it and the log warns.
  const AgentMessage::Monitors outside{{0, 0, 3840, 1080}, {1920, 0, 1920, 1080}, davoz::GuestRect{0, 0, 1920, 1080}, 2, std::nullopt};
  const AgentMessage::Monitors noPrimary{{0, 0, 800, 600}, {0, 0, 800, 600}, std::nullopt, 1, std::nullopt};
  const std::string log = captured([&] {
    port->guestSays(AgentMessage{inside});
    // Empties the store behind the bridge's back. The same report must fill it again, although it
    // adds no second log line.
    PointerLayoutGlue::clear(*store);
    port->guestSays(AgentMessage{inside});
    EXPECT_TRUE(PointerLayoutGlue::current(*store)) << "a repeated report still sets the layout";
    port->guestSays(AgentMessage{renamed});
    port->guestSays(AgentMessage{outside});
    port->guestSays(AgentMessage{noPrimary});
  });
  EXPECT_NE(log.find("[ajan] monitörler: 2 etkin (VDisplay), masaüstü 0,0 3840x1080, gösterilen 1920,0 "
                     "1920x1080, birincil 0,0 3840x1080 → işaretçi eşleniyor\n"),
            std::string::npos)
      << log;
  // The first and the last match are at the same place, so the text occurs once; the check above
  // has shown that it is there at all.
  EXPECT_EQ(log.find("(VDisplay)"), log.rfind("(VDisplay)")) << "logged twice\n" << log;
  EXPECT_NE(log.find("(Başka)"), std::string::npos);
  EXPECT_NE(log.find("— UYARI: gösterilen monitör birincil değil"), std::string::npos) << log;
  EXPECT_NE(log.find("[ajan] monitörler: 1 etkin (?), masaüstü 0,0 800x600, gösterilen 0,0 800x600\n"), std::string::npos) << log;
  // The last report named no primary, and that clears the layout the earlier ones had set.
  EXPECT_FALSE(PointerLayoutGlue::current(*store));
}

TEST_F(GuestAgentBridgeTest, DisplayRequestsAreBoundedAndRememberedForTheNextHello) {
  make();
  struct Case {
    int64_t w, h;
    bool accepted;
  };
  // The cases sit on the limits: a width of 319 is refused and 320 taken, a height of 199 refused
  // and 200 taken, a width of 16385 refused and 16384 taken.
  for (const auto& c : {Case{319, 600, false}, Case{800, 199, false}, Case{16385, 800, false},
                        Case{320, 200, true}, Case{16384, 16384, true}}) {
    // With no agent ready the answer is false even for a good size, so acceptance has to be read
    // from lastRequested().
    EXPECT_FALSE(bridge->requestDisplay(c.w, c.h, std::nullopt)) << "not ready";
    if (c.accepted) {
      EXPECT_EQ(bridge->lastRequested(), GuestAgentBridge::Size(int(c.w), int(c.h)));
    } else {
      EXPECT_NE(bridge->lastRequested(), GuestAgentBridge::Size(int(c.w), int(c.h)));
    }
  }
  // Replaces the remembered 16384x16384. One request is kept, not a queue, so hello sends a single
  // display message.
  EXPECT_FALSE(bridge->requestDisplay(1280, 800, 125));
  const std::string log = captured([&] {
    port->hello();
    settle();
  });
  ASSERT_EQ(displays().size(), 1u);
  EXPECT_EQ(displays()[0], (AgentMessage::Display{1280, 800, 125}));
  EXPECT_NE(log.find("[ajan] oturum çözünürlüğü 1280x800 dpi=125 (hazır) gönderildi=true"), std::string::npos) << log;
  EXPECT_TRUE(bridge->requestDisplay(1024, 768, std::nullopt));
  // The dpi stays empty; the 125 of the earlier request is not carried over.
  EXPECT_EQ(displays().back(), (AgentMessage::Display{1024, 768, std::nullopt}));
}

TEST_F(GuestAgentBridgeTest, LogonResolutionPicksConfiguredThenWindowAndHonoursTheResumeHold) {
  window.mode = GuestAgentBridge::Size(1280, 800);
  window.dpi = 150;
  hosts.window = &window;
  make({{"HV_RESOLUTION", "1920x1080"}});
  std::string log = captured([&] {
    port->hello();
    settle();
  });
  // The configured size wins over the window's 1280x800, and the window's dpi of 150 is not mixed
  // into it.
  EXPECT_EQ(displays().at(0), (AgentMessage::Display{1920, 1080, std::nullopt}));
  EXPECT_NE(log.find("[ajan] oturum çözünürlüğü 1920x1080 dpi=- (hazır) gönderildi=true"), std::string::npos) << log;

  port = std::make_shared<FakeAgentPort>();
  make();
  port->hello();
  settle();
  // Without HV_RESOLUTION the window supplies both the size and the dpi.
  EXPECT_EQ(displays().at(0), (AgentMessage::Display{1280, 800, 150}));

  window.hold = true;
  port->clearSent();
  log = captured([&] {
    // A new user session would normally bring the logon resolution with it. Under the hold nothing
    // is sent, the log gives the reason, and the session is still announced.
    port->guestSays(AgentMessage{AgentMessage::UserSession{2}});
    settle();
  });
  EXPECT_TRUE(displays().empty());
  EXPECT_NE(log.find("[ajan] oturum çözünürlüğü gönderilmedi (oturum, yardımcı 2): devamdan sonra konuk "
                     "çözünürlüğü korunuyor"),
            std::string::npos)
      << log;
  EXPECT_NE(std::find(posted.begin(), posted.end(), GuestAgentBridge::userSessionStarted), posted.end());
}

TEST_F(GuestAgentBridgeTest, RemoteDesktopFollowsTheForwardUnlessSetExactly) {
  struct Case {
    std::optional<std::string> rdp;
    bool forwarded, enabled;
  };
  // Exactly "1" or "0" decides against the forward. Any other text, such as "yes", counts as no
  // setting, so the result then follows `forwarded`, as it does when the variable is absent.
  for (const auto& c : {Case{"1", false, true}, Case{"0", true, false}, Case{"yes", true, true},
                        Case{"yes", false, false}, Case{std::nullopt, true, true}}) {
    port = std::make_shared<FakeAgentPort>();
    network.forwarded = c.forwarded;
    hosts.network = &network;
    base::Environment env;
    if (c.rdp) env["HV_RDP"] = *c.rdp;
    make(env);
    port->hello();
    settle();
    ASSERT_EQ(port->sentOf<AgentMessage::RemoteDesktop>().size(), 1u);
    EXPECT_EQ(port->sentOf<AgentMessage::RemoteDesktop>()[0].enabled, c.enabled) << c.rdp.value_or("-");
  }
}

TEST_F(GuestAgentBridgeTest, AUserSessionRemovesOnlyThePersonalSetupImageInTheBundle) {
  namespace fs = std::filesystem;
  const std::string bundle = home / "VM.kelto";
  const std::string elsewhere = home / "other";
  fs::create_directories(bundle);
  fs::create_directories(elsewhere);
  struct Case {
    std::string iso;
    bool removed;
  };
  // The right name outside the bundle and another name inside it are both kept. The third path
  // contains "..", but resolves into the bundle, so its file is removed.
  for (const auto& c : {Case{elsewhere + "/kelto-setup-d1.iso", false}, Case{bundle + "/other.iso", false},
                        Case{bundle + "/../VM.kelto/kelto-setup-d1.iso", true}}) {
    // Resolves the path to the file that is really meant. The weak form is needed because the file
    // does not exist yet.
    const std::string real = fs::weakly_canonical(c.iso).string();
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the bridge is built.
    std::ofstream(real) << "parola";
    port = std::make_shared<FakeAgentPort>();
    make({{"HV_BUNDLE", bundle}, {"HV_ISO2", c.iso}});
    port->hello();
    const std::string log = captured([&] {
      port->guestSays(AgentMessage{AgentMessage::UserSession{1}});
      settle();
    });
    EXPECT_EQ(!fs::exists(real), c.removed) << c.iso;
    EXPECT_EQ(log.find("[güvenlik] kişiye özel kurulum ISO'su silindi") != std::string::npos, c.removed) << log;
  }
}

TEST_F(GuestAgentBridgeTest, IntegrationMessagesArePostedWithTheMessage) {
  make();
  port->hello();
  port->guestSays(AgentMessage{AgentMessage::OpenOnHost{"Home/a.txt"}});
  port->guestSays(AgentMessage{AgentMessage::Status{"tray", "x"}});
  port->guestSays(AgentMessage{AgentMessage::Display{800, 600, std::nullopt}});  // a host message: ignored
  settle();
  EXPECT_EQ(integrationTypes, (std::vector<std::string>{"open-on-host", "status"}));
}

TEST_F(GuestAgentBridgeTest, UpdatePendingGoesToTheUpdateGuard) {
  make();
  port->hello();
  // Joins the same bus under another process id but the same user, as a separate program would.
  notify::DistributedNotificationCenter app(bus->connect(::getpid() + 1, ::geteuid()));
  std::vector<notify::UserInfo> asked;
  app.addObserver(UpdateGuard::pendingName, std::nullopt, nullptr,
                  [&](const notify::DistributedNotification& n) { asked.push_back(n.userInfo); });
  const std::string log = captured([&] {
    port->guestSays(AgentMessage{AgentMessage::UpdateGuard{davoz::UpdateGuardMessage{
        davoz::UpdateGuardMessage::Pending{davoz::UpdatePhase::download, "", 9}}}});
    settle();
  });
  // With an empty detail the line ends after the phase, without the brackets a detail is put in.
  EXPECT_NE(log.find("[ajan] Windows Update: güncelleme indiriliyor\n"), std::string::npos) << log;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(*notify::textValue(asked[0], "seq"), "9");
  // The observer above records the request and never answers it, so the guard still counts it as
  // pending.
  EXPECT_EQ(guard->pendingCount(), 1u);
}

TEST_F(GuestAgentBridgeTest, GPUAndCompositorReportsAreKeptAndAnnounced) {
  const std::string bundle = home / "VM.kelto";
  std::filesystem::create_directories(bundle);
  std::vector<std::string> reports;
  center.addObserver(std::nullopt, nullptr, nullptr, [&](const notify::Notification& n) {
    // Connection notices and other notifications without a "report" text are passed over, so the
    // list holds reports alone.
    if (auto* r = notify::textValue(n.userInfo, "report")) reports.push_back(n.name + " " + *r);
  });
  make({{"HV_BUNDLE", bundle}});
  port->hello();
  const std::string log = captured([&] {
    port->guestSays(AgentMessage{AgentMessage::GuestInfo{"pc", std::nullopt, std::nullopt, "sorvan3d=1.2"}});
    port->guestSays(AgentMessage{AgentMessage::Status{"dwm", "starts=2;up=1"}});
    // Not in the key=value form of the report before it, so it is logged but brings no
    // notification; the list below has one entry for dwm.
    port->guestSays(AgentMessage{AgentMessage::Status{"dwm", "bozuk"}});
    settle();
  });
  EXPECT_NE(log.find("[ajan] konuk: pc ip=? os=? gpu=[sorvan3d=1.2]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ajan] dwm: bozuk"), std::string::npos) << log;
  EXPECT_EQ(reports, (std::vector<std::string>{"pivla.gpu3DReport sorvan3d=1.2", "pivla.dwmReport starts=2;up=1"}));
  std::ifstream file(bundle + "/gpu3d-guest.json");
  std::string saved((std::istreambuf_iterator<char>(file)), {});
  // If the file was not written, `saved` is empty and this check fails.
  EXPECT_NE(saved.find("sorvan3d=1.2"), std::string::npos) << saved;
}

}  // namespace
}  // namespace pivla
