/*
 * Checks that tasks posted or delayed from a worker thread run on the thread that turns the Qt
 * event loop, and that one throwing task does not stop the rest.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <thread>

#include "Platform/QtMainQueue.h"

namespace {
// QCoreApplication keeps referring to argc and argv, so they must outlive it.
int argc = 1;
char arg0[] = "PlatformQtTests";
char* argv[] = {arg0, nullptr};
}  // namespace

TEST(QtMainQueue, PostsAndDelaysFromAnyThreadRunOnTheMainThread) {
  QCoreApplication app(argc, argv);
  platform::QtMainQueue queue;
  const auto mainId = std::this_thread::get_id();
  std::vector<std::string> order;
  bool allOnMain = true;
  QElapsedTimer clock;
  clock.start();
  qint64 delayedAt = -1;

  std::thread worker([&] {
    EXPECT_FALSE(queue.onMain());
    queue.post([&] {
      allOnMain = allOnMain && std::this_thread::get_id() == mainId;
      order.push_back("posted");
    });
    queue.after(0.2, [&] {
      allOnMain = allOnMain && std::this_thread::get_id() == mainId;
      delayedAt = clock.elapsed();
      order.push_back("delayed");
    });
    queue.post([] { throw std::runtime_error("a failing task must not take the loop down"); });
  });
  worker.join();
  EXPECT_TRUE(queue.onMain());
  // The worker has been joined and no event has been processed yet, so this task queues behind
  // "posted" but still runs before the 0.2 s one.
  queue.after(-1, [&] { order.push_back("negative delay"); });

  while (order.size() < 3 && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "negative delay", "delayed"}));
  EXPECT_TRUE(allOnMain);
  // A coarse Qt timer may fire up to 5% early: 200 ms less 10.
  EXPECT_GE(delayedAt, 190);
}
