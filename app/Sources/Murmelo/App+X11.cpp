// Kept apart from the Qt code: Xlib's macros clash with Qt's headers.
#include <X11/Xlib.h>

#include "Platform/X11Connection.h"

namespace murmelo::adapters {

namespace {
struct XFeatures {
  bool xtest = false;
  bool xinput = false;
};

const XFeatures& xFeatures() {
  static const XFeatures features = [] {
    XFeatures f;
    if (platform::x11::waylandSession()) return f;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return f;
    int op = 0, event = 0, error = 0;
    f.xtest = XQueryExtension(d, "XTEST", &op, &event, &error);
    f.xinput = XQueryExtension(d, "XInputExtension", &op, &event, &error);
    XCloseDisplay(d);
    return f;
  }();
  return features;
}
}  // namespace

bool xHasTest() { return xFeatures().xtest; }
bool xHasInput() { return xFeatures().xinput; }

}  // namespace murmelo::adapters
