// The recorder's take rules, on a capture the test drives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Support/ManualClock.h"
#include "Support/ManualMainQueue.h"
#include "Murmelo/Recorder.h"
#include "Support/Sound/FakeCapture.h"
#include "Support/TempDir.h"

namespace {

using murmelo::Recorder;
using murmelo::RecorderFailed;
using testing_support::FakeCapture;

// Writes 16 kHz mono 16-bit PCM.
void writeWav(const std::filesystem::path& file, const std::vector<int16_t>& pcm) {
  // The file is built in memory as a 44-byte header followed by the samples. Zero bytes in it are
  // harmless, since a std::string is written by its size.
  std::string b = "RIFF";
  // Lowest byte first, as RIFF wants, whatever the host's byte order: 32036 (0x7D24) goes out as
  // 24 7D 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus two
  // per sample: 16000 samples give 32036.
  u32(36 + 2 * static_cast<uint32_t>(pcm.size()));
  b += "WAVEfmt ";
  // The format chunk: 16 bytes long, PCM, one channel, 16000 samples a second, 32000 bytes a
  // second (16000 * 2), 2 bytes a frame, 16 bits a sample. The comma operator runs the calls left
  // to right, so the fields keep this order.
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  b += "data";
  u32(2 * static_cast<uint32_t>(pcm.size()));
  for (int16_t s : pcm) u16(static_cast<uint16_t>(s));
  // The temporary stream is flushed and closed at the end of this statement, so a recorder may
  // read the file as soon as writeWav returns.
  std::ofstream(file, std::ios::binary) << b;
}

class RecorderTest : public ::testing::Test {
 protected:
  // The platform holds a bare pointer to a member of this fixture, so the destructor takes it back
  // before the members go. `main` is built on `clock`, which is therefore declared first.
  RecorderTest() : main(clock) { platform::setMainQueue(&main); }
  ~RecorderTest() override { platform::setMainQueue(nullptr); }

  // Lets the recorder queue finish what it was given, then the main queue.
  void settle(Recorder& r) {
    // An empty sync is a barrier: it returns after the work queued before it. The main queue has
    // to come second, because the opening on the recorder's queue is what posts the answer there.
    r.queue().sync([] {});
    main.runReady();
  }

  // Keeps each answer in order, nullopt for a take that opened and the error text for one that
  // failed, so the size of `got` shows whether a take answered twice. The completion holds `this`:
  // the object must stay in place until the last answer has run.
  struct Answers {
    std::vector<std::optional<std::string>> got;
    Recorder::Completion completion() {
      return [this](std::optional<RecorderFailed> e) {
        got.push_back(e ? e->errorDescription : std::nullopt);
      };
    }
  };

  testing_support::ManualClock clock;
  testing_support::ManualMainQueue main;
  FakeCapture capture;
};

TEST_F(RecorderTest, OpensAnswersOnceAndDeliversChunksWithLevelAndSpectrum) {
  Recorder r(capture);
  // With no file override, stop() returns the samples the capture delivered.
  r.micFile.reset();
  std::vector<float> levels;
  std::vector<std::vector<float>> spectra;
  r.onLevel = [&](float l) { levels.push_back(l); };
  r.onSpectrum = [&](std::vector<float> s) { spectra.push_back(std::move(s)); };
  r.deviceUID = "usb-mic";
  Answers answers;
  r.start(answers.completion());
  r.deviceUID = "changed later";  // the take uses the UID of its start
  settle(r);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], std::nullopt);
  ASSERT_EQ(capture.picked.size(), 1u);
  EXPECT_EQ(capture.picked[0], "usb-mic");
  ASSERT_EQ(capture.inputs.size(), 1u);

  // Levels are twelve times the RMS: 0.05 gives 0.6, and the later 0.1 would give 1.2 but is
  // capped at 1.
  capture.inputs[0]->chunk(std::vector<float>(341, 0.05f));
  capture.inputs[0]->chunk({});  // an empty chunk adds nothing and posts nothing
  capture.inputs[0]->chunk(std::vector<float>(100, 0.1f));
  // Samples are counted within the chunk call itself, before the main queue runs; the level and
  // spectrum callbacks wait for runReady().
  EXPECT_EQ(r.heardCount(), 441);
  main.runReady();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(levels[0], 0.6f, 1e-5);
  EXPECT_EQ(levels[1], 1.0f);
  ASSERT_EQ(spectra.size(), 2u);
  EXPECT_EQ(spectra[0].size(), 32u);

  main.advance(5.0);  // the watchdog of an answered take does nothing
  EXPECT_EQ(answers.got.size(), 1u);

  auto take = r.stop();
  EXPECT_EQ(take.size(), 441u);
  EXPECT_EQ(take[0], 0.05f);
  EXPECT_EQ(take[440], 0.1f);
  // The take is already in hand, but the input's closing is checked after both queues have
  // drained, so the test doesn't require stop() to have closed it on return.
  settle(r);
  EXPECT_TRUE(capture.inputs[0]->closed);
  // After stop, chunks of the take are dropped; the samples stay until the next start.
  capture.inputs[0]->chunk(std::vector<float>(10, 0.2f));
  EXPECT_EQ(r.heardCount(), 441);
}

