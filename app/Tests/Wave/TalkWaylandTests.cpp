// The talk window of a program that runs natively on Wayland, against the
// test environment's headless sway: a layer-shell surface that leaves the
// keyboard with the window the user types into.
#include <QApplication>
#include <QProcess>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Murmelo/Wave+Talk.h"
#include "Murmelo/Keys.h"
#include "Platform/LayerPanel.h"
#include "Platform/VirtualKeyboard.h"
#include "../Keys/WaylandRecorder.h"
#include "../Keys/X11Helpers.h"

namespace {

using keys_testing::compositor;
using keys_testing::waitUntil;

class TalkWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!compositor()) {
      const char* why = getenv("MURMELO_TEST_WAYLAND_MISSING");
      GTEST_SKIP() << "no Wayland compositor in this test environment: "
                   << (why && *why ? why : "scripts/test-env did not start one (run the tests through it)");
    }
    if (!QGuiApplication::platformName().startsWith("wayland"))
      GTEST_SKIP() << "Qt's Wayland platform did not start here (" << QGuiApplication::platformName().toStdString()
                   << ")";
  }
};

TEST_F(TalkWayland, ThePanelShowsAsALayerSurfaceAndTheWindowBelowKeepsTheKeyboard) {
  platform::VirtualKeyboard keyboard(compositor());  // a seat with a keyboard, for the focus
  ASSERT_TRUE(keyboard.permitted());
  murmelo::Paster::use(&keyboard);
  keys_testing::WaylandRecorder window("org.gnome.TextEditor");
  ASSERT_TRUE(window.waitFor("ready"));

  murmelo::TalkState talk;
  talk.setPanelOpen(true);
  talk.setPhase(murmelo::TalkPhase::recording);
  murmelo::TalkHost panel(talk);
  ASSERT_NE(panel.layer(), nullptr) << "sway offers the layer shell";
  panel.move(120, 300);
  panel.show();
  panel.raise();
  ASSERT_TRUE(waitUntil([&] { return panel.layer()->mapped(); })) << "the compositor never showed the panel";
  EXPECT_TRUE(panel.isVisible());
  panel.move(160, 280);  // the place the user dragged it to, say
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);

  // The paste that follows lands in the window below: it kept the keyboard.
  EXPECT_EQ(murmelo::Paster::paste("below", true), murmelo::PasteOutcome::pasted) << murmelo::Paster::why();
  ASSERT_TRUE(waitUntil([&] { return window.keys().size() >= 4; }));
  EXPECT_EQ(std::count(window.lines.begin(), window.lines.end(), "leave"), 0) << "the panel took the keyboard";

  panel.hide();
  EXPECT_FALSE(panel.layer()->visible());
  panel.show();  // shown again for the next take
  EXPECT_TRUE(waitUntil([&] { return panel.layer()->mapped(); }));
  window.read();
  EXPECT_EQ(std::count(window.lines.begin(), window.lines.end(), "leave"), 0);
  murmelo::Paster::use(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The program as it runs natively on a Wayland desktop.
  if (compositor()) {
    setenv("WAYLAND_DISPLAY", compositor(), 1);
    setenv("QT_QPA_PLATFORM", "wayland", 1);
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
