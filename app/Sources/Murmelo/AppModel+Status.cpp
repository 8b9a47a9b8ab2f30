// The status line and the model lines: pure texts of the model's state.

#include <cmath>

#include "AppModel.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Texts.h"

namespace murmelo {

// Turns the model's state into the short texts the user reads. The free functions work only on the
// values passed in: AppModel::updateStatus() and AppModel::line() gather a snapshot, and
// statusLine() and modelLine() choose the words. Both return at the first case that fits, so the
// order of their tests is the order of importance. The status line is stored and published, so it
// is only as fresh as the last updateStatus(), while a model's line is built anew on each call.
const char* name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::recording: return "recording";
    case Phase::working: return "working";
    case Phase::pasted: return "pasted";
    case Phase::failed: return "failed";
  }
  return "idle";
}

// Cuts off rather than rounds, so 0.999 gives 99 and 100 appears only once progress reaches 1.
// Both bounds are tested before the cast, since converting NaN or a value too large for the
// integer is undefined.
long long wholePercent(double progress) {
  double p = progress * 100;
  if (!(p > 0)) return 0;  // also NaN
  if (p >= 100) return 100;
  return static_cast<long long>(p);
}

// None means nothing about the model stands in the way of a dictation. A Studio needs no model
// here, so it is tested first; a running download comes before a failed or absent one, because
// then waiting is enough.
std::optional<std::string> noModelReason(const ReasonInputs& in) {
  if (in.studio) return std::nullopt;
  if (in.download)
    return "Nothing written: the voice model is still downloading (" + std::to_string(wholePercent(*in.download)) +
           "% of " + in.size + "); try again when it is ready";
  if (in.downloadFailed) return std::string("Nothing written: the voice model didn't download; try again in Settings, Engine");
  if (!in.downloaded) return std::string("Nothing written: there is no voice model on this computer yet");
  return std::nullopt;
}

std::string statusLine(const StatusInputs& in) {
  // These two notes outrank everything but a recording in progress, during which the engine's
  // state decides the line.
  if (in.cantHear && in.phase != Phase::recording) return *in.cantHear;
  if (in.unsaved && in.phase != Phase::recording) return *in.unsaved;
  // Said until it is mended: a dictation that is pasted but not kept must not pass unnoticed.
  if (in.historyNote && !in.studio && (in.phase == Phase::idle || in.phase == Phase::pasted) &&
      in.engine.kind == EngineState::ready)
    return *in.historyNote;
  if (in.takeReason && in.phase == Phase::failed) return *in.takeReason;
  if (in.phase == Phase::working && in.studio) return "Writing on your Studio\u2026";
  switch (in.engine.kind) {
    case EngineState::failed:
      // In these two cases the message is already a sentence for the user; for other failures the
      // line names the model and leaves the engine's own message to modelLine().
      if (in.studio || in.downloadFailed) return in.engine.message;
      return in.name + " did not load";
    case EngineState::loading:
      if (in.studio) return "Reaching your Studio\u2026";
      if (in.download)
        return "Downloading " + in.name + "\u2026 " + std::to_string(wholePercent(*in.download)) + "% of " + in.size;
      return "Loading " + in.name + "\u2026";
    case EngineState::ready:
      // What the user finds at the cursor is not the text: say where it is, and why.
      if (in.copied && (in.phase == Phase::idle || in.phase == Phase::pasted))
        return in.copied->empty() ? std::string(texts::copiedNote)
                                  : std::string(texts::copiedNote) + " Not pasted: " + *in.copied + ".";
      // Reached only when the take left no reason of its own, as takeReason was tested above.
      if (in.phase == Phase::failed) return "Nothing written: no words heard";
      if (in.studio) return "Written on your Studio";
      if (in.phase == Phase::working) return "Writing\u2026";
      return in.name;
  }
  return in.name;
}

