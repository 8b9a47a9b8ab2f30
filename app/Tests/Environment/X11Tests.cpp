#include <gtest/gtest.h>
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