TEST_F(RecorderTest, StopBeforeTheQueueOpensGivesAnEmptyTakeAndNoAnswer) {
  Recorder r(capture);
  r.micFile.reset();
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  // Occupies the recorder's queue so that the opening stays behind this block until stop() has
  // returned. The block refers to locals of the test, so settle() below must see it finish before
  // they go.
  r.queue().async([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  });
  Answers answers;
  r.start(answers.completion());
  EXPECT_TRUE(r.stop().empty());
  {
    std::lock_guard lock(m);
    // Set under the lock and tested by the wait's predicate, so the wake-up isn't lost if the
    // block reaches its wait after notify_all().
    go = true;
  }
  cv.notify_all();
  settle(r);
  // Past the three seconds of the watchdog: a stopped take must not be answered by it either.
  main.advance(4.0);
  EXPECT_TRUE(answers.got.empty());
  EXPECT_EQ(capture.openings, 0);
  EXPECT_TRUE(capture.picked.empty());
}

TEST_F(RecorderTest, WatchdogAnswersAfterThreeSecondsAndClosesTheLateInput) {
  Recorder r(capture);
  r.micFile.reset();
  capture.hold();
  Answers answers;
  r.start(answers.completion());
  // Time moves once the opening is really under way; otherwise the test might cover a take whose
  // opening had not begun.
  capture.waitForOpening();
  // Just short of the limit, then 0.1 more to reach 3.0 exactly, which pins the deadline from both
  // sides.
  main.advance(2.9);
  EXPECT_TRUE(answers.got.empty());
  main.advance(0.1);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], "Can't hear: the microphone didn't answer");

  // The held opening now succeeds, but its take has already failed, so the input has to be closed
  // without a second answer and its chunks ignored.
  capture.release();
  settle(r);
  EXPECT_EQ(answers.got.size(), 1u) << "the late opening must not answer again";
  ASSERT_EQ(capture.inputs.size(), 1u);
  EXPECT_TRUE(capture.inputs[0]->closed);
  capture.inputs[0]->chunk(std::vector<float>(50, 0.3f));
  EXPECT_EQ(r.heardCount(), 0);
}

TEST_F(RecorderTest, AStaleChunkOfTheLastTakeIsDroppedAndStartEmptiesTheSamples) {
  Recorder r(capture);
  r.micFile.reset();
  Answers answers;
  r.start(answers.completion());
  settle(r);
  capture.inputs.at(0)->chunk(std::vector<float>(200, 0.1f));
  EXPECT_EQ(r.stop().size(), 200u);
  r.start(answers.completion());
  // Read before settle(), so it is start() itself that empties the samples, not the opening on the
  // queue.
  EXPECT_EQ(r.heardCount(), 0);
  settle(r);
  ASSERT_EQ(capture.inputs.size(), 2u);
  capture.inputs[0]->chunk(std::vector<float>(300, 0.4f));  // late, from the first input
  capture.inputs[1]->chunk(std::vector<float>(120, 0.2f));
  auto take = r.stop();
  // 120 rather than 420: the 300 late samples went nowhere, though a new take was running when
  // they came.
  ASSERT_EQ(take.size(), 120u);
  EXPECT_EQ(take[0], 0.2f);
  EXPECT_EQ(answers.got, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(RecorderTest, FailuresReachTheCompletionAndLeaveNothingOpen) {
  struct Case {
    std::optional<std::string> pick, open, expected;
  };
  // The first case fails while picking, before a device is known, so its text stands as it is. The
  // second fails while opening, and the recorder puts the picked device's name before the reason.
  const Case cases[] = {
      {"Can't hear: no microphone is connected", std::nullopt, "Can't hear: no microphone is connected"},
      {std::nullopt, "it didn't start", "Can't hear Default mic: it didn't start"},
  };
  for (const auto& c : cases) {
    FakeCapture fake;
    fake.pickFailure = c.pick;
    fake.openFailure = c.open;
    Recorder r(fake);
    r.micFile.reset();
    Answers answers;
    r.start(answers.completion());
    settle(r);
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0], c.expected);
    EXPECT_TRUE(fake.inputs.empty());
    // The watchdog's time passes after the failure: a failed take counts as answered.
    main.advance(3.0);
    EXPECT_EQ(answers.got.size(), 1u);
  }
}

