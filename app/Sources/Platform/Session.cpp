#include "Session.h"

#include <stdlib.h>

#include <filesystem>
#include <string_view>

#include "Files.h"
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
    case KeysPath::none:
      keys = "No global keys on this desktop: bind a key to the program's --toggle command in the desktop's keyboard "
             "settings, or start a take from the tray";
      break;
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
std::string active, holdTrigger, shortcutTrigger, refusedTyping;
bool portalKeysFailed = false;
std::string told;  // the line the log has last said
std::function<void()> keysAnswered;
}  // namespace

std::string activeSession() {
  if (chosen.keys == KeysPath::globalShortcutsPortal && portalKeysFailed) {
    SessionChoice none = chosen;
    none.keys = KeysPath::none;
    std::string line = describe(none);
    if (!refusedTyping.empty()) line += "; typing refused: " + refusedTyping;
    return line;
  }
  std::string line = active;
  if (!holdTrigger.empty()) line += "; hold key: " + holdTrigger;
  if (holdKeyUnbound()) line += "; hold key: none yet, to be given in the desktop's shortcut settings";
  if (!shortcutTrigger.empty()) line += "; shortcut: " + shortcutTrigger;
  if (!refusedTyping.empty()) line += "; typing refused: " + refusedTyping;
  return line;
}

namespace {
void tell() {
  const std::string now = activeSession();
  if (now == told) return;
  told = now;
  if (keysAnswered) keysAnswered();
}
}  // namespace

bool noGlobalKeys() {
  if (chosen.keys == KeysPath::none) return x11::waylandSession();
  return chosen.keys == KeysPath::globalShortcutsPortal && portalKeysFailed;
}

// KDE binds the portal's hold shortcut without a trigger and reports one
// once the user gave it a key; until the portal answered, nothing is known.
bool holdKeyUnbound() {
  return chosen.keys == KeysPath::globalShortcutsPortal && !portalKeysFailed && holdTrigger.empty() &&
         !shortcutTrigger.empty();
}

void setTypingRefused(const std::string& reason) {
  refusedTyping = reason;
  tell();
}

std::string typingRefused() { return refusedTyping; }

std::string toggleCommand() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path launcher = home && *home ? std::filesystem::path(home) / ".local/bin/voxaro" : "";
  std::error_code ec;
  if (!launcher.empty() && std::filesystem::exists(launcher, ec)) return launcher.string() + " --toggle";
  const auto self = programPath();
  return (self.empty() ? std::string("voxaro") : self.string()) + " --toggle";
}

bool pasteThroughPortal() { return chosen.paste == PastePath::remoteDesktopPortal; }

bool gnomeDesktop() {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  return current && std::string_view(current).find("GNOME") != std::string_view::npos;
}

void setActiveSession(const SessionChoice& choice) {
  chosen = choice;
  active = describe(choice);
  portalKeysFailed = false;
  holdTrigger.clear(), shortcutTrigger.clear(), refusedTyping.clear();
  told = active;
}

void setPortalKeysBound(bool bound) {
  portalKeysFailed = !bound;
  if (!bound) holdTrigger.clear(), shortcutTrigger.clear();
  tell();
}

bool portalKeysBound() { return chosen.keys == KeysPath::globalShortcutsPortal && !portalKeysFailed; }

void onPortalKeysChanged(std::function<void()> changed) { keysAnswered = std::move(changed); }

void setPortalTriggers(const std::string& hold, const std::string& shortcut) {
  holdTrigger = hold;
  shortcutTrigger = shortcut;
}

}  // namespace platform
