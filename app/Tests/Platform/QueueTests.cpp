/*
 * Checks two task queues. The serial queue runs tasks on its own worker thread, so its tests wait
 * with sync or by destroying it. The manual main queue has no thread of its own: tasks run when
 * the test calls runReady or advance, against a clock the test moves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Platform/SerialQueue.h"
#include "Support/ManualMainQueue.h"

using platform::SerialQueue;
using testing_support::ManualClock;
using testing_support::ManualMainQueue;

TEST(SerialQueue, RunsTasksInOrderOnOneThreadAndSurvivesThrowingTasks) {
  // Neither container has a lock: the tasks fill them one after another, and the test reads them
  // only inside a sync task or once the queue is gone.
  std::vector<int> order;
  std::set<std::thread::id> threads;
  {
    SerialQueue queue("murmelo.engine");
    EXPECT_EQ(queue.label(), "murmelo.engine");
    for (int i = 0; i < 100; ++i) {
      queue.async([&, i] {
        threads.insert(std::this_thread::get_id());
        order.push_back(i);
        if (i % 10 == 0) throw std::runtime_error("model failed");
      });
    }
    // An int is no std::exception, so the queue survives this only if it catches everything.
    queue.async([] { throw 42; });
    int after = -1;
    queue.sync([&] { after = static_cast<int>(order.size()); });
    EXPECT_EQ(after, 100);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, SyncFromItsOwnThreadDoesNotDeadlock) {
  SerialQueue queue("Voxaro microphone");
  std::atomic<bool> inner{false};
  // The inner call has to run in place; waiting for its own thread would never end.
  queue.sync([&] { queue.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(SerialQueue, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("murmelo.listener");
    // The tasks hold a reference to ran, which is declared outside the block so that it outlives
    // the queue.
    for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

TEST(ManualMainQueue, DelaysRunInTimeOrderAgainstTheManualClock) {
  ManualClock clock(1000);
  ManualMainQueue queue(clock);
  std::vector<std::string> log;
  queue.after(0.6, [&] { log.push_back("idle at " + std::to_string(clock.now() - 1000)); });
  queue.after(0.4, [&] {
    log.push_back("sure");
    queue.post([&] { log.push_back("posted by sure"); });
  });
  queue.post([&] { log.push_back("first"); });
  queue.post([&] { log.push_back("second"); });
  EXPECT_EQ(queue.runReady(), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  queue.advance(0.3);
  EXPECT_EQ(log.size(), 2u);
  // The clock goes from 1000.3 to 1000.8 and passes both delays. It stands at each task's due time
  // while that task runs, hence "idle at 0.600000", and a post made at 0.4 runs before the task
  // due at 0.6.
  queue.advance(0.5);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "sure", "posted by sure", "idle at 0.600000"}));
  EXPECT_DOUBLE_EQ(clock.now(), 1000.8);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(ManualMainQueue, PostsFromOtherThreadsAreKept) {
  ManualClock clock;
  ManualMainQueue queue(clock);
  std::atomic<int> ran{0};
  std::thread t([&] {
    for (int i = 0; i < 10; ++i) queue.post([&] { ++ran; });
  });
  t.join();
  queue.runReady();
  EXPECT_EQ(ran, 10);
}
