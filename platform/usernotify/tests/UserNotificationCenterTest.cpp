/*
 * Runs the notification centre against a private bus and a fake server, and checks both
 * directions: requests that reach the server, and clicks that come back as responses. A test makes
 * its bus first, then the server if it wants one, then the centre, and hands the centre a
 * Recorder. Results arrive on another thread, so tests wait on the Recorder or the server before
 * they check anything. The last test needs no bus and checks which files can become attachments.
 */
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"
#include "platform/notify/BusConnection.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/usernotify/UserNotificationCenter.h"
#include "platform/usernotify/tests/FakeNotificationServer.h"

using namespace usernotify;
using usernotify::testing::FakeNotificationServer;

namespace {

// Collects the delegate calls and completions, which come on the centre's thread.
class Recorder : public UserNotificationCenterDelegate {
 public:
  // Read on the centre's thread when a notification is about to be presented, so a test sets it
  // before adding the request it is meant for.
  unsigned presentAs = presentBanner | presentList;

  void willPresentNotification(UserNotificationCenter&, const Notification& n,
                               std::function<void(unsigned)> completion) override {
    record([&] { presented.push_back(n); });
    completion(presentAs);
  }
  void didReceiveNotificationResponse(UserNotificationCenter&, const NotificationResponse& r,
                                      std::function<void()> completion) override {
    record([&] { responses.push_back(r); });
    completion();
  }

  // The change runs under the mutex that waitUntil holds while it evaluates its condition, so a
  // waiter never sees a half-made change. Waiters are notified after the lock is released.
  void record(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    cv.notify_all();
  }
  // Waits, with a generous bound for a loaded machine, until `done` holds.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Notification> presented;
  std::vector<NotificationResponse> responses;
  std::vector<std::optional<std::string>> addResults;
  // Empty until the answer arrives; then it holds the granted flag and the error text, if there is
  // one.
  std::optional<std::pair<bool, std::optional<std::string>>> authorization;
};

// The completion captures the recorder by reference, so the recorder has to stay alive until the
// answer has come.
void authorize(UserNotificationCenter& center, Recorder& r) {
  center.requestAuthorization(alert | sound, [&r](bool granted, std::optional<std::string> error) {
    r.record([&] { r.authorization = std::make_pair(granted, error); });
  });
}

void add(UserNotificationCenter& center, Recorder& r, const NotificationRequest& request) {
  center.addNotificationRequest(request, [&r](std::optional<std::string> error) {
    r.record([&] { r.addResults.push_back(error); });
  });
}

std::string decodeFileURI(const std::string& uri) {
  std::string path;
  for (size_t i = 7; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      path += char(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return path;
}

// Builds equal requests for equal arguments, so a test can call it again to get the expected
// value. Only the identifier and guestID depend on the id: 7 gives "guest-7".
NotificationRequest toast(int id, const std::vector<NotificationAttachment>& attachments = {}) {
  NotificationRequest req;
  req.identifier = "guest-" + std::to_string(id);
  req.content.title = "Yeni ileti";
  req.content.subtitle = "Outlook · Windows";
  req.content.body = "Toplantı 10:00'da";
  req.content.threadIdentifier = "Microsoft.Outlook";
  req.content.userInfo = {{"guestID", id}, {"aumid", "Microsoft.Outlook"}};
  req.content.attachments = attachments;
  return req;
}

}  // namespace

TEST(UserNotificationCenter, ServerShowsTheNotificationWithItsImageAndItsClickComesBack) {
  notify::testing::PrivateBus bus;
  // Without a bus the later waits would each run to their full time limit, so the test stops here.
  ASSERT_FALSE(bus.address().empty());
  FakeNotificationServer server(bus.address());
  auto center = UserNotificationCenter::make(bus.address(), "Pivla");
  auto recorder = std::make_shared<Recorder>();
  center->setDelegate(recorder);

  base::testing::ScratchDir dir("usernotify");
  // The space in the name makes the file URI need escaping, which decodeFileURI undoes below.
  const std::string png = dir / "pivla-toast 1.png";
  // The first 8 bytes are the PNG signature; the rest is not image data, so the test passes only
  // if the content is carried over without being decoded.
  const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // attachment is made.
  std::ofstream(png, std::ios::binary) << pngBytes;

  // Asked and added at once, as a first toast is: the request waits for the answer.
  authorize(*center, *recorder);
  add(*center, *recorder, toast(7, {NotificationAttachment::make("icon", png)}));
  // Once the add has completed, the authorization answer and the presented notification have been
  // recorded too, so the checks below need no wait of their own.
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->addResults.size() == 1; }));
  EXPECT_EQ(recorder->authorization, std::make_pair(true, std::optional<std::string>()));
  EXPECT_EQ(recorder->addResults[0], std::nullopt);
  ASSERT_EQ(recorder->presented.size(), 1u);
  EXPECT_EQ(recorder->presented[0].request, toast(7, {{"icon", png}}));

  auto shown = server.waitForShown(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Pivla");
  EXPECT_EQ(shown[0].summary, "Yeni ileti");
  // The server has no separate subtitle field, so the subtitle becomes the first line of the body.
  EXPECT_EQ(shown[0].body, "Outlook · Windows\nToplantı 10:00'da");
  // Actions travel as a flat list of key and label pairs, so a single action takes two entries.
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", ""}));
  ASSERT_TRUE(shown[0].imagePath);
  EXPECT_EQ(shown[0].imagePath->rfind("file://", 0), 0u) << *shown[0].imagePath;
  // Compares the bytes and not the path, so the hint may point to a copy of the file.
  auto image = base::readFileBytes(decodeFileURI(*shown[0].imagePath));
  ASSERT_TRUE(image) << *shown[0].imagePath;
  EXPECT_EQ(std::string(image->begin(), image->end()), pngBytes);

  // A second notification without an image carries no image hint.
  add(*center, *recorder, toast(8));
  // The server's list is cumulative: 2 means the first toast plus this one, and index 1 is the new
  // one.
  shown = server.waitForShown(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[1].imagePath);

  // The server knows only its own number for the notification. Getting "guest-7" back shows that
  // the centre maps that number to the request it came from.
  server.click(shown[0].id, "default");
  ASSERT_TRUE(recorder->waitUntil([&] { return !recorder->responses.empty(); }));
  EXPECT_EQ(recorder->responses[0].actionIdentifier, kDefaultActionIdentifier);
  EXPECT_EQ(recorder->responses[0].notification.request.identifier, "guest-7");
  EXPECT_EQ(recorder->responses[0].notification.request.content.userInfo,
            (nlohmann::json{{"guestID", 7}, {"aumid", "Microsoft.Outlook"}}));
}

