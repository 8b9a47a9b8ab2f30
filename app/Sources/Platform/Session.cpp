#include "Session.h"

#include "Portal.h"
#include "VirtualKeyboard.h"
#include "X11Connection.h"

namespace platform {

SessionChoice chooseSession(const SessionFacts& f) {
  SessionChoice c;
  if (!f.wayland) {
    if (f.x11Display) c = {KeysPath::x11, PastePath::x11};
    return c;
  }
  // Under Wayland, X (Xwayland) sees only its own clients' keys and windows.
  if (f.globalShortcuts) c.keys = KeysPath::globalShortcutsPortal;
  if (f.remoteDesktop)
    c.paste = PastePath::remoteDesktopPortal;
  else if (f.virtualKeyboard)
    c.paste = PastePath::virtualKeyboard;
  return c;
}

SessionFacts detectSession() {
  SessionFacts f;
  f.wayland = x11::waylandSession();
  if (!f.wayland) {
    f.x11Display = x11::Connection::open() != nullptr;
    return f;
  }
  f.globalShortcuts = portal::available(portal::kGlobalShortcuts);
  f.remoteDesktop = portal::available(portal::kRemoteDesktop);
  f.virtualKeyboard = VirtualKeyboard::offered(nullptr);
  return f;
}

std::string describe(const SessionChoice& c) {
  std::string keys, paste;
  switch (c.keys) {
    case KeysPath::x11: keys = "X11: keys through XInput 2"; break;
    case KeysPath::globalShortcutsPortal: keys = "Wayland: shortcut and hold key through the desktop's GlobalShortcuts portal"; break;
    case KeysPath::none: keys = "no global shortcut on this desktop: start a take from the tray"; break;
  }
  switch (c.paste) {
    case PastePath::x11: paste = "paste through XTest"; break;
    case PastePath::remoteDesktopPortal: paste = "paste through the RemoteDesktop portal"; break;
    case PastePath::virtualKeyboard: paste = "paste through the compositor's virtual keyboard"; break;
    case PastePath::copyOnly: paste = "no paste keystroke here: the text stays on the clipboard"; break;
  }
  return keys + "; " + paste;
}

}  // namespace platform
