// The built program's self-check, run whole on the test environment: its
// pictures, sounds and result log, and an exit status that follows the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <filesystem>
#include <sstream>

#include "Support/Environment.h"
#include "Support/TempDir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "ShootProgramTests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

const char* const kShots[] = {
    "keys-off", "history", "vocabulary", "models", "models-downloading", "keys", "keys-login", "keys-backtick",
    "sound", "setup-1-welcome", "setup-2-switches", "setup-2-switches-done", "setup-3-mic", "setup-3-mic-off",
    "setup-4-try", "setup-4-try-downloading", "setup-4-try-pasted", "setup-4-try-done", "talk-listening",
    "talk-writing", "talk-pasted", "talk-failed"};

}  // namespace

TEST(ShootProgram, RunsEveryStepAndWritesItsFiles) {
  testing_support::requireDisplay();
  testing_support::requireSessionBus();
  app();
  testing_support::TempDir dir;
  // A model folder whose configuration does not load: the engine fails at
  // once instead of fetching a model, and the check goes on.
  fs::create_directories(dir / "models" / "cohere-transcribe-q4");
  testing_support::writeText(dir / "models" / "cohere-transcribe-q4" / "config.json", "{}");
  for (const char* d : {"home", "config", "tmp", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);

  // A relative folder, read against the working directory.
  const std::string command = "cd '" + dir.path().string() + "' && env -u MURMELO_MIC MURMELO_HOME='" +
                              (dir / "home").string() + "' MURMELO_MODELS='" + (dir / "models").string() +
                              "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' XDG_RUNTIME_DIR='" +
                              (dir / "run").string() + "' TMPDIR='" + (dir / "tmp").string() + "' '" +
                              testing_support::voxaroProgram() + "' --shoot out 2>/dev/null";
  int status = -1;
  const std::string out = testing_support::run(command, &status);
  const fs::path folder = dir / "out";

  const auto lines = split(testing_support::readText(folder / "checks.txt"));
  std::string fails;
  for (const auto& l : lines)
    if (l.rfind("FAIL", 0) == 0) fails += l + "\n";
  EXPECT_EQ(status, fails.empty() ? 0 : 1) << out;
  EXPECT_EQ(fails, "");

  // One picture per name, each announced with its pixel size.
  for (const char* name : kShots) {
    const fs::path file = folder / (std::string(name) + ".png");
    const QImage image(QString::fromStdString(file.string()));
    EXPECT_FALSE(image.isNull()) << name;
    const std::string line =
        "shot " + std::string(name) + ".png " + std::to_string(image.width()) + "x" + std::to_string(image.height());
    EXPECT_THAT(out, HasSubstr(line + "\n")) << name;
  }
  EXPECT_EQ(QImage(QString::fromStdString((folder / "talk-listening.png").string())).size(), QSize(260, 64));
  EXPECT_EQ(QImage(QString::fromStdString((folder / "talk-asking.png").string())).size(), QSize(260, 64));
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(folder)) pngs += e.path().extension() == ".png";
  EXPECT_EQ(pngs, 23u);
  for (const char* wav : {"sound-start.wav", "sound-stop.wav"})
    EXPECT_EQ(testing_support::readText(folder / wav).substr(0, 4), "RIFF") << wav;

  // Every line is a verdict, a report or a music event, in the steps' order.
  size_t verdicts = 0;
  for (const auto& l : lines) {
    const bool verdict = l.rfind("ok: ", 0) == 0 || l.rfind("FAIL: ", 0) == 0;
    verdicts += verdict;
    EXPECT_TRUE(verdict || l.rfind("music: ", 0) == 0 || l.rfind("open at login, turned ", 0) == 0 ||
                l.rfind("tap key ", 0) == 0 || l.rfind("paste: ", 0) == 0)
        << l;
  }
  EXPECT_EQ(verdicts, 5u + 1u + 1u + 11u);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "open at login, turned on: on");
  EXPECT_EQ(lines[1], "open at login, turned off: off");
  EXPECT_EQ(lines[2], "tap key ` alone: registered");
  EXPECT_THAT(lines[3], StartsWith("paste: "));
  EXPECT_THAT(lines[3], HasSubstr("; \u2318V in the menu: true; ")) << "the Edit menu carries the paste key";
  // The shortcut ends as the default, saved; the login item ends off.
  EXPECT_FALSE(fs::exists(dir / "config" / "autostart" / "voxaro.desktop"));
}
