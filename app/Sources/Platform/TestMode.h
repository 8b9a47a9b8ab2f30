#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's test mode, fixed for the run on first use: the environment
// holds "MURMELO_MIC" (even empty) or the command line holds "--shoot". The
// command line is read as the kernel keeps it, since the toolkit may have
// taken words out of argv by the time this is first asked.
bool testMode();
// The rule itself, for a given environment and command line.
bool testMode(bool micVariablePresent, const std::vector<std::string>& args);

}  // namespace platform
