#include "Session.h"

#include <stdlib.h>

#include <string_view>

#include "LayerPanel.h"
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
  // Whether the portal serves the keys is found out later, without holding
  // up the start (GlobalShortcutsPortal); the paste needs its answer now.
  // The bus may have to start the portal first, which takes a second or more.
  const bool portal = portal::present();
  f.globalShortcuts = portal;
  f.remoteDesktop = portal && portal::available(portal::kRemoteDesktop, 5.0);
  // The compositor is asked only when no portal takes the paste.
  f.virtualKeyboard = !f.remoteDesktop && VirtualKeyboard::offered(nullptr);
  return f;
}

namespace {
std::string toolkitLine;
}  // namespace

void preferXwayland() {
  // Only where Xwayland answers on DISPLAY: without it the X11 backend could
  // not start at all, and Qt's own Wayland backend is the better choice.
  toolkitLine.clear();
  const char* display = std::getenv("DISPLAY");
  if (!x11::waylandSession() || !display || !*display) return;
  const char* asked = std::getenv("QT_QPA_PLATFORM");
  if (!asked) {
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    return;
  }
  // Asked for Wayland, the program stays there only where the talk window
  // can be a layer-shell panel: a plain Wayland window would take the focus
  // from the window the text is for.
  if (std::string_view(asked).rfind("wayland", 0) != 0 || LayerPanel::offered()) return;
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  toolkitLine = "through Xwayland: the compositor has no layer shell, without which the talk window would take the focus";
}

std::string toolkitChoice() { return toolkitLine; }

std::string describe(const SessionChoice& c) {
  std::string keys, paste;
  switch (c.keys) {
    case KeysPath::x11: keys = "X11: keys through XInput 2"; break;
    case KeysPath::globalShortcutsPortal: keys = "Wayland: keys through the GlobalShortcuts portal"; break;
    case KeysPath::none: keys = "No global keys on this desktop: start a take from the tray"; break;
  }
  switch (c.paste) {
    case PastePath::x11: paste = "paste through XTest"; break;
    case PastePath::remoteDesktopPortal: paste = "paste through the RemoteDesktop portal"; break;
    case PastePath::virtualKeyboard: paste = "paste through the virtual keyboard"; break;
    case PastePath::copyOnly: paste = "no paste: the text stays on the clipboard"; break;
  }
  return keys + ", " + paste;
}

namespace {
SessionChoice chosen;
std::string active, holdTrigger, shortcutTrigger;
bool portalKeysFailed = false;
std::string told;  // the line the log has last said
std::function<void()> keysAnswered;
}  // namespace

std::string activeSession() {
  if (chosen.keys == KeysPath::globalShortcutsPortal && portalKeysFailed) {
    SessionChoice none = chosen;
    none.keys = KeysPath::none;
    return describe(none);
  }
  std::string line = active;
  if (!holdTrigger.empty()) line += "; hold key: " + holdTrigger;
  if (!shortcutTrigger.empty()) line += "; shortcut: " + shortcutTrigger;
  return line;
}

void setActiveSession(const SessionChoice& choice) {
  chosen = choice;
  active = describe(choice);
  portalKeysFailed = false;
  holdTrigger.clear(), shortcutTrigger.clear();
  told = active;
}

void setPortalKeysBound(bool bound) {
  portalKeysFailed = !bound;
  if (!bound) holdTrigger.clear(), shortcutTrigger.clear();
  const std::string now = activeSession();
  if (now == told) return;
  told = now;
  if (keysAnswered) keysAnswered();
}

bool portalKeysBound() { return chosen.keys == KeysPath::globalShortcutsPortal && !portalKeysFailed; }

void onPortalKeysChanged(std::function<void()> changed) { keysAnswered = std::move(changed); }

void setPortalTriggers(const std::string& hold, const std::string& shortcut) {
  holdTrigger = hold;
  shortcutTrigger = shortcut;
}

}  // namespace platform
