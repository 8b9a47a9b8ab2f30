// The built program's film mode, four films at once on the test environment:
// frame counts, frame sizes with and without FILM_SCALE, and selected frames
// of the default film against signatures recorded from our own build.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <thread>

#include "Environment.h"
#include "Support/QtApp.h"

using testing_support::qtApp;
#include "Signatures.h"
#include "TempDir.h"
#include "ToneFile.h"

namespace fs = std::filesystem;
using wave_tests::frameName;

namespace {

// One row per run of the program. words goes into the command unquoted, so "0.35 failed" arrives
// as two arguments, and env stands before the program as shell assignments.
struct Film {
  const char* name;
  std::string words;  // after the audio and the folder
  std::string env;
  size_t frames;
  QSize size;
};

struct Outcome {
  // Starts at -1 so that a run which never sets a status cannot pass for success.
  int status = -1;
  std::string output;
};

// A missing folder counts as 0, so a film that wrote nothing fails on the count and does not throw
// here.
size_t count(const fs::path& dir) {
  size_t n = 0;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".png";
  return n;
}

}  // namespace

TEST(FilmProgram, FilmsOneDictationFrameByFrame) {
  testing_support::requireDisplay();
  qtApp();
  testing_support::TempDir dir;
  const fs::path tone = dir / "tone.wav";
  testing_support::wave::writeWav(tone, testing_support::wave::tone(7));

  // The word "x" is no number and the film still has 458 frames, the length for 0.35 s of writing.
  // FILM_SCALE=two is refused as a scale, so those frames keep the 260 x 64 size.
  std::vector<Film> films = {
      {"plain", "", "", 458, {260, 64}},
      {"failed", "0.35 failed", "QT_QPA_PLATFORM=offscreen", 506, {260, 64}},
      {"longer", "1", "QT_QPA_PLATFORM=offscreen", 497, {260, 64}},
      {"scaled", "", "QT_QPA_PLATFORM=offscreen FILM_SCALE=2", 458, {520, 128}},
      {"text-scale", "x", "QT_QPA_PLATFORM=offscreen FILM_SCALE=two", 458, {260, 64}},
  };
  // Sized before the threads start, because each thread writes through a reference and a pointer
  // into its own element; growing the vector meanwhile would leave them dangling.
  std::vector<Outcome> outcomes(films.size());
  std::vector<std::thread> runs;
  for (size_t k = 0; k < films.size(); ++k) {
    const Film& f = films[k];
    // Each run gets a home folder of its own, so the programs running side by side do not share
    // one.
    fs::create_directories(dir / f.name / "home");
    // k is copied because the loop changes it while the threads run. All else is captured by
    // reference, so the threads must be joined before these locals go away.
    runs.emplace_back([&, k] {
      const Film& f = films[k];
      // The cd lets tone.wav be given as a relative name, and 2>&1 puts error messages into the
      // output that the checks print.
      const std::string command = "cd '" + dir.path().string() + "' && MURMELO_HOME='" + (dir / f.name / "home").string() +
                                  "' " + f.env + " '" + testing_support::voxaroProgram() + "' --film tone.wav '" +
                                  (dir / f.name / "frames").string() + "' " + f.words + " 2>&1";
      outcomes[k].output = testing_support::run(command, &outcomes[k].status);
    });
  }
  for (auto& r : runs) r.join();

  for (size_t k = 0; k < films.size(); ++k) {
    const Film& f = films[k];
    EXPECT_EQ(outcomes[k].status, 0) << f.name << ": " << outcomes[k].output;
    const fs::path frames = dir / f.name / "frames";
    EXPECT_EQ(count(frames), f.frames) << f.name;
    // Together with the count this pins the numbering: 458 frames must end at index 457. An image
    // that cannot be loaded has size 0 x 0, so the size check below also catches a missing or
    // broken frame 200.
    EXPECT_TRUE(fs::exists(frames / frameName(static_cast<int>(f.frames) - 1))) << f.name;
    EXPECT_EQ(QImage(QString::fromStdString((frames / frameName(200)).string())).size(), f.size) << f.name;
  }
  // The picks cover every leg of the plain film: up to 362 it records, 370 is working, 390 and 400
  // show the result, 425 and 457 are idle.
  wave_tests::matchRecorded(dir / "plain" / "frames", {0, 60, 180, 300, 362, 370, 390, 400, 425, 457},
                            fs::path(WAVE_FIXTURES) / "film-program-signatures.txt",
                            "# Block signatures of selected frames of \"voxaro --film\" on the test tone (13 x 4 blocks, RGBA means).\n"
                            "# They follow the real spectrum analyser: record again (WAVE_RECORD=1) when it changes on purpose.\n");
}

TEST(FilmProgram, AnUnwritableFolderFilmsOnAndSaysWhichFramesAreMissing) {
  testing_support::requireDisplay();
  testing_support::TempDir dir;
  testing_support::wave::writeWav(dir / "tone.wav", testing_support::wave::tone(1));
  // A plain file already holds the folder's name, so the folder cannot be created. The -6 on the
  // command line is the writing time, which shortens the film to 77 frames.
  testing_support::writeText(dir / "taken", "a file where the folder should be");
  int status = -1;
  const std::string out = testing_support::run("cd '" + dir.path().string() + "' && QT_QPA_PLATFORM=offscreen '" +
                                                   testing_support::voxaroProgram() + "' --film tone.wav taken -6 2>&1",
                                               &status);
  // Missing frames do not turn into a failing exit status; the program reports them in its output,
  // with the total and a frame path.
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("missing 77 of 77 frames"), std::string::npos) << out;
  EXPECT_NE(out.find("frame-0000.png"), std::string::npos) << out;
}
