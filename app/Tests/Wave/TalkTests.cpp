// The talk window's content and host on the X server: when the wave runs,
// the throw-away question over it, and the panel's window behaviour and drag.
#include <QMouseEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include "Murmelo/Wave+Talk.h"
#include "Support/QtApp.h"

using testing_support::qtApp;

using namespace murmelo;

namespace {

// The display check comes before the application object: a QApplication that can't reach a display
// ends the whole process, and the remaining tests with it.
class Talk : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::requireDisplay();
    qtApp();
  }
};

// Runs the event loop for at most 20 rounds of about 5 ms. A round ends early when nothing is
// pending, so this is no fixed delay. Several rounds let events posted while handling others, such
// as a repaint after a state change, be handled too.
void settle() {
  for (int k = 0; k < 20; ++k) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Delivers the event synchronously and straight to the widget, so no real pointer is involved. The
// left button is named as the event's button even for moves; only the last argument says which
// buttons are held, and a release therefore passes NoButton. The global position is given
// separately because a dragged window moves under the pointer.
void mouse(QWidget& w, QEvent::Type type, QPoint local, QPoint global, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(local), QPointF(local), QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

// Mean of red, green and blue from 0 to 255, ignoring alpha. QRect's bottom() and right() are the
// last row and column inside it, hence the <=. QRect(20, 40, 220, 18) covers x 20 to 239 and y 40
// to 57: 3960 pixels, so the sum is divided by 11880. The rectangle must not be empty and must lie
// inside the image.
double meanColour(const QImage& img, QRect r) {
  double s = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = img.pixel(x, y);
      s += qRed(p) + qGreen(p) + qBlue(p);
    }
  return s / (3.0 * r.width() * r.height());
}

}  // namespace

// In this table only an idle phase with a closed panel is not live; either an open panel or
// another phase is enough. The function takes just the state, so no view is built.
TEST_F(Talk, LiveWhilePanelOpenOrNotIdle) {
  struct Case {
    TalkPhase phase;
    bool open, live;
  } cases[] = {
      {TalkPhase::idle, false, false},    {TalkPhase::idle, true, true},    {TalkPhase::recording, false, true},
      {TalkPhase::working, false, true}, {TalkPhase::pasted, false, true}, {TalkPhase::failed, true, true},
  };
  for (const auto& c : cases) {
    TalkState s;
    s.setPhase(c.phase);
    s.setPanelOpen(c.open);
    EXPECT_EQ(RecordingView::liveFor(s), c.live) << static_cast<int>(c.phase) << " open " << c.open;
  }
}

// No event loop turn separates a setter from its check, so running() has to reflect the state at
// once.
TEST_F(Talk, FramesRunWhileLiveOrFilming) {
  TalkState s;
  RecordingView view(s);
  EXPECT_FALSE(view.running());
  s.setPhase(TalkPhase::recording);
  EXPECT_TRUE(view.running());
  s.setPhase(TalkPhase::idle);
  EXPECT_FALSE(view.running());
  s.setPanelOpen(true);
  EXPECT_TRUE(view.running());
  s.setPanelOpen(false);
  // The phase is idle and the panel closed again by now, which leaves the film time as the only
  // reason to run.
  s.setFilmTime(3.0);
  EXPECT_TRUE(view.running()) << "a film produces frames regardless of live";
  s.setFilmTime(std::nullopt);
  EXPECT_FALSE(view.running());
}

