#pragma once

// The event log ("log.jsonl" in the data home) and the speed record
// ("speed.json" in the models folder). The builders here make the flat
// tables the application writes; `logLine` and `appendLog` turn one into a
// line of the file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Values.h"
#include "Platform/Clock.h"

namespace murmelo::applog {

namespace fs = std::filesystem;

// The most of one value a line keeps: a transcript from outside (a Studio's
// answer, a phone's dictation) may be megabytes, which the history holds.
inline constexpr size_t kLogValueLimit = 64 * 1024;

// One compact JSON object with sorted keys and "at" = `at` in ISO 8601 UTC
// (replacing any "at" the caller gave). A value past kLogValueLimit bytes
// keeps its start and says how much was left out. Empty when it cannot be made.
std::string logLine(EventFields fields, platform::Date at);

// Appends the line to "log.jsonl" in `home`, creating the folder (0700) and
// the file (0600) when missing. One write per line on an O_APPEND
// descriptor: the file is never truncated or replaced. Failures are
// swallowed; returns whether the line was written.
bool appendLog(const fs::path& home, const EventFields& fields, platform::Date at);

// ---- the "dictation" line and the speed record ------------------------------

// What a finished transcription's line needs to know besides the result.
struct DictationContext {
  std::string file;                        // the file run's file name, empty for a dictation
  std::string model;                       // the current model's identifier
  bool studio = false;                     // a Studio is set
  std::optional<std::string> studioHost;   // its base URL's host, when it has one
  std::string copiedWhy{};                 // why a paste that was sending was only copied, when known
};

// "paste": what happened to the text. A copy says `why` when it is known,
// else that typing was not permitted.
std::string pasteText(std::optional<PasteOutcome> outcome, bool fileRun, const std::string& why = {});
// "model": the identifier, or "on <host>" / "on the Studio" with a Studio.
std::string modelText(const DictationContext& context);
EventFields dictationFields(const Result& result, std::optional<PasteOutcome> outcome, const DictationContext& context);

// A result counts for the speed record with no Studio, at least 30 s of
// audio, a positive wait and some text.
bool countsForSpeed(const Result& result, bool studio);
// Sets `model` to `value` in the speed file, starting from an empty table
// when it is missing or damaged, and writes it atomically (0600). Failures
// are swallowed; returns whether the file was written.
bool recordSpeed(const fs::path& file, const std::string& model, double value);
// The table as stored, for the Models page and tests. Empty when unreadable.
std::vector<std::pair<std::string, double>> readSpeed(const fs::path& file);

// ---- the application's own lines --------------------------------------------

struct LaunchFacts {
  std::string tapKeyLabel;     // TapKey label, e.g. "⌃⌥Space"
  bool tapKeyRegistered = false;
  std::string microphone;      // "granted", "waiting" or "denied"
  bool accessibility = false;
  bool inputMonitoring = false;
  std::string holdKeyLabel;    // "Right ⌘", …
  std::string login;           // "on", "off" or the waiting text
  std::optional<std::string> studioUrl;  // the Studio's base URL, when one is set
  std::string desktop{};  // which keys and paste this session got (X11, the portals …); left out when empty
};
EventFields launch(const LaunchFacts& facts);

EventFields tapKey(const std::string& label, bool registered);
// What the desktop gave the keys and the paste, when that changes after the
// launch line (the GlobalShortcuts portal answers later).
EventFields desktop(const std::string& line);
EventFields askOff();
EventFields askRegistered(const std::string& path);
EventFields askExit(int status);
EventFields askError(const std::string& error);
EventFields openAtLogin(const std::string& state);
EventFields holdKey(const std::string& label);
EventFields holdKeyListening(const std::string& label);
EventFields micFailed(const std::string& error);
EventFields modelLoaded(const std::string& model, double seconds);
EventFields modelFailed(const std::string& error);
EventFields studioAnswering(const std::string& url);
EventFields studioError(const std::string& error);
EventFields noVoice(const std::string& why, double talk, double loudest, double quietest);
EventFields fileFailed(const std::string& path, const std::string& error);
EventFields talkWindowMoved(double x, double y, const std::optional<std::string>& saved);
struct ScreenFrame {
  double x = 0, y = 0, width = 0, height = 0;
};
EventFields talkWindowPlaced(const std::optional<std::string>& saved, const std::vector<ScreenFrame>& screens);
EventFields linkIgnored(const std::string& host);
EventFields updateUnsigned();
EventFields updateNoPlainVersion();
EventFields updateNotNewer();
// The line after each of the three above: why the staged build was refused.
EventFields updateRefused(const std::string& reason);
// The install of a staged build failed; the same build is not tried again.
EventFields updateDidNotInstall(const std::string& reason);
EventFields updateInstalling(const std::string& from);

// "(x, y)" and "(x, y, width, height)" with each number in its shortest
// decimal form with at least one decimal place.
std::string pointText(double x, double y);
std::string frameText(const ScreenFrame& frame);

}  // namespace murmelo::applog
