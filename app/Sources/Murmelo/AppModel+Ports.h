#pragma once

// What the application model needs of each collaborator, and nothing more.
// The real components (the engine, the recorder, the chimes, the media
// pauser, the paster, the Studio client, the model downloads) are classes of
// their own; the application shell adapts each one to the port here, one call
// to one call. Tests put fakes in their place.
//
// Threads: every port is called on the main thread. Completions say where
// they arrive; the model moves what it needs to the main queue itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Cohere/Trim.h"
#include "Values.h"

namespace murmelo::ports {

// ---- the speech engine --------------------------------------------------------

class Engine {
 public:
  virtual ~Engine() = default;
  // Reports loading at once on the calling thread, then ready or failed from
  // the engine's queue.
  virtual void load(VoiceModel model) = 0;
  // `done` runs exactly once, on the engine's queue.
  virtual void transcribe(std::vector<float> samples, Vocabulary vocabulary, std::function<void(Result)> done) = 0;
  // Set once before the first load; called from any thread.
  virtual void setOnState(std::function<void(EngineState)> onState) = 0;
  // A take in which no voice was heard, with its seconds; set by the shell.
  virtual void setOnDrop(std::function<void(cohere::Heard, double)> onDrop) = 0;
};

// The fixed facts of the model catalogue that the model reads, and the two
// that depend on this Mac: which models are offered and which are here.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  virtual std::vector<VoiceModel> offered() const = 0;
  // Asks the file system on every call.
  virtual bool isDownloaded(VoiceModel model) const = 0;
  // "Cohere Transcribe", "Whisper Turbo".
  virtual std::string name(VoiceModel model) const {
    return model == VoiceModel::whisperTurbo ? "Whisper Turbo" : "Cohere Transcribe";
  }
  // "1.5 GB", "2.4 GB", "1.6 GB".
  virtual std::string size(VoiceModel model) const {
    switch (model) {
      case VoiceModel::cohere4: return "1.5 GB";
      case VoiceModel::cohere8: return "2.4 GB";
      case VoiceModel::whisperTurbo: return "1.6 GB";
    }
    return "";
  }
};

// One running verified download of one model.
class Download {
 public:
  virtual ~Download() = default;
  // Bytes done over the total, 0 while the total is below 1. Read on the main
  // thread while the transfer writes from its own: must be safe across threads.
  virtual double progress() const = 0;
};

class Downloads {
 public:
  virtual ~Downloads() = default;
  // Starts fetching the model at once. `finished` runs exactly once, from any
  // thread (even before start() returns): no error text on success, else the
  // error's description.
  virtual std::shared_ptr<Download> start(VoiceModel model,
                                          std::function<void(std::optional<std::string> error)> finished) = 0;
};

// ---- microphone, permissions, sound -------------------------------------------

enum class MicPermission { granted, waiting, denied };

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Begins a take. `answer` runs at most once, on the main queue: no text when
  // the input opened, else the failure's description ("Can't hear …").
  virtual void start(std::function<void(std::optional<std::string> error)> answer) = 0;
  // Ends the take and returns its audio (16 kHz mono).
  virtual std::vector<float> stop() = 0;
  // Samples recorded so far in this take.
  virtual long long heardCount() const = 0;
  // The input device for the next start; none for the system default.
  virtual void setDeviceUID(std::optional<std::string> uid) = 0;
  // Level and spectrum of each chunk, delivered on the main queue.
  virtual void setOnLevel(std::function<void(float)> onLevel) = 0;
  virtual void setOnSpectrum(std::function<void(std::vector<float>)> onSpectrum) = 0;
};

// What the system allows: the microphone (through the recorder) and the
// synthetic paste (Accessibility on the other platform; XTest here).
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual MicPermission microphone() const = 0;
  // Asks for the microphone; `answer` runs on the main queue with the verdict.
  virtual void askMicrophone(std::function<void(bool granted)> answer) = 0;
  virtual bool accessibility() const = 0;
  // Shows the system's prompt, when it has one; returns at once.
  virtual void askAccessibility() = 0;
};

class Chimes {
 public:
  virtual ~Chimes() = default;
  virtual void playStart() = 0;
  virtual void playStop() = 0;
  // The take to transcribe after a start chime that sounded at sample `at`
  // (none: it did not sound): the chime's notes filtered out when no voice is
  // left without them, else the take as recorded.
  virtual std::vector<float> unheard(std::vector<float> samples, std::optional<long long> at) = 0;
};

class Music {
 public:
  virtual ~Music() = default;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void setOnLog(std::function<void(EventFields)> onLog) = 0;
};

class Paster {
 public:
  virtual ~Paster() = default;
  // Puts the text on the clipboard and, when `sending`, types the paste key.
  virtual PasteOutcome paste(const std::string& text, bool sending) = 0;
  // Why the last paste that was sending was only copied; empty when it was
  // pasted or the desktop's layer cannot tell.
  virtual std::string why() const { return {}; }
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with the plain text.
  virtual void copy(const std::string& text) = 0;
};

class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // The name of the application in front; empty when there is none.
  virtual std::string name() const = 0;
};

// ---- the Studio -----------------------------------------------------------------

// The client of this Mac's Studio. Completions run on the client's own
// thread, exactly once per request.
class Studio {
 public:
  virtual ~Studio() = default;
  virtual std::string url() const = 0;
  virtual void hello(std::function<void(std::optional<StudioHello>)> done) = 0;
  virtual void words(std::function<void(std::optional<StudioWords>)> done) = 0;
  virtual void save(const Vocabulary& vocabulary) = 0;
  virtual void history(const std::string& query, std::optional<Date> since,
                       std::function<void(std::optional<StudioListing>)> done) = 0;
  // The error alternative is the failure's description.
  using Answer = std::variant<StudioSaid, std::string>;
  virtual void dictate(std::vector<float> samples, const std::string& app, bool test,
                       std::function<void(Answer)> done) = 0;
  // Writes the take into the data home's "unsent" folder; the file, or none
  // with the reason in `why`.
  virtual std::optional<std::filesystem::path> keep(const std::vector<float>& samples, std::string& why) = 0;
  // Removes a take kept by `keep` once the Studio has it.
  virtual void forget(const std::filesystem::path& kept) = 0;
};

// ---- login item, updates, the web -------------------------------------------------

// The login item's status, as the platform reports it.
enum class LoginStatus { notRegistered, enabled, requiresApproval, notFound };

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginStatus status() const = 0;
  // Each gives the failure's description, or none on success.
  virtual std::optional<std::string> enable() = 0;
  virtual std::optional<std::string> disable() = 0;
  // Opens the place where the user approves login items, where there is one.
  virtual void openSettings() = 0;
};

// The software-update controller, seen from the model.
class Updater {
 public:
  virtual ~Updater() = default;
  // `changed` runs on the main thread after any change the views show; the
  // subscription ends when the token is dropped.
  virtual std::shared_ptr<void> subscribe(std::function<void()> changed) = 0;
};

// One HTTP GET. `done` runs exactly once, from any thread, with the body, or
// none when the request failed. The status is not looked at.
class HttpGet {
 public:
  virtual ~HttpGet() = default;
  virtual void get(const std::string& url, std::function<void(std::optional<std::string> body)> done) = 0;
};

}  // namespace murmelo::ports