TEST_F(RecorderTest, TheFileOverrideIsCutToWhatTheMicrophoneDelivered) {
  testing_support::TempDir dir;
  std::vector<int16_t> pcm(16000);
  // A ramp from -1000 to 999 that repeats every 2000 samples, so a position can be told by its
  // value: sample 0 is -1000 and sample 1500 is 500.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((static_cast<int>(i) % 2000) - 1000);
  writeWav(dir / "override.wav", pcm);
  testing_support::writeText(dir / "broken.wav", "RIFF but not really audio");

  // `heard` is how many samples the microphone delivers. For a readable file the take is the
  // smaller of that and the file's 16000; otherwise it is `heard` itself.
  struct Case {
    std::string file;
    size_t heard;
    size_t expected;
    bool fromFile;
  };
  const Case cases[] = {
      {"override.wav", 8000, 8000, true},     // a take shorter than the file: its first part
      {"override.wav", 20000, 16000, true},   // longer: the whole file
      {"broken.wav", 5000, 5000, false},      // undecodable: the microphone's own take
      {"missing.wav", 700, 700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.heard));
    Recorder r(capture);
    r.micFile = dir / c.file;
    Answers answers;
    r.start(answers.completion());
    settle(r);
    // The capture is shared by the cases and gains an input with each start, so this take's input
    // is the last one.
    capture.inputs.back()->chunk(std::vector<float>(c.heard, 0.25f));
    auto take = r.stop();
    ASSERT_EQ(take.size(), c.expected);
    if (c.fromFile) {
      // 16-bit samples are divided by 32768, so -1000 becomes about -0.031, which can't be
      // mistaken for the microphone's 0.25.
      EXPECT_FLOAT_EQ(take[0], -1000 / 32768.0f);
      EXPECT_FLOAT_EQ(take[1500], 500 / 32768.0f);
    } else {
      EXPECT_EQ(take[0], 0.25f);
    }
  }
}

TEST_F(RecorderTest, PermissionIsGrantedAndAskAnswersOnTheMainQueue) {
  EXPECT_EQ(Recorder::permission(), Recorder::Permission::granted);
  EXPECT_STREQ(Recorder::text(Recorder::Permission::granted), "granted");
  EXPECT_STREQ(Recorder::text(Recorder::Permission::waiting), "waiting");
  EXPECT_STREQ(Recorder::text(Recorder::Permission::denied), "denied");
  // Optional, so that no answer yet differs from a refusal: ask() must post its answer, not call
  // back before it returns.
  std::optional<bool> answer;
  Recorder::ask([&](bool granted) { answer = granted; });
  EXPECT_FALSE(answer);
  main.runReady();
  EXPECT_EQ(answer, true);
}

TEST_F(RecorderTest, DestroyingTheRecorderClosesItsInput) {
  std::shared_ptr<FakeCapture::Opened> opened;
  {
    Recorder r(capture);
    r.micFile.reset();
    Answers answers;
    r.start(answers.completion());
    settle(r);
    // Shared ownership keeps the fake input alive beyond the recorder, so that it can be examined
    // and fed afterwards.
    opened = capture.inputs.at(0);
  }
  // Checked without settle(): the destructor must have closed the input by the time it returns.
  EXPECT_TRUE(opened->closed);
  opened->chunk(std::vector<float>(10, 0.1f));  // harmless once the recorder is gone
  main.runReady();
}

}  // namespace
