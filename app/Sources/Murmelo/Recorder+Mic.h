#pragma once

// Input devices: the sources of the sound server that are microphones, the
// default one, and the one a take records from.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Values.h"

namespace murmelo {

// ---- input devices -----------------------------------------------------------------

// Mic.Picked: the device a take records from.
struct MicPicked {
  std::string device;  // the source's name (its UID)
  std::string name;    // its description, or "the microphone"
};

namespace mic {

// Input sources that have at least one channel, in the server's order; the
// monitors of outputs are not inputs and are left out.
std::vector<Mic> all();

// The default source's name, or "none".
std::string defaultName();

// The device list follows the sound server's own change events (one watch
// for the program): reading it never waits and never connects, and is empty
// ("none") while the server has not answered. `changed` runs on the main
// queue after each change for as long as the token is held.
using Watch = std::shared_ptr<void>;
[[nodiscard]] Watch observe(std::function<void()> changed);

// The source to record from: the one with this UID, else the default source.
// Asks the server itself (it may wait up to 2 s: the recorder queue's work).
// Throws RecorderFailed (Recorder.h).
MicPicked pick(const std::optional<std::string>& uid);

}  // namespace mic

}  // namespace murmelo
