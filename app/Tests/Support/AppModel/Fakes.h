/*
 * Lets a test drive the application model one answer at a time. Requests are stored together with
 * their callbacks, and the test decides when, in what order and with what result they complete, so
 * the states in between can be examined. Exceptions are the loading state, which the engine
 * reports inside load(), and a download told to fail at once. Stored callbacks are plain public
 * fields, and calling one is how the test plays the device or the network.
 */
#pragma once

// Stand-ins for the application model's collaborators that cannot run in a
// test: the speech engine without checkpoints, the microphone, the chimes,
// the media player, the paste keystroke, the Studio, the model hub. Each
// records what the model asked of it and lets the test answer by hand.

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Murmelo/AppModel+Ports.h"

namespace testing_support::appmodel {

using namespace murmelo;

class FakeEngine final : public ports::Engine {
 public:
  // The vocabulary is kept as passed, so a test can check which words a given recording was
  // transcribed with.
  struct Job {
    std::vector<float> samples;
    Vocabulary vocabulary;
    std::function<void(Result)> done;
  };
  void load(VoiceModel model) override {
    loads.push_back(model);
    // Loading is reported before load() returns. Ready or failed comes only when the test calls
    // onState.
    if (onState) onState(EngineState::makeLoading());
  }
  void transcribe(std::vector<float> samples, Vocabulary vocabulary, std::function<void(Result)> done) override {
    jobs.push_back({std::move(samples), std::move(vocabulary), std::move(done)});
  }
  void setOnState(std::function<void(EngineState)> f) override { onState = std::move(f); }
  void setOnDrop(std::function<void(cohere::Heard, double)> f) override { onDrop = std::move(f); }

  // Answers the oldest waiting transcription, as the engine queue would.
  void answer(Result result) {
    // A job must be waiting. It leaves the list before its callback runs, so the callback can
    // queue another transcription without disturbing the one being answered.
    auto job = std::move(jobs.front());
    jobs.erase(jobs.begin());
    job.done(std::move(result));
  }

  std::vector<VoiceModel> loads;
  std::vector<Job> jobs;
  std::function<void(EngineState)> onState;
  std::function<void(cohere::Heard, double)> onDrop;
};

class FakeCatalogue final : public ports::Catalogue {
 public:
  std::vector<VoiceModel> offered() const override { return offer; }
  bool isDownloaded(VoiceModel m) const override { return here.count(m) > 0; }
  std::vector<VoiceModel> offer{VoiceModel::cohere4, VoiceModel::cohere8};
  // Empty to begin with, so no model is downloaded until the test inserts one.
  std::set<VoiceModel> here;
};

class FakeDownload final : public ports::Download {
 public:
  double progress() const override { return value.load(); }
  // Atomic, so the test may set the progress while another thread reads it.
  std::atomic<double> value{0};
};

class FakeDownloads final : public ports::Downloads {
 public:
  // What the test needs to act as the download: set download->value for progress, then call
  // finished, with nullopt or an error text.
  struct Started {
    VoiceModel model;
    std::function<void(std::optional<std::string>)> finished;
    std::shared_ptr<FakeDownload> download;
  };
  std::shared_ptr<ports::Download> start(VoiceModel model,
                                         std::function<void(std::optional<std::string>)> finished) override {
    auto d = std::make_shared<FakeDownload>();
    if (failAtOnce) {
      // Runs before start() has returned, so the caller receives the failure while it does not yet
      // hold the download handle. The entry in started follows afterwards, without a callback, as
      // it has already been used.
      finished(*failAtOnce);  // as a download whose staging folder can't be made
      started.push_back({model, nullptr, d});
    } else {
      started.push_back({model, std::move(finished), d});
    }
    return d;
  }
  std::optional<std::string> failAtOnce;
  std::vector<Started> started;
};

class FakeRecorder final : public ports::Recorder {
 public:
  // Recording stays in its starting phase until the test calls the stored answer, so a stop or
  // cancel in between can be tried.
  void start(std::function<void(std::optional<std::string>)> answer) override { answers.push_back(std::move(answer)); }
  std::vector<float> stop() override {
    ++stops;
    return samples;
  }
  long long heardCount() const override { return heard; }
  void setDeviceUID(std::optional<std::string> uid) override { device = std::move(uid); }
  void setOnLevel(std::function<void(float)> f) override { onLevel = std::move(f); }
  void setOnSpectrum(std::function<void(std::vector<float>)> f) override { onSpectrum = std::move(f); }

