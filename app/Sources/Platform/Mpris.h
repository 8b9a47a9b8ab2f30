#pragma once

// MPRIS media players on the session bus, through sd-bus: the client side
// that pauses and plays a player, and a small player service of our own (the
// test player). Every call on the bus is bounded by a time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

namespace mpris {

inline constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* kPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// The MPRIS bus names on the session bus, sorted; empty when the bus does not answer.
std::vector<std::string> players(double timeoutSeconds);

// The MPRIS bus name whose connection belongs to process `pid`: of several,
// the first in sorted order that is playing, else the first; empty when there
// is none or the bus does not answer.
std::string playerOf(int32_t pid, double timeoutSeconds);

// Calls a method of the player interface ("Play", "Pause", …) on the bus
// name; true when the player answered without an error in time.
bool command(const std::string& busName, const char* method, double timeoutSeconds);

// The player's "PlaybackStatus" ("Playing", "Paused", "Stopped"); empty on failure.
std::string playbackStatus(const std::string& busName, double timeoutSeconds);

}  // namespace mpris

// One MPRIS player served by this process on the session bus.
class MprisService {
 public:
  struct Handlers {
    std::function<void()> play, pause, toggle;
  };
  // Connects and owns `busName`; throws std::runtime_error with a message
  // when the bus cannot be reached or the name is owned already.
  MprisService(const std::string& busName, std::string identity, Handlers handlers);
  ~MprisService();
  MprisService(const MprisService&) = delete;
  MprisService& operator=(const MprisService&) = delete;

  // Publishes the playback state (and tells the bus that it changed).
  void setPlaying(bool playing);
  // Serves the bus until the deadline; handlers run on this thread.
  void runUntil(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
