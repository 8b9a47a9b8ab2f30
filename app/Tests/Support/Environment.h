#pragma once

#include <string>

// The parts of the test environment that scripts/test starts. A test that
// needs one calls the matching require…() first: without it the test fails
// with a message, it is never skipped silently.
namespace testing_support {

void requireDisplay();     // Xvfb: DISPLAY is set and opens
void requireSessionBus();  // DBUS_SESSION_BUS_ADDRESS is set
void requirePulse();       // a PulseAudio server answers

// Runs a shell command and returns its standard output; status in `status`.
std::string run(const std::string& command, int* status = nullptr);

// The folder of the test's own program (build/bin).
std::string programDir();
// The built program's path (build/Voxaro.app/bin/voxaro).
std::string voxaroProgram();

}  // namespace testing_support
