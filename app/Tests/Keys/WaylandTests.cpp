// The virtual keyboard's paste against a real compositor: the headless sway
// that scripts/test-env starts, and a Wayland window that records its keys.
#include <QApplication>
#include <QClipboard>
#include <QProcess>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>

#include <algorithm>

#include "Murmelo/Keys.h"
#include "Platform/Session.h"
#include "Platform/VirtualKeyboard.h"
#include "X11Helpers.h"

namespace murmelo {
namespace {

using keys_testing::waitUntil;

// The compositor's socket, which test-env exports; a skip says why it has none.
const char* compositor() {
  const char* display = getenv("MURMELO_TEST_WAYLAND");
  return display && *display ? display : nullptr;
}

class WaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!compositor()) {
      const char* why = getenv("MURMELO_TEST_WAYLAND_MISSING");
      GTEST_SKIP() << "no Wayland compositor in this test environment: "
                   << (why && *why ? why : "scripts/test-env did not start one (run the tests through it)");
    }
    keys_testing::ensureApplication();
  }
};

// A window of another process with the given app id, and the keys it got.
class Recorder {
 public:
  explicit Recorder(const char* appId) {
    process.setProgram(KEYS_WAYLAND_RECORDER);
    process.setArguments({compositor(), appId});
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
  }
  ~Recorder() {
    process.closeWriteChannel();
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished(1000);
  }
  void read() {
    while (process.canReadLine()) lines.push_back(process.readLine().trimmed().toStdString());
  }
  bool waitFor(const std::string& line) {
    return waitUntil([&] {
      read();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  std::vector<std::string> keys() {
    std::vector<std::string> k;
    for (const auto& l : lines)
      if (l.rfind("key ", 0) == 0) k.push_back(l);
    return k;
  }
  QProcess process;
  std::vector<std::string> lines;
};

std::string key(int code, int state, int mods) {
  return "key " + std::to_string(code) + " " + std::to_string(state) + " mods " + std::to_string(mods);
}

TEST_F(WaylandTest, TheCompositorOffersTheVirtualKeyboard) {
  EXPECT_TRUE(platform::VirtualKeyboard::offered(compositor()));
  EXPECT_FALSE(platform::VirtualKeyboard::offered("/nonexistent/wayland-socket"));
}

TEST_F(WaylandTest, TheChordArrivesInTheFocusedWindowControlVOrForTerminalsControlShiftV) {
  platform::PasteChord chord = platform::PasteChord::controlV;
  platform::VirtualKeyboard keyboard(compositor(), [&] { return chord; });
  ASSERT_TRUE(keyboard.permitted());
  Paster::use(&keyboard);

  const int control = 4, shift = 1;  // the US keymap's modifier masks
  {
    Recorder window("org.gnome.TextEditor");
    ASSERT_TRUE(window.waitFor("ready")) << "the window never got the keyboard focus";
    EXPECT_EQ(Paster::paste("to the editor", true), PasteOutcome::pasted);
    ASSERT_TRUE(waitUntil([&] {
      window.read();
      return window.keys().size() >= 4;
    }));
    EXPECT_EQ(window.keys(), (std::vector<std::string>{key(KEY_LEFTCTRL, 1, 0), key(KEY_V, 1, control),
                                                       key(KEY_V, 0, control), key(KEY_LEFTCTRL, 0, control)}));
  }
  {
    chord = platform::PasteChord::controlShiftV;
    Recorder window("foot");
    ASSERT_TRUE(window.waitFor("ready"));
    EXPECT_EQ(Paster::paste("to the terminal", true), PasteOutcome::pasted);
    ASSERT_TRUE(waitUntil([&] {
      window.read();
      return window.keys().size() >= 6;
    }));
    EXPECT_EQ(window.keys(),
              (std::vector<std::string>{key(KEY_LEFTCTRL, 1, 0), key(KEY_LEFTSHIFT, 1, control),
                                        key(KEY_V, 1, control | shift), key(KEY_V, 0, control | shift),
                                        key(KEY_LEFTSHIFT, 0, control | shift), key(KEY_LEFTCTRL, 0, control)}));
  }
  Paster::use(nullptr);
}

TEST_F(WaylandTest, WithoutTheCompositorNothingIsTypedAndTheOutcomeIsCopied) {
  platform::VirtualKeyboard keyboard("/nonexistent/wayland-socket");
  EXPECT_FALSE(keyboard.permitted());
  Paster::use(&keyboard);
  EXPECT_EQ(Paster::paste("kept", true), PasteOutcome::copied);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
  Paster::use(nullptr);
}

}  // namespace
}  // namespace murmelo
