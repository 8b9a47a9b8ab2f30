#pragma once

// A desktop portal of our own on the test environment's session bus: the
// GlobalShortcuts and RemoteDesktop interfaces as their XML gives them, the
// request/Response pattern, sessions, the user's consent and restore tokens.
// It serves the bus on a thread of its own and records what clients asked.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace keys_testing {

class FakePortal {
 public:
  struct Options {
    bool globalShortcuts = true;  // the interface answers at all
    bool remoteDesktop = true;
    bool consent = true;          // the user's answer to the desktop's questions
    bool bindsNothing = false;    // BindShortcuts says yes with no shortcut, as KDE's does for a type it cannot read
    bool bindsAtCreate = false;   // binds the shortcuts CreateSession brought, as Plasma 5.27's does
    int silentVersions = 0;       // how many "version" questions go unanswered, as from a portal still starting
    // The triggers the desktop reports per shortcut id; else the preferred one.
    std::map<std::string, std::string> triggers{};
  };
  struct Bound {
    std::string id, description, preferredTrigger;
    bool operator==(const Bound&) const = default;
  };
  using Keysym = std::pair<int32_t, uint32_t>;  // keysym, state (1 pressed)

  // Owns org.freedesktop.portal.Desktop; throws when it cannot.
  explicit FakePortal(Options options);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  void setConsent(bool consent);
  // Emits Activated or Deactivated for the last bound GlobalShortcuts session.
  void activate(const std::string& id, uint64_t microseconds);
  void deactivate(const std::string& id, uint64_t microseconds);
  // The user ends the RemoteDesktop sessions from the desktop (Closed signals).
  void revoke();

  // What clients did, read at any time.
  std::vector<Bound> bound() const;         // the last BindShortcuts' shortcuts
  int binds() const;
  std::vector<Keysym> keysyms() const;      // every NotifyKeyboardKeysym
  int questions() const;                    // consent questions shown
  std::string restoreTokenOffered() const;  // SelectDevices' restore_token, last one
  uint32_t persistMode() const;             // SelectDevices' persist_mode, last one
  uint32_t deviceTypes() const;             // SelectDevices' types, last one
  int closedSessions() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace keys_testing