  std::vector<std::function<void(std::optional<std::string>)>> answers;
  int stops = 0;
  std::vector<float> samples;
  // Independent of samples: set it to the position the model should read, for instance when a
  // chime sounds.
  long long heard = 0;
  std::optional<std::string> device;
  std::function<void(float)> onLevel;
  std::function<void(std::vector<float>)> onSpectrum;
};

class FakePermissions final : public ports::Permissions {
 public:
  ports::MicPermission microphone() const override { return mic; }
  // Only stores the question. Calling the answer does not change mic, so a test that grants access
  // sets the field too.
  void askMicrophone(std::function<void(bool)> answer) override { micAsks.push_back(std::move(answer)); }
  bool accessibility() const override { return ax; }
  void askAccessibility() override { ++axAsks; }

  ports::MicPermission mic = ports::MicPermission::granted;
  bool ax = true;
  std::vector<std::function<void(bool)>> micAsks;
  int axAsks = 0;
};

class FakeChimes final : public ports::Chimes {
 public:
  void playStart() override { played.push_back("start"); }
  void playStop() override { played.push_back("stop"); }
  std::vector<float> unheard(std::vector<float> samples, std::optional<long long> at) override {
    unheardAt.push_back(at);
    // The filtered samples are used only when the caller gives a chime position. Without one the
    // samples come back unchanged even if filtered is set.
    if (at && filtered) return *filtered;
    return samples;
  }
  std::vector<std::string> played;
  std::vector<std::optional<long long>> unheardAt;
  std::optional<std::vector<float>> filtered;  // what the chime filter leaves, when it sounded
};

class FakeMusic final : public ports::Music {
 public:
  void pause() override { calls.push_back("pause"); }
  void resume() override { calls.push_back("resume"); }
  void setOnLog(std::function<void(EventFields)> f) override { onLog = std::move(f); }
  std::vector<std::string> calls;
  std::function<void(EventFields)> onLog;
};

class FakePaster final : public ports::Paster {
 public:
  PasteOutcome paste(const std::string& text, bool sending) override {
    pastes.push_back({text, sending});
    // Pasted needs both the sending flag and an empty reason. With sending false the result is
    // copied whatever the reason says.
    return sending && because.empty() ? PasteOutcome::pasted : PasteOutcome::copied;
  }
  std::string why() const override { return because; }
  std::vector<std::pair<std::string, bool>> pastes;
  std::string because;  // set: a paste that was sending is only copied, for this reason
};

class FakeClipboard final : public ports::Clipboard {
 public:
  void copy(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class FakeFrontApp final : public ports::FrontApp {
 public:
  std::string name() const override { return app; }
  std::string app = "Editor";
};

class FakeLoginItem final : public ports::LoginItem {
 public:
  ports::LoginStatus status() const override { return state; }
  std::optional<std::string> enable() override {
    calls.push_back("enable");
    // With an error set the call is recorded but the status stays as it was. Otherwise the status
    // becomes afterEnable, which a test can set to something other than enabled to model a
    // registration that has not taken effect.
    if (!error) state = afterEnable;
    return error;
  }
  std::optional<std::string> disable() override {
    calls.push_back("disable");
    if (!error) state = ports::LoginStatus::notRegistered;
    return error;
  }
  void openSettings() override { ++settingsOpened; }

  ports::LoginStatus state = ports::LoginStatus::notRegistered;
  ports::LoginStatus afterEnable = ports::LoginStatus::enabled;
  std::optional<std::string> error;
  std::vector<std::string> calls;
  int settingsOpened = 0;
};

class FakeStudio final : public ports::Studio {
 public:
  // A recording sent to the Studio, with the app name and test flag it was sent under. It waits
  // until the test calls done.
  struct Dictate {
    std::vector<float> samples;
    std::string app;
    bool test;
    std::function<void(Answer)> done;
  };
  struct HistoryAsk {
    std::string query;
    std::optional<Date> since;
    std::function<void(std::optional<StudioListing>)> done;
  };
  std::string url() const override { return "http://studio.example:7390/"; }
  void hello(std::function<void(std::optional<StudioHello>)> done) override { hellos.push_back(std::move(done)); }
  void words(std::function<void(std::optional<StudioWords>)> done) override { wordAsks.push_back(std::move(done)); }
  void save(const Vocabulary& v) override { saved.push_back(v); }
  void history(const std::string& query, std::optional<Date> since,
               std::function<void(std::optional<StudioListing>)> done) override {
    histories.push_back({query, since, std::move(done)});
  }
  void dictate(std::vector<float> samples, const std::string& app, bool test,
               std::function<void(Answer)> done) override {
    dictations.push_back({std::move(samples), app, test, std::move(done)});
  }
  std::optional<std::filesystem::path> keep(const std::vector<float>& samples, std::string& why) override {
    // Recorded before the outcome is chosen, so failed attempts are in the list too. A writer in
    // keepWith decides alone; otherwise keepAt is returned, and if that is empty the reason is set
    // to keepFails.
    kept.push_back(samples);
    if (keepWith) return keepWith(samples, why);
    if (!keepAt) why = keepFails;
    return keepAt;
  }
  // Only notes the path and deletes nothing, so a file made through keepWith stays on disk.
  void forget(const std::filesystem::path& file) override { forgotten.push_back(file); }

  std::vector<std::function<void(std::optional<StudioHello>)>> hellos;
  std::vector<std::function<void(std::optional<StudioWords>)>> wordAsks;
  std::vector<Vocabulary> saved;
  std::vector<HistoryAsk> histories;
  std::vector<Dictate> dictations;
  std::vector<std::vector<float>> kept;
  std::vector<std::filesystem::path> forgotten;
  // Empty by default, so keeping a recording fails until the test sets a path or a writer.
  std::optional<std::filesystem::path> keepAt;
  std::string keepFails = "No space left on device";
  // The real writer, when a test gives one.
  std::function<std::optional<std::filesystem::path>(const std::vector<float>&, std::string&)> keepWith;
};

class FakeHttp final : public ports::HttpGet {
 public:
  void get(const std::string& url, std::function<void(std::optional<std::string>)> done) override {
    urls.push_back(url);
    pending.push_back(std::move(done));
  }
  void reply(std::optional<std::string> body) {
    // Answers the oldest request, which must exist. It is removed before the callback runs, so the
    // callback may send the next one. The urls list keeps the answered ones, so after a reply its
    // indexes no longer match those of pending.
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(body));
  }
  std::vector<std::string> urls;
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

class FakeUpdater final : public ports::Updater {
 public:
  std::shared_ptr<void> subscribe(std::function<void()> changed) override {
    // The caller gets the only owning pointer, so the subscription lasts exactly as long as the
    // token is held. The fake keeps a weak one, and a second subscriber takes the place of the
    // first.
    auto token = std::make_shared<std::function<void()>>(std::move(changed));
    subscriber = token;
    return token;
  }
  void change() {
    // Does nothing once the token is gone. The locked pointer keeps the function alive during the
    // call, even if the callback lets go of its own token.
    if (auto s = subscriber.lock()) (*s)();
  }
  std::weak_ptr<std::function<void()>> subscriber;
};

}  // namespace testing_support::appmodel
