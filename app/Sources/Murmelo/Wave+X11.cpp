// Kept apart: Xlib's macros clash with Qt's names.
#include <QGuiApplication>

#include "Wave+Talk.h"

#include <X11/Xlib.h>

namespace murmelo {

// Tells whether a compositing manager runs on the default X screen by checking that its selection
// (`_NET_WM_CM_S0` for screen 0) has an owner; without an X11 display the answer is false.
bool TalkHost::compositing() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, name.c_str(), False);
  return atom != 0 && XGetSelectionOwner(display, atom) != 0;
}

}  // namespace murmelo