TEST_F(Talk, AskingCoversTheWaveWithoutRestartingIt) {
  TalkState s;
  RecordingView view(s);
  EXPECT_EQ(view.size(), QSize(260, 64));
  s.setFilmTime(10.0);
  s.setPhase(TalkPhase::recording);
  s.setLevel(0.6f);
  // Thirty frames at 60 per second take the film from 10 s to 10.5 s and set the wave in motion.
  // The film time then stays put, so differences between the three snapshots below come from the
  // question and not from the clock.
  for (int f = 1; f <= 30; ++f) {
    s.setFilmTime(10 + f / 60.0);
    view.snapshot(1);
  }
  ASSERT_TRUE(view.motion());
  // Kept to compare exactly at the end: asking must neither replace the motion nor give it a new
  // start.
  const double start = view.motion()->start;
  const QImage wave = view.snapshot(1);

  s.setAsking(95.0);
  const QImage asking = view.snapshot(1);
  // The plate is near-black at 0.9 over the wave, and the prompt is light.
  const QRgb corner = asking.pixel(3, 32);
  EXPECT_GT(qAlpha(corner), 200);
  EXPECT_LT(qRed(corner), 40);
  double bright = 0;
  // Row 32 is the middle of the 64-pixel view, where the prompt is drawn. The brightest pixel is
  // taken because the glyphs' places depend on the font.
  for (int x = 0; x < 260; ++x) bright = std::max(bright, static_cast<double>(qRed(asking.pixel(x, 32))));
  EXPECT_GT(bright, 200) << "the prompt text";
  // The strip lies below the sampled prompt row and is the same in each image, so the comparison
  // is between covered and uncovered dots.
  EXPECT_LT(meanColour(asking, QRect(20, 40, 220, 18)), meanColour(wave, QRect(20, 40, 220, 18)))
      << "the dots show through only faintly";

  s.setAsking(std::nullopt);
  const QImage after = view.snapshot(1);
  EXPECT_EQ(view.motion()->start, start) << "the wave's motion goes on";
  EXPECT_GT(meanColour(after, QRect(20, 40, 220, 18)), meanColour(asking, QRect(20, 40, 220, 18)));
}

