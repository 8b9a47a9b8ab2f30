#pragma once

// Which implementation of the global keys and of the paste this desktop
// session gets, chosen once at start-up. An X11 session: XInput 2, XGrabKey
// and XTest. A Wayland session: the desktop's portals (GlobalShortcuts for
// the shortcut and the hold key, RemoteDesktop for the paste keystroke), else
// the wlroots virtual keyboard for the paste, else nothing: the text then
// stays on the clipboard.

#include <functional>
#include <string>

namespace platform {

enum class KeysPath { x11, globalShortcutsPortal, none };
enum class PastePath { x11, remoteDesktopPortal, virtualKeyboard, copyOnly };

// What the session offers.
struct SessionFacts {
  bool wayland = false;          // WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"
  bool x11Display = false;       // DISPLAY opens (outside Wayland)
  bool globalShortcuts = false;  // the portal answers for org.freedesktop.portal.GlobalShortcuts
  bool remoteDesktop = false;    // … for org.freedesktop.portal.RemoteDesktop
  bool virtualKeyboard = false;  // the compositor offers zwp_virtual_keyboard_manager_v1
};

struct SessionChoice {
  KeysPath keys = KeysPath::none;
  PastePath paste = PastePath::copyOnly;
  bool operator==(const SessionChoice&) const = default;
};

SessionChoice chooseSession(const SessionFacts& facts);

// Probes the session: the environment, the X display, the portals on the
// session bus (each bounded by a short time-out), the Wayland compositor's
// globals.
SessionFacts detectSession();

// Under Wayland, runs the toolkit through Xwayland unless QT_QPA_PLATFORM
// says otherwise; call before the QApplication exists. A Wayland client may
// set the clipboard only while it has the keyboard focus, which a program
// that pastes into another window does not have; the desktop hands
// Xwayland's clipboard to Wayland programs whatever has the focus. Asked for
// Wayland, it still goes through Xwayland where the compositor has no layer
// shell for the talk window.
void preferXwayland();
// The line for the log when `preferXwayland` overrode what the session asked
// for; empty otherwise.
std::string toolkitChoice();

// One line for the launch log and the Keys page: which implementation of
// the keys and of the paste is active.
std::string describe(const SessionChoice& choice);

// The line of the choice made at start-up (empty before), and the triggers
// the desktop reported for the portal's shortcuts, when it did: "hold key
// Super+Space", "shortcut Ctrl+Alt+Space". Main thread only.
std::string activeSession();
void setActiveSession(const SessionChoice& choice);
void setPortalTriggers(const std::string& hold, const std::string& shortcut);
// The GlobalShortcuts portal's last answer. While it has not bound the keys
// (no such portal, refused, bound nothing) the line says there are no global
// keys. `onPortalKeysChanged`'s callback runs when that changes.
void setPortalKeysBound(bool bound);
bool portalKeysBound();
void onPortalKeysChanged(std::function<void()> changed);

// What the user has to do on this desktop, for the Keys page and the first
// start: a Wayland desktop gives no global keys (a key of the desktop's own
// settings must run the program's toggle command); the portal bound the
// hold shortcut with no key (the user gives it one in the desktop's
// shortcut settings); the desktop refused to let the program type (the
// reason, empty while it has not).
bool noGlobalKeys();
bool holdKeyUnbound();
void setTypingRefused(const std::string& reason);
std::string typingRefused();
// The command that starts and stops a take: the launcher where the program
// is installed, else the program itself, with "--toggle".
std::string toggleCommand();
// The paste types through the RemoteDesktop portal, whose keyboard the
// desktop asks the user for.
bool pasteThroughPortal();
// XDG_CURRENT_DESKTOP names GNOME.
bool gnomeDesktop();

}  // namespace platform