// Gives no speed unless the whole table is sound: {"a": 12, "b": "x"} yields none for "a" as well.
// The key is rawValue(model), the same string pick() stores as the setting.
std::optional<double> speedFor(VoiceModel model, const std::string& json) {
  bool ok = false;
  auto value = platform::json::parse(platform::json::validUtf8(json), &ok);
  if (!ok || !value.is_object()) return std::nullopt;
  // The file is a table of numbers; anything else in it makes it unreadable as a whole.
  for (const auto& [key, v] : value.items())
    if (!v.is_number()) return std::nullopt;
  auto it = value.find(rawValue(model));
  if (it == value.end()) return std::nullopt;
  double speed = it->get<double>();
  // 0 is a model too slow to measure; only a negative speed is meaningless.
  if (!std::isfinite(speed) || speed < 0) return std::nullopt;
  return speed;
}

std::string modelLine(VoiceModel model, const std::string& size, const LineInputs& in) {
  if (in.download) return "Downloading\u2026 " + std::to_string(wholePercent(*in.download)) + "% of " + size;
  if (in.downloadFailed) return "Didn't download: " + *in.downloadFailed;
  if (in.engineFailure) return *in.engineFailure;
  std::vector<std::string> parts;
  if (in.speed && std::isfinite(*in.speed) && *in.speed >= 0) {
    double rounded = std::round(*in.speed);  // halves away from zero
    // The limit lies just under the largest long long, about 9.22e18; a greater speed is left out
    // rather than overflowing the cast. Ordinary values round, so 12.5 shows as 13 and 0.4 as 0.
    if (rounded < 9.2e18) parts.push_back(std::to_string(static_cast<long long>(rounded)) + "\u00D7 real time");
  }
  switch (model) {
    case VoiceModel::cohere4:
      parts.push_back("14 languages");
      parts.push_back("the same words, smaller");
      break;
    case VoiceModel::cohere8:
      parts.push_back("14 languages");
      parts.push_back("the same words, a larger file");
      break;
    case VoiceModel::whisperTurbo:
      parts.push_back("by OpenAI");
      parts.push_back("99 languages");
      break;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " \u00B7 ";
    out += p;
  }
  return out;
}

std::string AppModel::engineLabel() const {
  switch (engineState_.kind) {
    case EngineState::ready: return "Loaded";
    case EngineState::failed: return "Didn't load";
    case EngineState::loading: return "Loading\u2026";
  }
  return "Loading\u2026";
}

void AppModel::updateStatus() {
  StatusInputs in;
  in.cantHear = cantHear_;
  in.historyNote = historyNote_;
  in.unsaved = unsavedNote_;
  in.phase = phase_;
  in.studio = hasStudio();
  in.engine = engineState_;
  in.name = parts_.catalogue.name(model_);
  in.size = parts_.catalogue.size(model_);
  // Only the current model's download counts here; one running for another model shows in that
  // model's own line().
  if (auto it = downloads_.find(model_); it != downloads_.end()) in.download = it->second;
  in.downloadFailed = downloadFailed_.count(model_) > 0;
  in.copied = copiedWhy_;
  in.takeReason = takeReason_;
  publish(status_, statusLine(in), fields::status);
}

std::string AppModel::line(VoiceModel model) const {
  LineInputs in;
  if (auto it = downloads_.find(model); it != downloads_.end()) in.download = it->second;
  if (auto it = downloadFailed_.find(model); it != downloadFailed_.end()) in.downloadFailed = it->second;
  if (model == model_ && engineState_.kind == EngineState::failed) in.engineFailure = engineState_.message;
  // The file is read only when modelLine() would get as far as the speed, and a missing file
  // simply leaves that part out.
  if (!in.download && !in.downloadFailed && !in.engineFailure)
    if (auto text = platform::readFile(files_.speed, 1u << 20)) in.speed = speedFor(model, *text);
  return modelLine(model, parts_.catalogue.size(model), in);
}

}  // namespace murmelo
