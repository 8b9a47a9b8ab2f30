#pragma once

// The GlobalShortcuts portal: one session for the run, bound once with
// every shortcut the program has asked for by then, and the tap shortcut
// through it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Clock.h"
#include "X11HotKeys.h"

namespace platform {

// The desktop decides each shortcut's final trigger and may show the user a
// question first. The portal is looked for without blocking: a portal that
// the bus still has to start answers within seconds, and one that does not
// answer in time is asked again later.
class GlobalShortcutsPortal {
 public:
  struct Shortcut {
    std::string id, description, preferredTrigger;  // trigger as "CTRL+ALT+space"
    bool operator==(const Shortcut&) const = default;
  };
  // How long the portal has to answer whether it serves the interface, and
  // how long after a silence it is asked again.
  struct Waits {
    double answer = 20.0;
    double again = 60.0;
  };
  // Opens the session bus; without one every bind fails at once.
  GlobalShortcutsPortal();
  explicit GlobalShortcutsPortal(Waits waits);
  ~GlobalShortcutsPortal();
  GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
  GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

  // Adds or replaces a shortcut. A new or changed one binds the whole set
  // (once the loop runs, so several changes in a row make one bind); one
  // already bound as it is binds nothing.
  void set(const Shortcut& shortcut);
  // Leaves the shortcut out of later binds; binds nothing now.
  void remove(const std::string& id);

  // Each bind's answer: whether the desktop bound the shortcuts, and the
  // triggers it reports per id (its own words, "Ctrl+Alt+Space", "Press
  // Super+H" …). False too when the desktop has no such portal, refused, or
  // answered with no shortcut bound. Told again, bound, when the user gives
  // a bound shortcut another key in the desktop's settings.
  std::function<void(bool bound, const std::map<std::string, std::string>& triggers)> onBound;
  // Adds a listener of Activated (`active` true) and Deactivated. Listeners
  // stay for the portal's life. The signals' own timestamps are not passed
  // on: desktops send them in microseconds, milliseconds, seconds or as 0.
  void listen(std::function<void(const std::string& id, bool active)> listener);

  bool bound() const;
  // A portal may be there and the desktop has not refused or failed the last bind.
  bool usable() const;
  std::map<std::string, std::string> triggers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The XDG shortcut text of a key in the program's key space: modifiers
// "CTRL", "ALT", "SHIFT", "LOGO" and the key's keysym name, joined by "+".
std::string portalTrigger(uint32_t keyCode, uint32_t modifiers);

// HotKeys through the portal: each id is a shortcut "tap-<id>" with the key
// as its preferred trigger. A grab counts as in force until the desktop
// refuses the shortcuts; the desktop may still move it to another key. A key
// without modifiers (Escape while a take records) is refused: a desktop
// shortcut takes its key from every program for as long as it is bound, and
// binding and unbinding it per take makes the desktop bind everything anew
// and may ask the user each time.
// A shortcut held down fires once: KWin repeats Activated while the keys are
// held, as a keyboard repeats a key, and sends one Deactivated when they are
// let go. Between the two, an Activated counts again only after a silence of
// `kRepeatGap` seconds on `clock` (the process's clock when null), in case a
// Deactivated never comes (a desktop that sends none, or one meant for the
// session before a new bind).
class PortalHotKeys final : public HotKeyGrabber {
 public:
  static constexpr double kRepeatGap = 2.0;
  explicit PortalHotKeys(std::shared_ptr<GlobalShortcutsPortal> portal, const Clock* clock = nullptr);
  bool grab(uint32_t id, uint32_t keyCode, uint32_t modifiers) override;
  void release(uint32_t id) override;
  void setPressed(std::function<void(uint32_t id)> pressed) override;

 private:
  std::shared_ptr<GlobalShortcutsPortal> portal_;
  struct Shared {
    std::function<void(uint32_t)> pressed;
    std::set<uint32_t> held;  // the ids grabbed now
    // Per id grabbed and held down, when its last Activated came.
    std::map<uint32_t, double> down;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