TEST(UserNotificationCenter, ClicksFromOtherSendersAndUnknownIdsAreIgnored) {
  notify::testing::PrivateBus bus;
  FakeNotificationServer server(bus.address());
  auto center = UserNotificationCenter::make(bus.address(), "Pivla");
  auto recorder = std::make_shared<Recorder>();
  center->setDelegate(recorder);
  authorize(*center, *recorder);
  add(*center, *recorder, toast(1));
  auto shown = server.waitForShown(1);
  ASSERT_EQ(shown.size(), 1u);

  // Another program on the bus forges the click; a ping afterwards makes sure the bus has passed
  // the forgery on before the server's own signals.
  sd_bus* other = nullptr;
  ASSERT_GE(notify::openBus(bus.address(), notify::BusKind::session, &other), 0);
  // Path, interface, member and id all match a real click; only the sending connection differs.
  sd_bus_emit_signal(other, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                     "ActionInvoked", "us", shown[0].id, "default");
  sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                     "Ping", nullptr, nullptr, "");
  sd_bus_flush_close_unref(other);

  // The fake numbers from 1 and has shown one notification, so this id, 101, was never given out.
  server.click(shown[0].id + 100, "default");
  // The genuine click goes last and acts as a marker: when it arrives, the two before it have
  // already been handled, so a single response proves they were dropped. Its key also shows that
  // an action other than "default" is passed on unchanged.
  server.click(shown[0].id, "reply");
  ASSERT_TRUE(recorder->waitUntil([&] { return !recorder->responses.empty(); }));
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->responses.size(), 1u);
  EXPECT_EQ(recorder->responses[0].actionIdentifier, "reply");
}

