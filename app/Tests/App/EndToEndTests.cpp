// The real program under the test environment: a predictable tiny Cohere
// model as the default model, a spoken file in place of the microphone, and
// the event log as the record of what happened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "Platform/Json.h"
#include "Platform/Sqlite.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/Environment.h"
#include "Support/App/Program.h"
#include "Support/TempDir.h"
#include "Support/Whisper/TinyWhisper.h"

extern char** environ;

// In EndToEndX11.cpp, apart from Xlib's macros: presses right Super through
// XTest, holds it and lets go. False without a display or the key.
bool holdRightSuper(double seconds);
// Opens a window with this WM_CLASS and gives it the keyboard focus, as the
// program a user dictates into; null without a display.
void* openFrontWindow(const char* instance, const char* className);
void closeFrontWindow(void* window);

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

using testing_support::Line;
using testing_support::Program;

std::string get(const std::string& path, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Mono 32-bit float samples at 16 kHz as a WAV file, so a file run decodes them exactly.
void writeFloatWav(const fs::path& file, const float* samples, size_t n) {
  std::string out;
  const auto u32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF)); };
  const auto u16 = [&](uint16_t v) { for (int k = 0; k < 2; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF)); };
  const uint32_t data = static_cast<uint32_t>(n * 4);
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16), u16(3), u16(1), u32(16000), u32(16000 * 4), u16(4), u16(32);
  out += "data";
  u32(data);
  out.append(reinterpret_cast<const char*>(samples), data);
  testing_support::writeText(file, out);
}

// The clipboard as another X client reads it.
std::string clipboardText() {
  static int argc = 1;
  static char name[] = "EndToEndTests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
  return QGuiApplication::clipboard()->text().toStdString();
}

}  // namespace

TEST(EndToEnd, DictationFromKeyPressToPastedText) {
  testing_support::requireDisplay();
  testing_support::requirePulse();
  testing_support::requireSessionBus();
  Program p;
  namespace tc = testing_support::cohere;
  tc::TinyOptions model;
  model.oneHotToken = tc::tinyPieceId("\xE2\x96\x81hello");
  model.maxSequenceLength = 13;  // ten prompt tokens, then three words
  model.checkpointNames = true;
  model.quant = tensor::QuantParams{32, 8, tensor::QuantMode::Affine};
  tc::writeTinyCohere(p.dir / "models" / "cohere-transcribe-q4", model);
  int status = -1;
  testing_support::run("espeak-ng -w '" + (p.dir / "speech.wav").string() +
                           "' 'Hello there, this is a dictation test for the program.'",
                       &status);
  ASSERT_EQ(status, 0);

  p.start();
  ASSERT_TRUE(p.waitFor([](const Line& l) { return l.at("event") == "launch"; })) << "no launch line\n" << p.text();
  auto loaded = p.waitFor([](const Line& l) { return l.at("event") == "model loaded"; });
  ASSERT_TRUE(loaded) << "no model loaded line\n" << p.text();
  EXPECT_EQ(loaded->at("model"), "cohere-transcribe-q4");

  // A file run handed over by a second start.
  const std::string file = (p.dir / "speech.wav").string();
  EXPECT_EQ(p.again({"--url", "voxaro://file?path=" + file}), 0);
  auto run = p.waitFor([](const Line& l) { return l.at("event") == "dictation" && !l.at("file").empty(); });
  ASSERT_TRUE(run) << "no dictation line for the file\n" << p.text();
  EXPECT_EQ(run->at("file"), "speech.wav");
  EXPECT_EQ(run->at("raw"), "hello hello hello");
  EXPECT_FALSE(run->at("text").empty());
  EXPECT_EQ(run->at("paste"), "not pasted: a file run never pastes");

  // The remote-dictation server answers.
  auto hello = get("/hello", 7390);
  EXPECT_NE(hello.find("200"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\"model\":\"cohere-transcribe-q4\""), std::string::npos) << hello;
  EXPECT_NE(hello.find("\"ready\":true"), std::string::npos) << hello;

  // A hold of right Super over another program's window: a take, its line,
  // the text on the clipboard and in the history with that program's name.
  void* front = openFrontWindow("notepad", "EndToEndNotes");
  ASSERT_NE(front, nullptr);
  const bool held = holdRightSuper(2.0);
  auto take = p.waitFor([](const Line& l) { return l.at("event") == "dictation" && l.at("file").empty(); });
  closeFrontWindow(front);
  ASSERT_TRUE(held);
  ASSERT_TRUE(take) << "no dictation line for the take\n" << p.text();
  EXPECT_EQ(take->at("raw"), "hello hello hello");
  // In test mode the paste key goes to this program's own focused widget; with
  // no window of its own open there is none, so the text stays on the clipboard
  // only, and the line says why.
  EXPECT_EQ(take->at("paste"), "copied only: no field of the program's own had the focus, so nothing was pasted");
  EXPECT_EQ(clipboardText(), take->at("text"));
  {
    platform::sqlite::Database db((p.dir / "home" / "history.sqlite").string(), false);
    auto rows = db.prepare(R"(SELECT "text", "app" FROM "dictation" ORDER BY "id")");
    ASSERT_TRUE(rows.step()) << "no history row for the take";
    EXPECT_EQ(rows.text(0), take->at("text"));
    EXPECT_EQ(rows.text(1), "EndToEndNotes");
    EXPECT_FALSE(rows.step()) << "one row: the file run is not kept";
  }

  // A plain second start forwards and ends; the program runs once.
  EXPECT_EQ(p.again({}), 0);
  size_t launches = 0;
  for (auto& l : p.log()) launches += l.at("event") == "launch";
  EXPECT_EQ(launches, 1u);
}

TEST(EndToEnd, WhisperTurboFileRunWritesItsText) {
  testing_support::requireDisplay();
  testing_support::requirePulse();
  testing_support::requireSessionBus();
  Program p;
  namespace tw = testing_support::whisper;
  testing_support::writeText(p.dir / "config" / "Voxaro" / "Voxaro.conf",
                             "[General]\nlisten=true\nsetupDone=true\nmodel=whisper-large-v3-turbo\n");
  tw::writeTinyWhisper(p.dir / "models" / "whisper-large-v3-turbo");
  // The vocabulary is already in the hub cache, as another program would have left it.
  tw::placeVocabulary(tw::tinyVocabulary(p.dir / "hub"));
  p.env.push_back("HF_HUB_CACHE=" + (p.dir / "hub").string());
  const tensor::Tensor audio = tw::expected().at("audio");
  writeFloatWav(p.dir / "take.wav", audio.f32(), static_cast<size_t>(audio.size()));

  p.start();
  auto loaded = p.waitFor([](const Line& l) { return l.at("event") == "model loaded"; });
  ASSERT_TRUE(loaded) << "no model loaded line\n" << p.text();
  EXPECT_EQ(loaded->at("model"), "whisper-large-v3-turbo");

  EXPECT_EQ(p.again({"--url", "voxaro://file?path=" + (p.dir / "take.wav").string()}), 0);
  auto run = p.waitFor([](const Line& l) { return l.at("event") == "dictation" && !l.at("file").empty(); });
  ASSERT_TRUE(run) << "no dictation line for the file\n" << p.text();
  EXPECT_EQ(run->at("raw"), tw::expectedText());
  EXPECT_FALSE(run->at("text").empty());
}