TEST_F(Talk, HostIsAFramelessPanelThatNeverTakesFocus) {
  TalkState s;
  TalkHost host(s);
  const Qt::WindowFlags f = host.windowFlags();
  EXPECT_TRUE(f & Qt::FramelessWindowHint);
  EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f & Qt::WindowDoesNotAcceptFocus);
  // Window types are values that share bits, Tool being made of the bits of Popup and Dialog, so
  // the type is masked out and compared whole instead of tested as a flag.
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
  // Unmanaged under X11: no window manager gives it the focus when it maps.
  EXPECT_TRUE(f & Qt::X11BypassWindowManagerHint);
  EXPECT_TRUE(host.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(host.size(), QSize(260, 64));
  EXPECT_EQ(host.focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(host.content()->testAttribute(Qt::WA_TransparentForMouseEvents)) << "the content gets no clicks";
  // Translucency must follow whether the display is composited, so the expected value differs
  // between environments.
  EXPECT_EQ(host.testAttribute(Qt::WA_TranslucentBackground), TalkHost::compositing());
  host.show();
  settle();
  EXPECT_NE(QApplication::activeWindow(), &host);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

TEST_F(Talk, APressAnywhereDragsThePanel) {
  TalkState s;
  s.setAsking(40.0);  // also over the plate and the prompt
  TalkHost host(s);
  host.move(200, 300);
  host.show();
  settle();
  const QPoint start = host.pos();

  // A click without movement leaves it where it was.
  const QPoint local(130, 32);
  mouse(host, QEvent::MouseButtonPress, local, host.mapToGlobal(local), Qt::LeftButton);
  mouse(host, QEvent::MouseButtonRelease, local, host.mapToGlobal(local), Qt::NoButton);
  settle();
  EXPECT_EQ(host.pos(), start);

  // Taken afresh from the window's present place, as the start of the drag that follows.
  const QPoint g = host.mapToGlobal(local);
  mouse(host, QEvent::MouseButtonPress, local, g, Qt::LeftButton);
  // Each move gives its offset from the press, not from the move before. The panel must therefore
  // end at (45, -12), not at the sum of both, (75, 8).
  mouse(host, QEvent::MouseMove, local + QPoint(30, 20), g + QPoint(30, 20), Qt::LeftButton);
  mouse(host, QEvent::MouseMove, local + QPoint(45, -12), g + QPoint(45, -12), Qt::LeftButton);
  mouse(host, QEvent::MouseButtonRelease, local, g + QPoint(45, -12), Qt::NoButton);
  settle();
  // An unmanaged window is moved by hand, whatever window manager runs.
  EXPECT_EQ(host.pos(), start + QPoint(45, -12));
  // Moving without a held button after the release does nothing.
  const QPoint now = host.pos();
  // The event still names the left button, but none is held.
  mouse(host, QEvent::MouseMove, local, g + QPoint(90, 90), Qt::NoButton);
  EXPECT_EQ(host.pos(), now);
}

TEST_F(Talk, PlainWaveShowsDotsAlwaysListening) {
  TalkState s;  // idle: the plain wave shows a live take whatever the phase
  Wave wave(s, false);
  wave.resize(300, 120);
  // The plain wave has a live flag of its own, off at first; the phase stays idle throughout, so
  // setLive alone decides here.
  EXPECT_FALSE(wave.live());
  wave.setLive(true);
  EXPECT_TRUE(wave.live());
  s.setFilmTime(1.0);
  s.setLevel(0.8f);
  QImage img;
  for (int f = 1; f <= 30; ++f) {
    s.setFilmTime(1 + f / 60.0);
    img = wave.snapshot(1);
  }
  EXPECT_EQ(img.size(), QSize(300, 120));
  EXPECT_EQ(qAlpha(img.pixel(2, 2)), 0) << "no plate: a clear background";
  // Counts clearly opaque pixels: more than 300 of 36000, under one percent, is enough to tell
  // dots from an empty picture without fixing their layout.
  int dots = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 300; ++x) dots += qAlpha(img.pixel(x, y)) > 100;
  EXPECT_GT(dots, 300);
  wave.setLive(false);
  EXPECT_FALSE(wave.live());

  // The small wave gets no state, level or film time and is never shown; grab() renders it on
  // demand and must already find dots.
  MiniDitherWave mini;
  mini.resize(210, 34);
  const QImage still = mini.grab().toImage();
  int lit = 0;
  for (int y = 0; y < still.height(); ++y)
    for (int x = 0; x < still.width(); ++x) lit += qAlpha(still.pixel(x, y)) > 40;
  EXPECT_GT(lit, 100);
}

TEST_F(Talk, APausedWaveRepaintsItsLastFrameWithoutMakingNew) {
  TalkState s;
  Wave wave(s, false);
  wave.resize(210, 60);
  wave.show();
  wave.setLive(true);
  s.setLevel(0.8f);
  s.setSpectrum(std::vector<float>(32, 0.6f));
  // Frames come through the event loop here, not from snapshot(), so each film step needs a
  // settle() to be painted.
  for (int f = 1; f <= 30; ++f) {
    s.setFilmTime(1 + f / 60.0);
    settle();
  }
  // The film time is cleared along with the live flag, since a film can produce frames without
  // live, as the recording view's test shows.
  s.setFilmTime(std::nullopt);
  wave.setLive(false);
  const QImage paused = wave.grab().toImage();
  // Notices keep coming while the test is paused: the level, the spectrum,
  // a repaint of the window. None of them moves the wave.
  s.setLevel(0.05f);
  s.setSpectrum(std::vector<float>(32, 0.1f));
  wave.update();
  settle();
  // Compared pixel for pixel, so grabbing the widget must not advance the wave either.
  EXPECT_TRUE(wave.grab().toImage() == paused);
  // Going live again makes frames once more.
  wave.setLive(true);
  // A time beyond the last filmed 1.5 s, so the new frame has something to differ by.
  s.setFilmTime(2.0);
  settle();
  EXPECT_FALSE(wave.grab().toImage() == paused);
}