TEST(UserNotificationCenter, PresentingNothingShowsNothing) {
  notify::testing::PrivateBus bus;
  FakeNotificationServer server(bus.address());
  auto center = UserNotificationCenter::make(bus.address(), "Pivla");
  auto recorder = std::make_shared<Recorder>();
  center->setDelegate(recorder);
  authorize(*center, *recorder);
  recorder->presentAs = presentNone;
  add(*center, *recorder, toast(1));
  // The first add must finish before presentAs changes, or the centre might read the new value for
  // the first toast.
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->addResults.size() == 1; }));
  recorder->presentAs = presentList;
  add(*center, *recorder, toast(2));
  auto shown = server.waitForShown(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Yeni ileti");
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->addResults.size() == 2; }));
  // A notification that the delegate chose not to present still completes without an error.
  EXPECT_EQ(recorder->addResults, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  // Checked after both adds have completed, so a count of 1 means that the first toast never
  // reached the server.
  EXPECT_EQ(server.shown().size(), 1u);
}

// The bus works here, but nobody owns the notification name on it.
TEST(UserNotificationCenter, WithoutAServerAuthorizationIsRefused) {
  notify::testing::PrivateBus bus;
  auto center = UserNotificationCenter::make(bus.address(), "Pivla");
  auto recorder = std::make_shared<Recorder>();
  center->setDelegate(recorder);
  authorize(*center, *recorder);
  add(*center, *recorder, toast(1));
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->addResults.size() == 1; }));
  ASSERT_TRUE(recorder->authorization);
  EXPECT_FALSE(recorder->authorization->first);
  ASSERT_TRUE(recorder->authorization->second);
  EXPECT_FALSE(recorder->authorization->second->empty());
  // A request added after a refusal completes with the centre's own message and not with the bus
  // error.
  EXPECT_EQ(recorder->addResults[0], "Bildirimlere izin verilmedi");

  // No bus at all is refused the same way.
  auto lost = UserNotificationCenter::make(bus.folder() + "/no-bus-here", "Pivla");
  auto r2 = std::make_shared<Recorder>();
  authorize(*lost, *r2);
  ASSERT_TRUE(r2->waitUntil([&] { return r2->authorization.has_value(); }));
  EXPECT_FALSE(r2->authorization->first);
}

// The fake still answers GetServerInformation, so authorization succeeds and the add gets as far
// as Notify. The text of the bus error then becomes the add's error. No delegate is set, so this
// also covers presenting without one.
TEST(UserNotificationCenter, ServerRefusalReachesTheCompletion) {
  notify::testing::PrivateBus bus;
  FakeNotificationServer server(bus.address(), /*refuseNotify=*/true);
  auto center = UserNotificationCenter::make(bus.address(), "Pivla");
  auto recorder = std::make_shared<Recorder>();
  authorize(*center, *recorder);
  add(*center, *recorder, toast(1));
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->addResults.size() == 1; }));
  EXPECT_EQ(recorder->addResults[0], "Bildirim reddedildi");
}

TEST(NotificationAttachment, OnlyReadableImagesAreAttached) {
  base::testing::ScratchDir dir("usernotify-attach");
  struct Case {
    std::string name, bytes, error;  // empty error: accepted
  };
  // The first three start with the signatures of PNG, JPEG and GIF. The last one has an image
  // extension but no content, which shows that the name alone is not enough.
  const Case cases[] = {
      {"a.png", std::string("\x89PNG\r\n\x1a\nxxxx", 12), ""},
      {"b.jpg", "\xff\xd8\xff\xe0rest", ""},
      {"c.gif", "GIF89a....", ""},
      {"d.txt", "merhaba dünya", "Desteklenmeyen ek türü: "},
      {"e.png", "", "Desteklenmeyen ek türü: "},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    if (c.error.empty()) {
      EXPECT_EQ(NotificationAttachment::make("icon", path), (NotificationAttachment{"icon", path}));
    } else {
      // Caught by hand because the message is checked as well: it has to end with the path of the
      // file. The failure line reports a call that did not throw.
      try {
        NotificationAttachment::make("icon", path);
        ADD_FAILURE() << c.name;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error + path);
      }
    }
  }
  EXPECT_THROW(NotificationAttachment::make("icon", dir / "missing.png"), std::runtime_error);
  // A folder can be opened by path but is not an image file, so it has to be refused like a
  // missing one.
  EXPECT_THROW(NotificationAttachment::make("icon", dir.path()), std::runtime_error);
  // A file of this name was written in dir, but a bare name is not looked up there.
  EXPECT_THROW(NotificationAttachment::make("icon", "a.png"), std::runtime_error);
}
