#pragma once

// A speech model for engine tests: it answers with a fixed text (or throws),
// records every call, can hold a call until the test lets it go, and can move
// a manual clock as if the work took time.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Speech/SpeechModel.h"

namespace testing_support {

// What a fake model does; shared between the test and the model instances.
struct FakeSpeechScript {
  std::mutex mutex;
  std::vector<std::string> calls;  // "<model>:<samples>:<hint>"
  std::string failWith;            // generate throws this when not empty
  std::deque<std::string> failNext;  // the next calls throw these, one each
  std::function<void()> during;    // runs inside every generate (clock moves, gates)
};

class FakeSpeechModel final : public speech::SpeechModel {
 public:
  FakeSpeechModel(std::string name, FakeSpeechScript& script) : name_(std::move(name)), script_(script) {}

  speech::TranscriptionOutput generate(std::span<const float> audio, const speech::GenerationParameters& p) override {
    std::function<void()> during;
    std::string fail;
    {
      std::lock_guard lock(script_.mutex);
      script_.calls.push_back(name_ + ":" + std::to_string(audio.size()) + ":" + hint_);
      during = script_.during;
      fail = script_.failWith;
      if (!script_.failNext.empty()) {
        fail = script_.failNext.front();
        script_.failNext.pop_front();
      }
      lastParameters = p;
      lastFirst = audio.empty() ? 0 : audio[0];
    }
    if (during) during();
    if (!fail.empty()) throw std::runtime_error(fail);
    speech::TranscriptionOutput out;
    out.text = "text from " + name_;
    out.language = p.language;
    return out;
  }
  void setContextWords(const std::string& words) override { hint_ = words; }

  speech::GenerationParameters lastParameters;
  float lastFirst = 0;

 private:
  std::string name_;
  std::string hint_;
  FakeSpeechScript& script_;
};

// A gate a fake holds its caller at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Blocks until someone waits at the gate.
  void reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool reached_ = false;
};

}  // namespace testing_support
