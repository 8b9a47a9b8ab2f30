// The server's history routes while another program holds the history file:
// the main thread goes on, and the answer comes once the file is free.

#include <sqlite3.h>

#include <atomic>

#include "ServerFixture.h"

namespace testing_support {
namespace {

// Set before the fixture opens its history: a lock is waited for as long
// as it lasts, as a backup tool's lock may last.
struct LongBusyWait {
  LongBusyWait() { murmelo::History::busyWait = 3600; }
  ~LongBusyWait() { murmelo::History::busyWait = 5; }
};

class HistoryLock : public LongBusyWait, public ServerTest {};

TEST_F(HistoryLock, AGetOfTheHistoryDuringALockLeavesTheMainThreadFree) {
  onMain([&] {
    model.history->add(murmelo::Dictation{std::nullopt, clock.wall(), "stored before", "Mail", 1, 1});
    return 0;
  });
  start();
  sqlite3* tool = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "history.sqlite").c_str(), &tool), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(tool, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> answered{false};
  Reply reply;
  std::thread phone([&] {
    reply = get("/history?q=");
    answered = true;
  });
  // The main thread keeps turning while the request waits for the lock.
  std::atomic<bool> turned{false};
  std::thread probe([&] {
    for (int i = 0; i < 500; ++i) main.sync([] {});
    turned = true;
  });
  EXPECT_TRUE(eventually([&] { return turned.load(); })) << "the main thread waited for the history's lock";
  EXPECT_FALSE(answered) << "the answer waits for the lock, not the main thread";
  sqlite3_exec(tool, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(tool);
  phone.join();
  probe.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("stored before"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace testing_support
