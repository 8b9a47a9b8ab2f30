#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Murmelo/Listener.h"
#include "Platform/SerialQueue.h"

namespace testing_support {

// The application model as the server sees it: plain fields, a real history
// file and vocabulary file, and a speech engine that answers on a queue of
// its own with whatever `transcriber` says. Fields are read and written on
// the main queue only (tests read them through ThreadMainQueue::sync).
class FakeHost {
 public:
  explicit FakeHost(const std::filesystem::path& folder)
      : history(std::make_unique<murmelo::History>(folder / "history.sqlite")), vocabularyFile(folder / "vocabulary.json") {}

  murmelo::ListenerHost host() {
    murmelo::ListenerHost h;
    h.model = [this] { return model; };
    h.ready = [this] { return ready; };
    h.vocabulary = [this] { return vocabulary; };
    h.projects = [this] { return projects; };
    h.replaceVocabulary = [this](const murmelo::Vocabulary& v) {
      std::string error = v.save(vocabularyFile);
      if (error.empty()) vocabulary = v;
      return error;
    };
    h.refreshHistory = [this] { ++refreshes; };
    h.transcribe = [this](std::vector<float> samples, std::string app, bool test, std::function<void(murmelo::Result)> done) {
      calls.push_back({samples.size(), app, test});
      auto answer = transcriber;
      engine.async([samples = std::move(samples), answer, done] {
        murmelo::Result r;
        r.talk = samples.size() / 16000.0;
        if (answer) r = answer(samples);
        done(r);
      });
    };
    h.history = history.get();
    return h;
  }

  struct Call {
    size_t samples;
    std::string app;
    bool test;
  };

  std::string model = "cohere-transcribe-q4";
  bool ready = false;
  murmelo::Vocabulary vocabulary;
  std::vector<std::string> projects;
  int refreshes = 0;
  std::vector<Call> calls;
  std::function<murmelo::Result(const std::vector<float>&)> transcriber;
  std::unique_ptr<murmelo::History> history;
  std::filesystem::path vocabularyFile;
  platform::SerialQueue engine{"murmelo.engine"};
};

}  // namespace testing_support
