/*
 * Tests that one program at a time can claim a socket path, and that later programs can hand it a
 * text message instead. The tests that open a socket put it in a temporary folder of their own.
 * Serving passes the messages to a callback that fills an inbox, and the static send answers an
 * empty string on success and some text on failure. The order is claim, serve, send, wait for the
 * inbox, and only then read its list.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/SingleInstance.h"
#include "Support/TempDir.h"

using platform::SingleInstance;
using testing_support::TempDir;

namespace {

// Messages the serving side received, waited for without sleeping.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> messages;
  void put(const std::string& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
    cv.notify_all();
  }
  // The count is checked under the lock before the first wait and after every wake-up, so messages
  // that came earlier count too. False means fewer than n arrived within five seconds.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= n; });
  }
};

std::filesystem::path privateDir(const TempDir& dir) {
  auto p = dir / "run";
  std::filesystem::create_directory(p);
  // create_directory is subject to the umask; chmod sets the mode exactly. A folder with mode 0755
  // is refused by claim(), as a later test shows.
  chmod(p.c_str(), 0700);
  return p;
}

}  // namespace

TEST(SingleInstance, SecondClaimLosesAndHandsItsMessageOver) {
  TempDir dir;
  const auto socket = privateDir(dir) / "voxaro-test.sock";
  SingleInstance first(socket);
  ASSERT_TRUE(first.claim()) << first.error();
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Inbox inbox;
  first.serve([&](const std::string& m) { inbox.put(m); });

  SingleInstance second(socket);
  EXPECT_FALSE(second.claim());
  EXPECT_TRUE(second.heldElsewhere());
  EXPECT_EQ(SingleInstance::send(socket, "url voxaro://file?path=/tmp/a b.wav"), "");
  EXPECT_EQ(SingleInstance::send(socket, "settings"), "");
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(inbox.messages[0], "url voxaro://file?path=/tmp/a b.wav");
  EXPECT_EQ(inbox.messages[1], "settings");
}

TEST(SingleInstance, TwoProcesses) {
  TempDir dir;
  const auto socket = privateDir(dir) / "voxaro-test.sock";
  SingleInstance first(socket);
  ASSERT_TRUE(first.claim());
  Inbox inbox;
  first.serve([&](const std::string& m) { inbox.put(m); });

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstance other(socket);
    // _exit skips the destructors of the objects copied by fork, so the child does not remove the
    // parent's temporary folder. Status 10 means the claim was won, 11 that sending failed.
    if (other.claim()) _exit(10);
    _exit(SingleInstance::send(socket, "url voxaro://settings?page=Keys").empty() ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages[0], "url voxaro://settings?page=Keys");
}

TEST(SingleInstance, AStaleSocketIsTakenOverOnceTheLockIsFree) {
  TempDir dir;
  const auto socket = privateDir(dir) / "voxaro-test.sock";
  {
    SingleInstance gone(socket);
    ASSERT_TRUE(gone.claim());
  }
  // A crashed program leaves its socket file behind.
  testing_support::writeText(socket, "");
  EXPECT_NE(SingleInstance::send(socket, "settings", 0.2), "");
  SingleInstance next(socket);
  EXPECT_TRUE(next.claim()) << next.error();
}

TEST(SingleInstance, RefusesAnOpenFolderAndBoundsMessages) {
  TempDir dir;
  auto open = dir / "open";
  std::filesystem::create_directory(open);
  chmod(open.c_str(), 0755);
  SingleInstance shared(open / "voxaro.sock");
  EXPECT_FALSE(shared.claim());
  // A refused folder and a lost claim both make claim() false; heldElsewhere() tells them apart.
  EXPECT_FALSE(shared.heldElsewhere());
  EXPECT_NE(shared.error(), "");

  const auto socket = privateDir(dir) / "voxaro-test.sock";
  SingleInstance first(socket);
  ASSERT_TRUE(first.claim());
  Inbox inbox;
  first.serve([&](const std::string& m) { inbox.put(m); });
  // A text of exactly kMaxMessage bytes is already too long, and a line feed inside a text is
  // refused too.
  EXPECT_NE(SingleInstance::send(socket, std::string(SingleInstance::kMaxMessage, 'a')), "");
  EXPECT_NE(SingleInstance::send(socket, "two\nlines"), "");

  // A client that floods the socket without a line feed is cut off, and the
  // next one is still served.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string flood(SingleInstance::kMaxMessage + 10, 'x');
  (void)!send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  char reply[8];
  // recv gives 0 for a closed connection and -1 for a reset one; either way no reply byte came.
  EXPECT_LE(recv(fd, reply, sizeof reply, 0), 0);
  close(fd);
  EXPECT_EQ(SingleInstance::send(socket, "settings"), "");
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages, std::vector<std::string>{"settings"});
}

TEST(SingleInstance, SocketPathFollowsTheRuntimeFolderAndTheKey) {
  auto a = SingleInstance::socketPath("/home/a/Murmelo");
  auto b = SingleInstance::socketPath("/home/b/Murmelo");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, SingleInstance::socketPath("/home/a/Murmelo"));
  // Strictly less, which leaves room for the terminating zero.
  EXPECT_LT(a.string().size(), sizeof(sockaddr_un::sun_path));
  if (const char* runtime = getenv("XDG_RUNTIME_DIR")) {
    struct stat st {};
    // Group and other bits must all be clear: 0700 & 077 is 0, while 0755 & 077 is 055.
    if (stat(runtime, &st) == 0 && st.st_uid == getuid() && (st.st_mode & 077) == 0) {
      EXPECT_EQ(a.parent_path(), std::filesystem::path(runtime));
    }
  }
}
