/*
 * Talks to media players over the D-Bus session bus from both sides. The free functions are
 * clients: each opens a connection of its own, turns its timeout into one deadline shared by its
 * bus calls, and reports failure as an empty result or false. MprisService is a player itself: its
 * two vtables get the State as userdata, so remote calls reach the handlers and property reads see
 * identity and playing. It answers callers only while runUntil() runs. An sd-bus connection isn't
 * thread-safe, so setPlaying() and runUntil() belong on one thread.
 */
#include "Mpris.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

// Closes the connection on every return path. A failed open leaves bus null, which
// sd_bus_flush_close_unref accepts.
struct BusRef {
  sd_bus* bus = nullptr;
  ~BusRef() { sd_bus_flush_close_unref(bus); }
};

// Never 0, because sd_bus_call takes 0 as its much longer default timeout. A deadline 250
// microseconds off gives 250; one already past gives 1, so the call gives up almost at once.
uint64_t usecUntil(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now()).count();
  return left > 1 ? static_cast<uint64_t>(left) : 1;
}

Steady::time_point deadlineIn(double seconds) {
  return Steady::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

bool openUser(BusRef& ref) { return sd_bus_open_user(&ref.bus) >= 0; }

// A method call that gives up at the deadline.
int call(sd_bus* bus, Steady::time_point deadline, const char* dest, const char* path, const char* iface,
         const char* member, sd_bus_message** reply, const char* types = nullptr, const char* arg = nullptr) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, dest, path, iface, member);
  if (r < 0) return r;
  // One argument at most fits here; playbackStatus() needs two strings and so builds its message
  // itself.
  if (types) r = sd_bus_message_append(m, types, arg);
  if (r >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // An error reply from the other side counts as a failure too and comes back as a negative
    // errno; its text is freed unread.
    r = sd_bus_call(bus, m, usecUntil(deadline), &error, reply);
    sd_bus_error_free(&error);
  }
  sd_bus_message_unref(m);
  return r;
}

