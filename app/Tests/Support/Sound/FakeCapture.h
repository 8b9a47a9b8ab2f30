#pragma once

// A capture that stands in for the sound server in the recorder's take
// tests: the test decides what pick and open do, can hold an opening until it
// lets it go, and feeds chunks through the callback an input was opened with.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Murmelo/Recorder.h"

namespace testing_support {

class FakeCapture final : public murmelo::Capture {
 public:
  // What the test keeps of an input: its chunk callback and whether it closed.
  struct Opened {
    Chunk chunk;
    bool closed = false;
  };
  struct Input final : public murmelo::CaptureInput {
    std::shared_ptr<Opened> opened;
    void close() override { opened->closed = true; }
  };

  murmelo::MicPicked pick(const std::optional<std::string>& uid) override {
    std::lock_guard lock(mutex_);
    picked.push_back(uid);
    if (pickFailure) throw murmelo::RecorderFailed(*pickFailure);
    return {uid.value_or("default"), uid ? "Mic " + *uid : "Default mic"};
  }

  std::unique_ptr<murmelo::CaptureInput> open(const murmelo::MicPicked& p, Chunk chunk) override {
    std::unique_lock lock(mutex_);
    ++openings;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding; });
    if (openFailure) throw murmelo::RecorderFailed("Can't hear " + p.name + ": " + *openFailure);
    auto input = std::make_unique<Input>();
    input->opened = std::make_shared<Opened>(Opened{std::move(chunk), false});
    inputs.push_back(input->opened);
    return input;
  }

  // Holds the next openings until release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding = false;
    changed_.notify_all();
  }
  // Waits until an opening has begun (it may be held).
  void waitForOpening(int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return openings >= count; });
  }

  std::optional<std::string> pickFailure;
  std::optional<std::string> openFailure;
  std::vector<std::optional<std::string>> picked;
  std::vector<std::shared_ptr<Opened>> inputs;  // in the order opened
  int openings = 0;

 private:
  bool holding = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace testing_support
