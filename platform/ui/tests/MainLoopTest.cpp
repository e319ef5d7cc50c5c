#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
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

}  // namespace
