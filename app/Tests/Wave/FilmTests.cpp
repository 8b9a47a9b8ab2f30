// The film, run in process on a manual main queue: frame counts, sizes, the
// level window, failures, and selected frames against recorded signatures.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>

#include "ManualMainQueue.h"
#include "Murmelo/Film.h"
#include "Murmelo/Wave+Talk.h"
#include "Support/QtApp.h"

using testing_support::qtApp;
#include "Signatures.h"
#include "TempDir.h"
#include "ToneFile.h"

using namespace murmelo;
using wave_tests::frameName;
using wave_tests::matchRecorded;
namespace fs = std::filesystem;

namespace {

// Holds everything one in-process film needs. The order of the members matters: queue refers to
// clock and panel to state, so each is built after what it uses. An object serves for one run,
// because a status that is already set would end the loop in run() at once.
struct FilmRun {
  testing_support::ManualClock clock;
  testing_support::ManualMainQueue queue{clock};
  TalkState state;
  TalkHost panel{state};
  testing_support::TempDir dir;
  std::optional<int> status;
  std::string message;
  std::vector<std::pair<double, float>> levels;  // film time and level, as set
  // Declared last and therefore destroyed first, while the state and the levels list used by the
  // callback still exist.
  std::shared_ptr<void> watch;

  FilmRun() {
    watch = state.subscribe([this](TalkModel::Field f) {
      // Pairs each level with the film time at which it was set; -1 marks a level set while the
      // state has no film time.
      if (f == TalkModel::Field::level) levels.emplace_back(state.filmTime().value_or(-1), state.level());
    });
  }

  fs::path tone() {
    const fs::path file = dir / "tone.wav";
    if (!fs::exists(file)) testing_support::wave::writeWav(file, testing_support::wave::tone(7));
    return file;
  }

  // Film::run only starts the film here; it moves on as the manual queue is advanced, 0.03 s at a
  // turn. The loop ends when the exit callback sets status, or after 100000 turns, and -1 then
  // tells the test that the film never ended.
  int run(Film::Request r, std::optional<double> scale = std::nullopt) {
    Film::Setup s;
    s.request = std::move(r);
    s.model = &state;
    s.panel = &panel;
    s.scale = scale;
    s.queue = &queue;
    s.decode = [](const fs::path& p) { return testing_support::wave::readWav(p); };
    s.analyzer = [] {
      // The analyser is held by a shared pointer, so copies of the returned function go on using
      // the same one.
      auto spectrum = std::make_shared<testing_support::wave::ToneSpectrum>();
      return [spectrum](const float* x, size_t n) { return (*spectrum)(x, n); };
    };
    // The callbacks point back into this object, so it must stay where it is until the film has
    // ended.
    s.exit = [this](int st) { status = st; };
    s.complain = [this](const std::string& m) { message = m; };
    Film::run(std::move(s));
    for (int guard = 0; !status && guard < 100000; ++guard) queue.advance(0.03);
    return status.value_or(-1);
  }

  Film::Request request(const std::string& out, double writing = 0.35, bool failed = false) {
    return {tone(), dir / out, writing, failed};
  }
};

// Lists every entry, folders included, which the test with a folder in a frame's place relies on.
// Directory order is unspecified; sorting works as frame order because the numbers are padded with
// zeros.
std::vector<fs::path> frames(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Prepares Qt before the test body runs, and so before any FilmRun builds its panel.
class Film_ : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireDisplay();
    qtApp();
  }
};

}  // namespace

TEST_F(Film_, DefaultFilmWritesFourHundredFiftyEightFramesOfTheTalkPanel) {
  FilmRun f;
  ASSERT_EQ(f.run(f.request("frames")), 0) << f.message;
  const auto files = frames(f.dir / "frames");
  ASSERT_EQ(files.size(), 458u);
  EXPECT_EQ(files.front().filename(), "frame-0000.png");
  EXPECT_EQ(files.back().filename(), "frame-0457.png");
  for (int i : {0, 200, 457}) EXPECT_EQ(QImage(QString::fromStdString((f.dir / "frames" / frameName(i)).string())).size(), QSize(260, 64));
  // Frames may be read and written by their owner alone; any group or other bit fails the check.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The audio drives the level from 0.4 s to just before 6 s of film time.
  double first = 1e9, last = -1;
  // With no level above 0, first and last keep their impossible start values and both checks below
  // fail. The bounds are frames 24 and 359 at 60 frames a second.
  for (const auto& [t, level] : f.levels)
    if (level > 0) first = std::min(first, t), last = std::max(last, t);
  EXPECT_NEAR(first, 24 / 60.0, 1e-12);
  EXPECT_NEAR(last, 359 / 60.0, 1e-12);
  EXPECT_EQ(f.state.phase(), TalkPhase::idle);

  // Selected frames against the signatures our own build recorded.
  const std::vector<int> picks = {0, 12, 60, 180, 300, 362, 370, 383, 390, 400, 419, 425, 440, 457};
  if (const char* look = std::getenv("WAVE_LOOK"))  // keeps the picked frames for a look by eye
    for (int i : picks) fs::copy_file(f.dir / "frames" / frameName(i), fs::path(look) / frameName(i), fs::copy_options::overwrite_existing);
  matchRecorded(f.dir / "frames", picks, fs::path(WAVE_FIXTURES) / "film-signatures.txt",
                "# Block signatures of selected frames of the in-process default film on the test tone and the\n"
                "# stand-in spectrum (13 x 4 blocks, RGBA means).\n");
}

