#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <stdexcept>
#include <thread>

#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Application.h"

namespace {

using namespace ui;

// The process's real loop (no virtual clock): Qt's event loop serves the main queue, run-loop
// timers and work handed over from other threads, in the order they arrive.
TEST(MainLoopTest, QtLoopServesTheMainQueueInOrderWithQtEvents) {
  auto& app = NSApplication::shared();
  ASSERT_FALSE(runloop::Loop::current()->isVirtual());
  std::vector<std::string> order;
  auto main = runloop::DispatchQueue::main();
  bool timedOut = false;
  std::shared_ptr<runloop::Timer> timer;  // the run loop holds its timers weakly
  QTimer::singleShot(20000, [&] {  // a broken bridge must not hang the run
    timedOut = true;
    app.stop();
  });
  main->async([&] {
    order.push_back("main 1");
    QMetaObject::invokeMethod(qApp, [&] { order.push_back("qt event"); }, Qt::QueuedConnection);
    main->async([&] {
      order.push_back("main 2");
      // A run-loop timer and work from another thread, both later.
      timer = runloop::Timer::scheduled(0.02, false, [&](runloop::Timer&) {
        order.push_back("timer");
        std::thread([&, main] {
          main->asyncAfter(0.01, [&] {
            order.push_back("from thread");
            app.stop();
          });
        }).detach();
      });
    });
  });
  app.run();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(order, (std::vector<std::string>{"main 1", "qt event", "main 2", "timer", "from thread"}));
}

// What the code the loop runs lets out goes to the delegate; it took it, so the loop goes on with
// the next work in order, in the mode it was in.
class Reporting final : public NSApplicationDelegate {
 public:
  bool applicationReportException(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
    return true;
  }
  std::vector<std::string> reported;
};

TEST(MainLoopTest, ExceptionsFromWorkTheLoopRunsGoToTheDelegateAndTheLoopGoesOn) {
  auto& app = NSApplication::shared();
  auto delegate = std::make_shared<Reporting>();
  app.setDelegate(delegate);
  std::vector<std::string> order;
  std::shared_ptr<runloop::Timer> timer;
  auto main = runloop::DispatchQueue::main();
  bool timedOut = false;
  QTimer::singleShot(20000, [&] {  // a loop that lost its way must not hang the run
    timedOut = true;
    app.stop();
  });
  main->async([&] {
    order.push_back("main");
    throw std::runtime_error("main-queue work");
  });
  main->async([&] {
    order.push_back("after main");
    QMetaObject::invokeMethod(
        qApp,
        [&] {
          order.push_back("qt event");
          // Armed here, so that a slow machine cannot fire it before the event.
          timer = runloop::Timer::scheduled(0.01, false, [&](runloop::Timer&) {
            order.push_back("timer");
            main->async([&] {
              order.push_back("last");
              throw std::runtime_error("last work");
            });
            main->async([&] { app.stop(); });
          });
          throw std::runtime_error("qt event");
        },
        Qt::QueuedConnection);
  });
  app.run();
  app.setDelegate(nullptr);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(order, (std::vector<std::string>{"main", "after main", "qt event", "timer", "last"}));
  EXPECT_EQ(delegate->reported, (std::vector<std::string>{"main-queue work", "qt event", "last work"}));
  EXPECT_FALSE(runloop::Loop::current()->currentMode()) << "no mode left behind by the failed work";
}

}  // namespace
