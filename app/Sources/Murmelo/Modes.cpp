/*
 * Reads the program's argument vector and answers the questions the start-up asks of it, without
 * printing, starting anything or keeping state. The flag readers look a flag up by name wherever
 * it stands and then check that enough words follow it. The walk in `infoRun` goes from left to
 * right instead and uses `wordsTaken` to step over the words that belong to a flag. Both sides
 * must know the same flags: one that is added to a reader but not to `wordsTaken` is reported as
 * an unknown option.
 */
#include "Modes.h"

#include <algorithm>

#include "Platform/Format.h"

namespace murmelo {

namespace {

// Index of the flag's first occurrence after the program path, or -1.
std::ptrdiff_t first(const std::vector<std::string>& args, const char* flag) {
  // Element 0 is the program path and never counts as a flag; an empty vector has no element to
  // step over, so the search then starts at its end.
  auto it = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag);
  return it == args.end() ? -1 : it - args.begin();
}

// Whether `n` words follow index `at`.
bool after(const std::vector<std::string>& args, std::ptrdiff_t at, size_t n) {
  // The test for -1 must come first, because the cast would turn it into a huge index. With `at` =
  // 1 and `n` = 2 the last word needed is args[3], so the vector must hold at least four elements.
  return at >= 0 && static_cast<size_t>(at) + n < args.size();
}

}  // namespace

std::optional<Mode> scanModes(const std::vector<std::string>& args) {
  // A flag that lacks its words falls through to the next test, so "--seed" as the last argument
  // doesn't hide a complete "--play".
  if (auto at = first(args, "--seed"); after(args, at, 1)) return Mode{Mode::seed, {args[static_cast<size_t>(at) + 1]}};
  if (auto at = first(args, "--download"); after(args, at, 1))
    return Mode{Mode::download, {args[static_cast<size_t>(at) + 1]}};
  if (auto at = first(args, "--play"); after(args, at, 2)) {
    const size_t i = static_cast<size_t>(at);
    Mode m{Mode::play, {args[i + 1], args[i + 2]}};
    // Any other third word, or none, leaves the mode unpaused; it doesn't reject the mode.
    m.paused = i + 3 < args.size() && args[i + 3] == "paused";
    return m;
  }
  return std::nullopt;
}

std::string downloadProgressLine(double done, double received, double total) {
  // The guard avoids a division by zero when the total isn't known yet. With done = 20, received =
  // 17 and total = 100 the result is 37; nothing caps it at 100.
  const double p = total < 1 ? 0 : (done + received) / total * 100;
  return "download: " + platform::format::fixed(p, 0) + "%";
}

std::optional<FilmRun> filmRun(const std::vector<std::string>& args) {
  const auto at = first(args, "--film");
  if (!after(args, at, 2)) return std::nullopt;
  const size_t k = static_cast<size_t>(at);
  FilmRun run{args[k + 1], args[k + 2]};
  // The seconds are optional: a word that doesn't read as a number keeps the default from
  // `FilmRun`.
  if (k + 3 < args.size())
    if (auto n = platform::format::decimalNumber(args[k + 3])) run.writing = *n;
  run.failed = k + 4 < args.size() && args[k + 4] == "failed";
  return run;
}

std::optional<std::string> shootRun(const std::vector<std::string>& args) {
  const auto at = first(args, "--shoot");
  if (!after(args, at, 1)) return std::nullopt;
  return args[static_cast<size_t>(at) + 1];
}

// Tests for the bare flag and not through `after`, so even an incomplete "--film" keeps updates
// off.
bool updatesAllowed(const std::vector<std::string>& args) { return first(args, "--shoot") < 0 && first(args, "--film") < 0; }

std::optional<std::string> urlArgument(const std::vector<std::string>& args) {
  const auto at = first(args, "--url");
  if (!after(args, at, 1)) return std::nullopt;
  return args[static_cast<size_t>(at) + 1];
}

bool toggleArgument(const std::vector<std::string>& args) { return first(args, "--toggle") >= 0; }

}  // namespace murmelo