// Sorted, so a caller that takes the first name gets the same one for the same set of players. A
// failure gives an empty list, just like no players at all.
std::vector<std::string> listPlayers(sd_bus* bus, Steady::time_point deadline) {
  std::vector<std::string> names;
  sd_bus_message* reply = nullptr;
  if (call(bus, deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
           &reply) < 0)
    return names;
  char** list = nullptr;
  // sd_bus_message_read_strv hands over the array and its strings, so each string is freed once
  // copied and the array last.
  if (sd_bus_message_read_strv(reply, &list) >= 0 && list) {
    for (char** p = list; *p; ++p) {
      if (std::strncmp(*p, mpris::kPrefix, std::strlen(mpris::kPrefix)) == 0) names.emplace_back(*p);
      free(*p);
    }
    free(list);
  }
  sd_bus_message_unref(reply);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

namespace mpris {

std::vector<std::string> players(double timeoutSeconds) {
  BusRef ref;
  if (!openUser(ref)) return {};
  return listPlayers(ref.bus, deadlineIn(timeoutSeconds));
}

std::string playerOf(int32_t pid, double timeoutSeconds) {
  // The pid is compared as unsigned further down, where a negative one would turn into a large
  // number.
  if (pid <= 0) return {};
  const auto deadline = deadlineIn(timeoutSeconds);
  BusRef ref;
  if (!openUser(ref)) return {};
  std::vector<std::string> owned;
  for (const auto& name : listPlayers(ref.bus, deadline)) {
    sd_bus_message* reply = nullptr;
    if (call(ref.bus, deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", &reply, "s", name.c_str()) < 0) {
      // A name can vanish between the listing and this question, so one failure skips just that
      // name. Once time is up, the names found so far have to do.
      if (Steady::now() >= deadline) break;
      continue;
    }
    uint32_t owner = 0;
    const bool read = sd_bus_message_read(reply, "u", &owner) >= 0;
    sd_bus_message_unref(reply);
    if (read && owner == static_cast<uint32_t>(pid)) owned.push_back(name);
  }
  if (owned.size() <= 1) return owned.empty() ? std::string() : owned[0];
  // A process with several players: the one that plays, as the library chose it.
  for (const auto& name : owned) {
    // playbackStatus() gets only the time left, so the search as a whole keeps to the caller's
    // timeout. If the first name says Paused and the second Playing, the second is returned; if
    // none plays in time, the first in sorted order.
    const double left = std::chrono::duration<double>(deadline - Steady::now()).count();
    if (left <= 0) break;
    if (playbackStatus(name, left) == "Playing") return name;
  }
  return owned[0];
}

bool command(const std::string& busName, const char* method, double timeoutSeconds) {
  if (busName.empty()) return false;
  const auto deadline = deadlineIn(timeoutSeconds);
  BusRef ref;
  if (!openUser(ref)) return false;
  sd_bus_message* reply = nullptr;
  const int r = call(ref.bus, deadline, busName.c_str(), kPath, kPlayer, method, &reply);
  sd_bus_message_unref(reply);
  // True means the player answered without an error, not that its state changed.
  return r >= 0;
}

std::string playbackStatus(const std::string& busName, double timeoutSeconds) {
  if (busName.empty()) return {};
  const auto deadline = deadlineIn(timeoutSeconds);
  BusRef ref;
  if (!openUser(ref)) return {};
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(ref.bus, &m, busName.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get") < 0)
    return {};
  std::string status;
  if (sd_bus_message_append(m, "ss", kPlayer, "PlaybackStatus") >= 0) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call(ref.bus, m, usecUntil(deadline), &error, &reply) >= 0) {
      const char* s = nullptr;
      // The answer is a variant that must hold a string; with another type the read fails and
      // status stays empty. s points into reply, so it is copied before the unref.
      if (sd_bus_message_read(reply, "v", "s", &s) >= 0 && s) status = s;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  sd_bus_message_unref(m);
  return status;
}

}  // namespace mpris

// ---- the service -----------------------------------------------------------------

struct MprisService::State {
  sd_bus* bus = nullptr;
  sd_bus_slot* rootSlot = nullptr;
  sd_bus_slot* playerSlot = nullptr;
  std::string identity;
  Handlers handlers;
  // What getStatus reports. A Play or Pause from the bus doesn't set it by itself; setPlaying()
  // does.
  bool playing = false;
};

namespace {

using ServiceState = MprisService::State;

// The vtable entries use offset 0, so property getters receive the same unshifted State pointer as
// the methods.
ServiceState* stateOf(void* userdata) { return static_cast<ServiceState*>(userdata); }

int reply(sd_bus_message* m) { return sd_bus_reply_method_return(m, nullptr); }

// The handler runs before the reply, inside sd_bus_process on the thread that is in runUntil(), so
// the caller waits as long as it takes. An unset handler is skipped and the call still succeeds.
int onPlay(sd_bus_message* m, void* u, sd_bus_error*) {
  if (auto& h = stateOf(u)->handlers.play) h();
  return reply(m);
}
int onPause(sd_bus_message* m, void* u, sd_bus_error*) {
  if (auto& h = stateOf(u)->handlers.pause) h();
  return reply(m);
}
int onToggle(sd_bus_message* m, void* u, sd_bus_error*) {
  if (auto& h = stateOf(u)->handlers.toggle) h();
  return reply(m);
}
// Answers with an empty success and no effect; a method left out of the vtable would give the
// caller an error instead.
int onNothing(sd_bus_message* m, void*, sd_bus_error*) { return reply(m); }

int getIdentity(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* u, sd_bus_error*) {
  return sd_bus_message_append(r, "s", stateOf(u)->identity.c_str());
}
int getFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "b", 0);
}
int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "b", 1);
}
int getNoStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  // A null list is appended as an empty array, so the reply still has the type the vtable
  // declares.
  return sd_bus_message_append_strv(r, nullptr);
}
int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* u, sd_bus_error*) {
  return sd_bus_message_append(r, "s", stateOf(u)->playing ? "Playing" : "Paused");
}
int getOne(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "d", 1.0);
}
int getZero64(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  // The cast matters: the value goes through varargs, where "x" reads 64 bits. For the same reason
  // getOne passes 1.0 and not 1.
  return sd_bus_message_append(r, "x", static_cast<int64_t>(0));
}
int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* u, sd_bus_error*) {
  // 2 is the number of dictionary entries; each then takes its key, the variant's type and the
  // value. There is one fixed track, titled with identity.
  return sd_bus_message_append(r, "a{sv}", 2, "mpris:trackid", "o", "/org/mpris/MediaPlayer2/Track/1", "xesam:title",
                               "s", stateOf(u)->identity.c_str());
}

