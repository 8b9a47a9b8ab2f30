#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
// Xlib defines macros (None, Bool) that clash with other headers: include it last.
#include <X11/Xlib.h>

#include "Support/Environment.h"

TEST(Environment, AWindowIsMappedOnTheXServer) {
  testing_support::requireDisplay();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "the display of scripts/test does not open";
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  XEvent e;
  do {
    XNextEvent(d, &e);
  } while (e.type != MapNotify);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  EXPECT_EQ(attrs.map_state, IsViewable);
  EXPECT_EQ(attrs.width, 200);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

// The X servers of the environment (Xvfb, the compositors' Xwayland) keep their
// sockets in a /tmp/.X11-unix of its own, which belongs to root or to the user
// who runs the tests (Xwayland refuses any other), and temporary files go below
// the environment's own folder, removed with it.
TEST(Environment, TheXSocketsAndTemporaryFilesAreTheEnvironmentsOwn) {
  testing_support::requireDisplay();
  const char* netns = std::getenv("MURMELO_TEST_NETNS");
  if (!netns || std::string(netns) != "private") GTEST_SKIP() << "this test environment has no namespaces of its own";
  struct stat folder {}, tmp {};
  ASSERT_EQ(::stat("/tmp/.X11-unix", &folder), 0);
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  EXPECT_TRUE(folder.st_uid == 0 || folder.st_uid == ::getuid()) << "owned by " << folder.st_uid;
  EXPECT_EQ(folder.st_mode & 07777, 01777u);
  EXPECT_NE(folder.st_dev, tmp.st_dev) << "the machine's own /tmp/.X11-unix";
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  struct stat socket {};
  EXPECT_EQ(::stat(("/tmp/.X11-unix/X" + display.substr(display.find(':') + 1)).c_str(), &socket), 0) << display;
  const char* root = std::getenv("MURMELO_ENV_ROOT");
  const char* temp = std::getenv("TMPDIR");
  ASSERT_TRUE(root && temp);
  EXPECT_EQ(std::string(temp).rfind(std::string(root) + "/", 0), 0u) << temp;
}