namespace murmelo {

namespace {

// How many of the words after a flag it takes; -1 for a word that is none of
// the program's flags.
int wordsTaken(const std::vector<std::string>& args, size_t at) {
  const std::string& flag = args[at];
  // `at` must be a valid index; otherwise this unsigned subtraction would wrap round.
  const auto left = args.size() - at - 1;
  // Limits the count to the words that exist, so the caller's index can't run past the end:
  // "--play LOG" with nothing after it takes 1 word, not 2.
  const auto upTo = [&](size_t n) { return static_cast<int>(std::min(n, left)); };
  if (flag == "--seed" || flag == "--download" || flag == "--shoot" || flag == "--url") return upTo(1);
  if (flag == "--toggle") return 0;
  if (flag == "--play") return upTo(at + 3 < args.size() && args[at + 3] == "paused" ? 3 : 2);
  if (flag == "--film") {
    size_t n = 2;
    if (at + 3 < args.size() && platform::format::decimalNumber(args[at + 3])) ++n;
    if (n == 3 && at + 4 < args.size() && args[at + 4] == "failed") ++n;
    return upTo(n);
  }
  return -1;
}

}  // namespace

std::optional<Info> infoRun(const std::vector<std::string>& args) {
  std::optional<Info> unknown;
  // Help and version return at once, while an unknown option is only remembered, so "--bogus
  // --help" still shows the help. If several options are unknown, the first is the one reported.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--help" || word == "-h") return Info{Info::help, word};
    if (word == "--version") return Info{Info::version, word};
    const int taken = wordsTaken(args, i);
    if (taken >= 0) {
      // Skips the words the flag owns, so in "--url --version" the second word is a URL value and
      // not a request for the version. The loop's own increment then steps past the flag itself.
      i += static_cast<size_t>(taken);
    } else if (!unknown && word.rfind("--", 0) == 0) {
      unknown = Info{Info::unknown, word};
    }
  }
  return unknown;
}

std::string usage() {
  return "Usage: voxaro [OPTION]\n"
         "Dictation for this computer: hold a key, speak, and the words land at your cursor.\n"
         "Without an option it starts in the system tray (or opens the settings of the one that runs).\n"
         "\n"
         "  --toggle                   start or stop a take in the running Voxaro (bind it to a key\n"
         "                             in the desktop's keyboard settings where it has no global keys)\n"
         "  --url URL                  hand a URL command to the running Voxaro (or start with it)\n"
         "  --download MODEL           download a voice model: cohere-transcribe-q4, cohere-transcribe-q8\n"
         "                             or whisper-large-v3-turbo\n"
         "  --seed FOLDER              write demo history and vocabulary into FOLDER\n"
         "  --film AUDIO FOLDER [SECONDS [failed]]\n"
         "                             render the talk window through one dictation as PNG frames\n"
         "  --shoot FOLDER             run the self-check and write its pictures into FOLDER\n"
         "  --play LOG SECONDS [paused]  the test media player the self-check drives\n"
         "  -h, --help                 show this help\n"
         "  --version                  show the version\n"
         "\n"
         "URL commands:\n"
         "  voxaro://settings?page=PAGE  open the settings (History, Vocabulary, Models, Keys, Sound)\n"
         "  voxaro://model?id=MODEL      switch to a downloaded voice model\n"
         "  voxaro://login?on=1          open at login (on=0: don't)\n"
         "  voxaro://file?path=FILE      transcribe an audio file into the history\n"
         "The URL commands answer only on a computer that serves other devices or has a Studio.\n";
}

bool graphicalSession(const char* display, const char* waylandDisplay, const char* qtPlatform) {
  // A variable that is set but empty counts as unset.
  const auto set = [](const char* v) { return v && *v; };
  if (set(display) || set(waylandDisplay)) return true;
  if (!set(qtPlatform)) return false;
  const std::string_view p(qtPlatform);
  // Compares only the beginning, since Qt allows options after the platform's name, as in
  // "offscreen:...".
  return p.rfind("offscreen", 0) == 0 || p.rfind("minimal", 0) == 0;
}

}  // namespace murmelo
