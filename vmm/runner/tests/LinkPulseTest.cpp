/*
 * Checks when a network link pulse is wanted and how it runs: links go down inside the call, come
 * up later on the queue, and then the done callback fires.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/Semaphore.h"
#include "vmm/runner/LinkPulse.h"

namespace davoz {
namespace {

// Keeps a history of changes under a mutex, because the test thread reads while the queue may be
// writing.
class FakeLink : public NetworkLinkControl {
 public:
  void setLinkUp(bool up) override {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = up;
    changes_.push_back(up);
  }
  bool isLinkUp() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return up_;
  }
  std::vector<bool> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  bool up_ = true;
  std::vector<bool> changes_;
};

TEST(LinkPulse, ShouldPulseFollowsTheSwitchElseTheAgent) {
  using P = SuspendSettings::LinkPulse;
  EXPECT_FALSE(LinkPulse::shouldPulse(P::never, false));
  EXPECT_TRUE(LinkPulse::shouldPulse(P::always, true));
  EXPECT_TRUE(LinkPulse::shouldPulse(P::withoutAgent, false));
  EXPECT_FALSE(LinkPulse::shouldPulse(P::withoutAgent, true));
}

TEST(LinkPulse, NoLinksCallsDoneAtOnce) {
  base::SerialQueue queue("pulse-test");
  bool done = false;
  // With no links, done runs before pulse returns, so a plain bool is enough.
  EXPECT_EQ(LinkPulse::pulse({}, 1.5, queue, [&] { done = true; }), 0);
  EXPECT_TRUE(done);
}

TEST(LinkPulse, LinksGoDownNowAndUpAfterTheDelayBeforeDone) {
  base::SerialQueue queue("pulse-test");
  auto a = std::make_shared<FakeLink>();
  auto b = std::make_shared<FakeLink>();
  base::Semaphore finished;
  // Written on the queue and read by the test thread, hence atomic.
  std::atomic<bool> bothUpAtDone{false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LinkPulse::pulse({a, b}, 0.05, queue,
                             [&] {
                               bothUpAtDone = a->isLinkUp() && b->isLinkUp();
                               finished.signal();
                             }),
            2);
  // Both links are already down when pulse returns, and stay so for 0.05 s.
  EXPECT_FALSE(a->isLinkUp());
  EXPECT_FALSE(b->isLinkUp());
  // The callback holds references to locals, so the test waits for it before reading the result.
  ASSERT_TRUE(finished.waitFor(5));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(bothUpAtDone);
  // Exactly one drop and one return, with no repeated calls.
  EXPECT_EQ(a->changes(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace davoz
