#pragma once

// The desktop portals of Wayland sessions (org.freedesktop.portal.*) on the
// session bus, through sd-bus and read from the Qt event loop: the
// GlobalShortcuts portal for the tap shortcut and the hold key, the
// RemoteDesktop portal for the paste keystroke. A portal answers a request
// later, with a Response signal on the request's own object, after the user
// has answered the desktop's question; nothing here waits for that.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PasteChord.h"
#include "X11HotKeys.h"
#include "X11KeyTap.h"
#include "X11Paste.h"

namespace platform {

namespace portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// Whether the session bus has a portal that serves `interface` (its
// "version" property answers within a second).
bool available(const char* interface);

// The portal's answer codes.
inline constexpr uint32_t kGranted = 0;
inline constexpr uint32_t kRefused = 1;

class Bus;

}  // namespace portal

// One GlobalShortcuts session: the shortcuts are bound together, and bound
// again whenever one is added or removed. The desktop decides each
// shortcut's final trigger and may show the user a question first.
class GlobalShortcutsPortal {
 public:
  struct Shortcut {
    std::string id, description, preferredTrigger;  // trigger as "CTRL+ALT+space"
  };
  // Opens the session bus; without one every bind fails at once.
  GlobalShortcutsPortal();
  ~GlobalShortcutsPortal();
  GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
  GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

  // Adds or replaces a shortcut and binds the whole set (once the loop runs,
  // so several changes in a row make one bind).
  void set(const Shortcut& shortcut);
  void remove(const std::string& id);

  // The last bind's answer: granted, and the triggers the desktop reports
  // per id (its own words, "Ctrl+Alt+Space", "Press Super+H" …).
  std::function<void(bool granted, const std::map<std::string, std::string>& triggers)> onBound;
  // Adds a listener of Activated (`active` true) and Deactivated, with the
  // portal's timestamp in microseconds since the epoch. Listeners stay for
  // the portal's life.
  void listen(std::function<void(const std::string& id, bool active, uint64_t microseconds)> listener);

  bool bound() const;
  // A portal is there and the user has not refused the last bind.
  bool usable() const;
  std::map<std::string, std::string> triggers() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The XDG shortcut text of a key in the program's key space: modifiers
// "CTRL", "ALT", "SHIFT", "LOGO" and the key's keysym name, joined by "+".
std::string portalTrigger(uint32_t keyCode, uint32_t modifiers);

// HotKeys through the portal: each id is a shortcut "tap-<id>" with the key
// as its preferred trigger. A grab counts as in force until the user refuses
// the shortcuts; the desktop may still move it to another key.
class PortalHotKeys final : public HotKeyGrabber {
 public:
  explicit PortalHotKeys(std::shared_ptr<GlobalShortcutsPortal> portal);
  bool grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) override;
  void release(uint32_t id) override;
  void setPressed(std::function<void(uint32_t id)> pressed) override;

 private:
  std::shared_ptr<GlobalShortcutsPortal> portal_;
  std::shared_ptr<std::function<void(uint32_t)>> pressed_;
};

// The hold key through the portal: a shortcut "hold" whose Activated and
// Deactivated come out as the hold key going down and up (flags-changed
// events of the key that `key` names), so the hold machine's timing works as
// with any other source.
class PortalKeyTap final : public KeyTap {
 public:
  struct HoldKeyCode {
    int64_t keyCode;
    uint64_t deviceBits;
    std::string preferredTrigger;
  };
  PortalKeyTap(std::shared_ptr<GlobalShortcutsPortal> portal, std::function<HoldKeyCode()> key);
  // Until the user refuses the shortcut.
  bool permitted() const override;
  bool start(std::function<void(const KeyEvent&)> sink) override;
  bool running() const override { return running_; }
  void reenable() override {}

 private:
  std::shared_ptr<GlobalShortcutsPortal> portal_;
  std::function<HoldKeyCode()> key_;
  std::shared_ptr<std::function<void(const KeyEvent&)>> sink_;
  bool running_ = false;
};

// The paste through the RemoteDesktop portal: a keyboard-only session that
// the user allows once; the portal's restore token (persist mode 2, until
// revoked) is kept through `loadToken`/`storeToken`, so later starts need no
// question. Until the session runs, nothing is typed and the outcome is a
// copy.
class RemoteDesktopPaste final : public PasteBackend {
 public:
  struct Settings {
    std::function<std::string()> loadToken;
    std::function<void(const std::string&)> storeToken;
    // The chord for the window in front; Control+V when it is not known.
    std::function<PasteChord()> chord;
  };
  // With a stored token the session is started at once.
  explicit RemoteDesktopPaste(Settings settings);
  ~RemoteDesktopPaste() override;
  RemoteDesktopPaste(const RemoteDesktopPaste&) = delete;
  RemoteDesktopPaste& operator=(const RemoteDesktopPaste&) = delete;

  void copy(const std::string& text, bool thisHostOnly) override;
  bool sendPaste(bool toSelf) override;
  // The session runs: the user allowed the keyboard.
  bool permitted() const override;
  // Starts the session (the desktop asks the user) unless one runs or is starting.
  void ask() override;

  // Told each time a start ends: whether the session runs now.
  std::function<void(bool running)> onStarted;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