const sd_bus_vtable kRoot[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Identity", "s", getIdentity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanQuit", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", getNoStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", getNoStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// PlaybackStatus is the one property marked as emitting changes, which the signal in setPlaying()
// depends on. The Can... values go with the methods: Play and Pause have handlers, while Next,
// Previous and Seek end in onNothing.
const sd_bus_vtable kPlayerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Play", "", "", onPlay, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", onPause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PlayPause", "", "", onToggle, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Next", "", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Seek", "x", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetPosition", "ox", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenUri", "s", "", onNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Rate", "d", getOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinimumRate", "d", getOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", getOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Volume", "d", getOne, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Metadata", "a{sv}", getMetadata, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Position", "x", getZero64, 0, 0),
    SD_BUS_PROPERTY("CanGoNext", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoPrevious", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// r is a negative errno as sd-bus returns it, hence the sign change for strerror.
std::string busError(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

}  // namespace

MprisService::MprisService(const std::string& busName, std::string identity, Handlers handlers)
    : state_(std::make_unique<State>()) {
  state_->identity = std::move(identity);
  state_->handlers = std::move(handlers);
  int r = sd_bus_open_user(&state_->bus);
  if (r < 0) {
    state_->bus = nullptr;
    throw std::runtime_error(busError("can't reach the session bus", r));
  }
  sd_bus_set_method_call_timeout(state_->bus, 2'000'000);
  // Both interfaces are in place before the name is requested, so a client that sees the name
  // finds the object behind it.
  r = sd_bus_add_object_vtable(state_->bus, &state_->rootSlot, mpris::kPath, "org.mpris.MediaPlayer2", kRoot,
                               state_.get());
  if (r >= 0)
    r = sd_bus_add_object_vtable(state_->bus, &state_->playerSlot, mpris::kPath, mpris::kPlayer, kPlayerTable,
                                 state_.get());
  if (r < 0) {
    sd_bus_flush_close_unref(state_->bus);
    state_->bus = nullptr;
    throw std::runtime_error(busError("can't serve the player on the bus", r));
  }
  // Flags of 0 neither queue for the name nor replace its owner, so a name held by another
  // connection comes back as -EEXIST.
  r = sd_bus_request_name(state_->bus, busName.c_str(), 0);
  if (r < 0) {
    // The destructor doesn't run when the constructor throws, so the slots and the connection are
    // released here.
    sd_bus_slot_unref(state_->rootSlot);
    sd_bus_slot_unref(state_->playerSlot);
    sd_bus_flush_close_unref(state_->bus);
    state_->bus = nullptr;
    throw std::runtime_error(r == -EEXIST ? "the bus name " + busName + " is owned already"
                                          : busError(("can't own the bus name " + busName).c_str(), r));
  }
}

MprisService::~MprisService() {
  if (!state_->bus) return;
  // The slots go before the bus they belong to; closing the connection also gives up the bus name.
  sd_bus_slot_unref(state_->rootSlot);
  sd_bus_slot_unref(state_->playerSlot);
  sd_bus_flush_close_unref(state_->bus);
}

void MprisService::setPlaying(bool playing) {
  // Stored first, because emitting the signal calls getStatus for the value to send. The flush
  // sends it now and not at the next runUntil().
  state_->playing = playing;
  sd_bus_emit_properties_changed(state_->bus, mpris::kPath, mpris::kPlayer, "PlaybackStatus", nullptr);
  sd_bus_flush(state_->bus);
}

void MprisService::runUntil(Steady::time_point deadline) {
  while (Steady::now() < deadline) {
    const int r = sd_bus_process(state_->bus, nullptr);
    // More messages may be queued, so there is no waiting until sd_bus_process finds nothing to
    // do.
    if (r > 0) continue;
    if (r < 0) {
      // The bus is gone: nothing more to serve, but the time still runs out.
      std::this_thread::sleep_until(deadline);
      return;
    }
    // Sleeps until traffic comes or the deadline passes. An early wake-up just goes round the loop
    // again, where the clock decides.
    sd_bus_wait(state_->bus, usecUntil(deadline));
  }
}

}  // namespace platform
