/*
 * Turns events of the application into flat tables of text fields and writes them as JSON lines.
 * The builders only make a table, with "event" naming the kind of line; appendLog hands it to
 * logLine, which stamps the time and repairs and shortens the values, and then adds the result to
 * the log. The speed record is a separate JSON table from model to number, read whole, changed and
 * written back whole. A failed write comes back as false.
 */
#include "App+Log.h"

#include <cmath>

#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Platform/Json.h"

namespace murmelo::applog {

namespace json = platform::json;
namespace format = platform::format;

namespace {
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}
}  // namespace

namespace {

// Cuts at a byte limit and says how much is gone: 70000 ASCII bytes keep 65536 and end in "… (4464
// more bytes left out)". The note is added after the cut, so a shortened value is a little longer
// than the limit.
std::string bounded(std::string text) {
  if (text.size() <= kLogValueLimit) return text;
  // text[cut] is the first byte to drop. If it continues a character, the cut moves back to that
  // character's first byte: a three-byte character starting at 65535 is dropped whole.
  size_t cut = kLogValueLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  const size_t left = text.size() - cut;
  text.resize(cut);
  return text + "\u2026 (" + std::to_string(left) + " more bytes left out)";
}

}  // namespace

std::string logLine(EventFields fields, platform::Date at) {
  fields["at"] = format::iso8601(at);
  json::Value object = json::Value::object();
  // The repair comes before the cut, because bounded looks for character starts and needs valid
  // UTF-8. Keys are repaired but not shortened.
  for (const auto& [key, value] : fields) object[json::validUtf8(key)] = bounded(json::validUtf8(value));
  try {
    return json::compact(object);
  } catch (...) {
    return {};
  }
}

bool appendLog(const fs::path& home, const EventFields& fields, platform::Date at) {
  const std::string line = logLine(fields, at);
  if (line.empty()) return false;
  platform::makeDirectories(home);
  // An empty result means the line was written. A folder that could not be made shows up here too,
  // as the result of makeDirectories is not looked at.
  return platform::appendLine(home / "log.jsonl", line + "\n").empty();
}

// ---- the "dictation" line and the speed record ------------------------------

std::string pasteText(std::optional<PasteOutcome> outcome, bool fileRun, const std::string& why) {
  // The order matters: a copy with a known reason is caught before the plain copy, which names the
  // missing permission. With no outcome, fileRun picks the wording.
  if (outcome == PasteOutcome::pasted) return "pasted with \u2318V, kept on the clipboard";
  if (outcome == PasteOutcome::copied && !why.empty()) return "copied only: " + why;
  if (outcome == PasteOutcome::copied) return "copied only: Accessibility not granted, so \u2318V was not sent";
  return fileRun ? "not pasted: a file run never pastes" : "nothing to paste";
}

// An empty host counts as none, so the text does not end after "on ".
std::string modelText(const DictationContext& c) {
  if (!c.studio) return c.model;
  return "on " + (c.studioHost && !c.studioHost->empty() ? *c.studioHost : std::string("the Studio"));
}

EventFields dictationFields(const Result& r, std::optional<PasteOutcome> outcome, const DictationContext& c) {
  return {{"event", "dictation"},
          {"file", c.file},
          {"model", modelText(c)},
          {"talk", format::fixed(r.talk, 2)},
          {"wait", format::fixed(r.wait, 3)},
          {"text", r.text},
          {"raw", r.raw},
          {"paste", pasteText(outcome, !c.file.empty(), c.copiedWhy)}};
}

bool countsForSpeed(const Result& r, bool studio) {
  return !studio && r.talk >= 30 && r.wait > 0 && !r.text.empty();
}

// A missing file, text that is not JSON and a value that is not an object all give an empty list,
// so a caller cannot tell them from a table with no entries.
std::vector<std::pair<std::string, double>> readSpeed(const fs::path& file) {
  std::vector<std::pair<std::string, double>> out;
  auto text = platform::readFile(file, 1 << 20);
  if (!text) return out;
  bool ok = false;
  auto value = json::parse(*text, &ok);
  if (!ok || !value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A table with one entry that is not a number does not decode as a whole.
    if (!it.value().is_number()) return {};
    out.emplace_back(it.key(), it.value().get<double>());
  }
  return out;
}

bool recordSpeed(const fs::path& file, const std::string& model, double value) {
  // JSON cannot express NaN or infinity, so such a value is turned away before the file is
  // touched.
  if (!std::isfinite(value)) return false;
  json::Value table = json::Value::object();
  // Stored entries go in first and the new number last, so it replaces an older one for the same
  // model and the others keep theirs. After a damaged file only the new entry is left.
  for (const auto& [key, number] : readSpeed(file)) table[key] = number;
  table[model] = value;
  std::string text;
  try {
    text = json::compact(table);
  } catch (...) {
    return false;
  }
  if (file.has_parent_path()) platform::makeDirectories(file.parent_path());
  return platform::writeAtomically(file, text).empty();
}

// ---- the application's own lines --------------------------------------------