// Each film gets a FilmRun of its own. Failing lengthens the default by 48 frames (0.8 s); writing
// for 1 s instead of 0.35 s adds 39 (0.65 s).
TEST_F(Film_, FailedAndLongerWritingChangeTheLength) {
  {
    FilmRun f;
    ASSERT_EQ(f.run(f.request("failed", 0.35, true)), 0) << f.message;
    EXPECT_EQ(frames(f.dir / "failed").size(), 506u);
  }
  {
    FilmRun f;
    ASSERT_EQ(f.run(f.request("one", 1)), 0) << f.message;
    EXPECT_EQ(frames(f.dir / "one").size(), 497u);
  }
}

TEST_F(Film_, ScaleRendersTheContentAtThatScale) {
  FilmRun f;
  // A short film: -6 s of working leaves 77 frames (1.3 s, just short of 78).
  ASSERT_EQ(f.run(f.request("scaled", -6), 2.0), 0) << f.message;
  const auto files = frames(f.dir / "scaled");
  ASSERT_EQ(files.size(), 77u);
  // Both sides double from 260 x 64, while the number of frames is the same as without a scale.
  EXPECT_EQ(QImage(QString::fromStdString(files[40].string())).size(), QSize(520, 128));
}

// The large negative writing time brings the frame count to 0. The exit callback must still be
// called, or run() would return -1, and an empty film is no reason for a message.
TEST_F(Film_, NoFramesEndsAtOnceWithStatusZero) {
  FilmRun f;
  EXPECT_EQ(f.run(f.request("none", -1e6)), 0);
  EXPECT_TRUE(frames(f.dir / "none").empty());
  EXPECT_TRUE(f.message.empty());
}

// The length comes from the request and not from the audio, so all 77 frames are still made when
// decoding yields nothing; only the levels stay at 0.
TEST_F(Film_, AnUndecodableFileFilmsSilence) {
  FilmRun f;
  testing_support::writeText(f.dir / "noise.wav", "not audio");
  ASSERT_EQ(f.run({f.dir / "noise.wav", f.dir / "quiet", -6, false}), 0) << f.message;
  EXPECT_EQ(frames(f.dir / "quiet").size(), 77u);
  for (const auto& [t, level] : f.levels) EXPECT_EQ(level, 0) << t;
}

TEST_F(Film_, ADecoderThatThrowsFilmsSilence) {
  FilmRun f;
  // Built by hand because FilmRun::run always installs the working decoder. No analyser, scale or
  // complaint callback is set, so the film also has to manage without them.
  Film::Setup s;
  s.request = f.request("thrown", -6);
  s.model = &f.state;
  s.panel = &f.panel;
  s.queue = &f.queue;
  s.decode = [](const fs::path&) -> std::optional<std::vector<float>> { throw std::runtime_error("broken decoder"); };
  s.exit = [&](int st) { f.status = st; };
  Film::run(std::move(s));
  for (int guard = 0; !f.status && guard < 1000; ++guard) f.queue.advance(0.03);
  // Compares the optional itself, so a film that never called exit fails here too.
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(frames(f.dir / "thrown").size(), 77u);
  for (const auto& [t, level] : f.levels) EXPECT_EQ(level, 0) << t;
}

TEST_F(Film_, AFrameThatCannotBeWrittenIsLeftOutAndTheFilmGoesOn) {
  FilmRun f;
  // A folder where frame 3 should go: that one file cannot be written.
  std::filesystem::create_directories(f.dir / "out" / "frame-0003.png");
  EXPECT_EQ(f.run(f.request("out", -6)), 0);
  const auto written = frames(f.dir / "out");
  EXPECT_EQ(written.size(), 77u) << "76 frames and the folder in frame 3's place";
  EXPECT_TRUE(std::filesystem::exists(f.dir / "out" / "frame-0004.png"));
  EXPECT_TRUE(std::filesystem::exists(f.dir / "out" / "frame-0076.png"));
  // The total in the message counts planned frames, and the path names the one that failed. Frames
  // 4 to 76 are still written after it.
  EXPECT_NE(f.message.find("missing 1 of 77 frames"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("frame-0003.png"), std::string::npos) << f.message;

  // A folder that cannot be made at all: every frame is missing, and said so.
  FilmRun g;
  testing_support::writeText(g.dir / "taken", "a file where the folder should be");
  EXPECT_EQ(g.run(g.request("taken", -6)), 0);
  EXPECT_NE(g.message.find("missing 77 of 77 frames; the first, "), std::string::npos) << g.message;
  EXPECT_NE(g.message.find("frame-0000.png"), std::string::npos) << g.message;
  // Nothing may stay queued after exit, since the callbacks point into a FilmRun that is about to
  // be destroyed.
  EXPECT_EQ(g.queue.pending(), 0u);
}
