#pragma once

#include <optional>
#include <string>
#include <vector>

namespace murmelo {

// The command-line modes that do one job and end the process, found in a fixed
// order ("--seed", "--download", "--play") whatever their places: only a
// flag's first occurrence counts, and a flag without enough words after it is
// skipped.
struct Mode {
  enum Kind { seed, download, play } kind;
  std::vector<std::string> values;  // the words the mode takes
  bool paused = false;              // "--play" only: "paused" follows the seconds
};

std::optional<Mode> scanModes(const std::vector<std::string>& args);

// "download: 37%": the progress line, p = (done + received) / total × 100,
// 0 while the total is below 1.
std::string downloadProgressLine(double done, double received, double total);

// The window modes that the start-up looks for once launching has finished.
// The seconds count when they read as a finite number, "failed" only as the
// fourth word.
struct FilmRun {
  std::string audio;
  std::string folder;
  double writing = 0.35;  // seconds of "writing" after the audio
  bool failed = false;
};
// "--film" AUDIO FOLDER [SECONDS] ["failed"], first occurrence only.
std::optional<FilmRun> filmRun(const std::vector<std::string>& args);
// "--shoot" FOLDER, first occurrence only.
std::optional<std::string> shootRun(const std::vector<std::string>& args);

// Whether the update controller may run: only when neither "--shoot" nor
// "--film" stands anywhere among the arguments, with or without its words.
bool updatesAllowed(const std::vector<std::string>& args);

// "--url" URL, first occurrence only: a URL command handed to the running
// program (or followed by this one when none runs).
std::optional<std::string> urlArgument(const std::vector<std::string>& args);
// "--toggle": starts or stops a take in the running program, the command a
// desktop's own keyboard shortcut runs where no portal gives global keys.
bool toggleArgument(const std::vector<std::string>& args);

}  // namespace murmelo

namespace murmelo {

// "--help" (or "-h") and "--version" answer on standard output and end the
// process; a word that starts with "--" and is neither one of the program's
// flags nor a word a flag takes is an unknown option.
struct Info {
  enum Kind { help, version, unknown } kind;
  std::string word;  // unknown: the option as typed
};
std::optional<Info> infoRun(const std::vector<std::string>& args);

// The usage: the modes and the URL commands, one per line.
std::string usage();

// Whether a window can open: a display named in DISPLAY or WAYLAND_DISPLAY,
// or a Qt platform that needs none ("offscreen", "minimal"). Each argument is
// the variable's value, null when unset.
bool graphicalSession(const char* display, const char* waylandDisplay, const char* qtPlatform);

}  // namespace murmelo