EventFields launch(const LaunchFacts& f) {
  // The key's label is part of a field's name here, so that name changes with the label; tapKey
  // puts the label in a value instead.
  EventFields fields{{"event", "launch"},
          {"tap key " + f.tapKeyLabel, f.tapKeyRegistered ? "registered" : "taken by another app"},
          {"microphone", f.microphone},
          {"accessibility", f.accessibility ? "granted" : "not granted"},
          {"input monitoring", f.inputMonitoring ? "granted" : "not granted"},
          {"hold key", f.holdKeyLabel},
          {"open at login", f.login},
          {"words written", f.studioUrl ? "by " + *f.studioUrl : std::string("on this Mac")}};
  if (!f.desktop.empty()) fields["desktop"] = f.desktop;
  return fields;
}

EventFields desktop(const std::string& line) { return {{"event", "desktop"}, {"state", line}}; }

EventFields tapKey(const std::string& label, bool registered) {
  return {{"event", "tap key"}, {"key", label}, {"state", registered ? "registered" : "taken by another app"}};
}

EventFields askOff() { return {{"event", "ask key"}, {"state", "off"}}; }

EventFields askRegistered(const std::string& path) {
  return {{"event", "ask key"}, {"key", "a tap of Right \u2318"}, {"runs", path}, {"state", "registered"}};
}

EventFields askExit(int status) {
  return {{"event", "ask key"}, {"state", "pressed"}, {"exit", std::to_string(status)}};
}

EventFields askError(const std::string& error) {
  return {{"event", "ask key"}, {"state", "pressed"}, {"error", error}};
}

EventFields openAtLogin(const std::string& state) { return {{"event", "open at login"}, {"state", state}}; }

EventFields holdKey(const std::string& label) { return {{"event", "hold key"}, {"key", label}}; }

EventFields holdKeyListening(const std::string& label) {
  return {{"event", "hold key"}, {"key", label}, {"state", "listening"}};
}

EventFields micFailed(const std::string& error) {
  return {{"event", "microphone"}, {"state", "didn't start"}, {"error", error}};
}

EventFields modelLoaded(const std::string& model, double seconds) {
  return {{"event", "model loaded"}, {"model", model}, {"seconds", format::fixed(seconds, 2)}};
}

EventFields modelFailed(const std::string& error) { return {{"event", "model failed"}, {"error", error}}; }

EventFields studioAnswering(const std::string& url) {
  return {{"event", "studio"}, {"state", "answering"}, {"on", url}};
}

EventFields studioError(const std::string& error) { return {{"event", "studio"}, {"error", error}}; }

EventFields noVoice(const std::string& why, double talk, double loudest, double quietest) {
  return {{"event", "no voice"},
          {"why", why},
          {"talk", format::fixed(talk, 2)},
          {"level", joined({"loudest ", format::fixed(loudest, 0), " dBFS, quietest ", format::fixed(quietest, 0), " dBFS"})}};
}

EventFields fileFailed(const std::string& path, const std::string& error) {
  return {{"event", "file failed"}, {"file", path}, {"error", error}};
}

// 10 and 20.5 give "(10.0, 20.5)".
std::string pointText(double x, double y) {
  return joined({"(", format::shortestDecimal(x), ", ", format::shortestDecimal(y), ")"});
}

std::string frameText(const ScreenFrame& f) {
  return joined({"(", format::shortestDecimal(f.x), ", ", format::shortestDecimal(f.y), ", ",
                 format::shortestDecimal(f.width), ", ", format::shortestDecimal(f.height), ")"});
}

EventFields talkWindowMoved(double x, double y, const std::optional<std::string>& saved) {
  return {{"event", "talk window"}, {"state", "moved"}, {"to", pointText(x, y)}, {"saved", saved ? *saved : "none"}};
}

EventFields talkWindowPlaced(const std::optional<std::string>& saved, const std::vector<ScreenFrame>& screens) {
  std::string all;
  for (const auto& s : screens) {
    // frameText is never empty, so an empty string here means the first screen, which gets no
    // space before it. With no screens the field stays empty.
    if (!all.empty()) all += ' ';
    all += frameText(s);
  }
  return {{"event", "talk window"},
          {"state", "placed at bottom centre"},
          {"saved", saved ? *saved : "none"},
          {"screens", all}};
}

EventFields linkIgnored(const std::string& host) {
  return {{"event", "link"}, {"state", "ignored: not one of his Macs"}, {"host", host}};
}

// This and the next two builders take no arguments: each has its own fixed state, and the reason
// follows in a line from updateRefused.
EventFields updateUnsigned() {
  return {{"event", "update"}, {"state", "staged build not validly signed: left as it is"}};
}

EventFields updateNoPlainVersion() {
  return {{"event", "update"}, {"state", "staged build's version is not a plain number: left as it is"}};
}

EventFields updateNotNewer() {
  return {{"event", "update"}, {"state", "staged build not newer than the running one: left as it is"}};
}

EventFields updateRefused(const std::string& reason) { return {{"event", "update"}, {"reason", reason}}; }

EventFields updateDidNotInstall(const std::string& reason) {
  return {{"event", "update"}, {"state", "the staged build didn't install: left as it is"}, {"reason", reason}};
}

EventFields updateInstalling(const std::string& from) {
  return {{"event", "update"}, {"state", "installing the staged build while idle"}, {"from", from}};
}

}  // namespace murmelo::applog
