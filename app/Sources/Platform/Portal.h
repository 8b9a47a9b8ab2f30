#pragma once

// The desktop portals of Wayland sessions (org.freedesktop.portal.*) on the
// session bus, through sd-bus and read from the Qt event loop. What the
// portal services share: one connection per service, the request/Response
// pattern and sessions. A portal answers a request later, with a Response
// signal on the request's own object, after the user has answered the
// desktop's question; nothing here waits for that.
//
// The services: PortalShortcuts.h (the GlobalShortcuts session and the tap
// shortcut), PortalHoldKey.h (the hold key), PortalPaste.h (the paste
// keystroke through RemoteDesktop).

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace platform::portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// Whether the session bus has a portal that serves `interface` (its
// "version" property answers within `seconds`). Blocks; the first call of a
// session may start the portal, which takes about a second.
bool available(const char* interface, double seconds = 1.0);

// Whether a portal runs on the session bus or the bus can start one; asks
// the bus only, never the portal, and so answers at once.
bool present();

// The portal's answer codes.
inline constexpr uint32_t kGranted = 0;
inline constexpr uint32_t kRefused = 1;

// An option of an a{sv}: a text, an object path or a number.
struct Option {
  const char* key;
  char type;  // 's', 'o' or 'u'
  std::string text;
  uint32_t number = 0;
};
int appendOptions(sd_bus_message* m, const std::vector<Option>& options);
// Reads an a{sv}; `field` reads the value of the keys it knows (positioned
// at the variant) and returns false for the others, which are skipped.
int readDict(sd_bus_message* m, const std::function<bool(const std::string&, sd_bus_message*)>& field);
// A text or an object path inside a variant (portals differ in which they send).
std::optional<std::string> readPathOrText(sd_bus_message* m);

// The session bus connection of one portal client, read from the Qt loop.
class Bus {
 public:
  using Done = std::function<void(uint32_t code, sd_bus_message* results)>;
  using Append = std::function<int(sd_bus_message*, const std::string& token)>;

  // Null without a session bus.
  static std::shared_ptr<Bus> open();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Asks `interface` for a new session; `done` gets its handle, empty when the
  // user refused or the answer carried none. False as for request().
  // `more` appends further entries ({sv}) to the call's options.
  bool createSession(const char* interface, std::function<void(const std::string& handle)> done,
                     std::function<int(sd_bus_message*)> more = {});
  // Calls a portal method that answers with a request; `done` gets the
  // request's Response. False when the call itself failed (then `done` never runs).
  bool request(const char* interface, const char* method, const Append& append, Done done);
  // A plain method call; whether it returned without an error.
  bool call(const char* interface, const char* method, const std::function<int(sd_bus_message*)>& append);
  // Reads the "version" property of `interface` without waiting: `done` gets
  // the version (0: the portal has no such interface), or nothing when no
  // answer came within `seconds`. False when the call could not be sent.
  bool version(const char* interface, double seconds, std::function<void(std::optional<uint32_t>)> done);
  // Closes a portal session object.
  void closeSession(const std::string& session);
  // Calls `handler` for every signal `member` of `interface` on `path`
  // (null: any), for this bus's life.
  bool subscribe(const char* path, const char* interface, const char* member,
                 std::function<void(sd_bus_message*)> handler);

  QObject* context() { return &context_; }

 private:
  struct Pending;
  struct Signal;
  struct Reply;
  Bus(sd_bus* bus, const std::string& unique);
  void schedule();
  void pump();
  friend struct Handlers;  // sd-bus's callbacks

  sd_bus* bus_;
  std::string sender_;
  uint64_t tokens_ = 0;
  QObject context_;
  QObject* notifier_ = nullptr;
  std::vector<std::unique_ptr<Pending>> pending_, finished_;
  std::vector<std::unique_ptr<Signal>> signals_;
  std::vector<std::unique_ptr<Reply>> replies_, answered_;
};

}  // namespace platform::portal

#include "PortalHoldKey.h"
#include "PortalPaste.h"
#include "PortalShortcuts.h"
