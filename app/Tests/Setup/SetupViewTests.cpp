/*
 * Drives the setup view with clicks, keys and model changes, over an AppModel that stands on
 * fakes. The fixture makes the model first and then the view on it; a test acts on one side and
 * reads the outcome on the other, from the page, the stored settings, the recorder and permission
 * fakes or a rendered image. Answers that the model defers stay in the manual queue until a test
 * calls queue.runReady(), so the test decides when they arrive. A page pointer is good for one
 * step and is fetched again after a move.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QAccessible>
#include <QPlainTextEdit>
#include <QTest>
#include <future>

#include "Murmelo/Engine.h"
#include "Murmelo/Setup.h"
#include "Murmelo/Store.h"
#include "Murmelo/Theme.h"
#include "Murmelo/Wave+Talk.h"
#include "Support/AppModel/Rig.h"
#include "Support/Environment.h"
#include "Support/QtApp.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using namespace murmelo::setup;
using namespace testing_support;
using namespace testing_support::appmodel;

namespace {

// A real model on fakes, over a real history file, with the setup view on it.
class Setup : public ::testing::Test, protected Rig {
 protected:
  // The display is asked for first, because creating a QApplication without a usable one ends the
  // process.
  void SetUp() override {
    requireDisplay();
    qtApp();
  }

  // Fills the model member that the tests use directly. view() and grant() call it themselves
  // while that member is still null, so a test needs it just when it touches the model before
  // either of them.
  AppModel& make() { return Rig::make(nullptr, false, {}, "http://127.0.0.1:9/none"); }

  // Builds a new view on the current model and replaces any earlier one. The device callbacks read
  // the fixture's members when they are called, so a test can change devices or defaultName with
  // the view already open; deviceReads counts how often the list was asked for.
  SetupView& view() {
    if (!model) make();
    Devices d;
    d.all = [this] {
      ++deviceReads;
      return devices;
    };
    d.defaultName = [this] { return defaultName; };
    setup = std::make_unique<SetupView>(*model, [this] { ++dones; }, [this] { ++axPrompts; }, d);
    return *setup;
  }

  // Sets the fakes first and then lets the model read them again; the other way round the model
  // would keep the old answer. The view follows within this call, without a turn of the queue.
  void grant(bool mic, bool ax) {
    if (!model) make();
    permissions.mic = mic ? ports::MicPermission::granted : ports::MicPermission::denied;
    permissions.ax = ax;
    model->refreshPerms();
  }

  // Sends a press and no release, straight to the widget, so what is clicked here has to act on
  // the press. The point is in the widget's own coordinates, and the widget need not be shown.
  static void click(QWidget* w, QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  }
  // Hands the key to the named widget whatever has the focus. The typed character comes from the
  // text argument and not from the key code, so a key meant to write something needs both.
  static void key(QWidget* w, int code, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
  }
  void clickMain() { click(setup.get(), setup->mainButtonRect().center()); }
  // There is no Back on the welcome page, and value() would throw there; call this from step 1 on.
  void clickBack() { click(setup.get(), setup->backRect().value().center()); }

  // Null when the current page is of another type, which is why the tests assert before they use
  // it. The view owns the page, so the pointer must not be kept across a change of step.
  template <class Page>
  Page* page() {
    return dynamic_cast<Page*>(setup->page());
  }

  // The colour at a point of the rendered view, in 0-255 channels.
  static QColor at(const QImage& image, QPointF point) {
    // Points are given in logical units while the image holds device pixels: at a ratio of 2, the
    // point (4, 3) reads the pixel (8, 6).
    const double s = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(point.x() * s), static_cast<int>(point.y() * s));
  }
  // Compares channel by channel with some room, since antialiasing and gradients shift a drawn
  // colour a little. With the default tolerance a white channel may read 252.
  static void expectNear(const QColor& got, const QColor& want, int tolerance = 3) {
    EXPECT_NEAR(got.red(), want.red(), tolerance) << got.name().toStdString() << " vs " << want.name().toStdString();
    EXPECT_NEAR(got.green(), want.green(), tolerance) << got.name().toStdString() << " vs " << want.name().toStdString();
    EXPECT_NEAR(got.blue(), want.blue(), tolerance) << got.name().toStdString() << " vs " << want.name().toStdString();
  }
  QImage render() {
    // grab() paints the widget even when it was never shown, so tests about drawing need no
    // visible window.
    QImage image = setup->grab().toImage();
    // VOXARO_SHOT_DIR keeps each rendering for a look by hand.
    if (const char* dir = std::getenv("VOXARO_SHOT_DIR"))
      image.save(QString("%1/setup-%2-%3.png").arg(dir).arg(::testing::UnitTest::GetInstance()->current_test_info()->name()).arg(shots++));
    return image;
  }
  // Numbers the saved images within a test so they do not overwrite each other. It starts at 0
  // again each time, as the framework makes a new fixture object for every test.
  int shots = 0;

  // Being a member of the derived class, the view is destroyed before the Rig base and so before
  // the model it works on.
  std::unique_ptr<SetupView> setup;
  int dones = 0;
  int axPrompts = 0;
  int deviceReads = 0;
  std::vector<Mic> devices{{"usb", "USB Mic"}, {"head", "Headset"}};
  std::string defaultName = "Built-in Audio";
};

}  // namespace

TEST_F(Setup, WelcomeHasNoBackNorBarAndStartAlwaysMovesOn) {
  grant(false, false);
  SetupView& v = view();
  EXPECT_EQ(v.pageKind(), PageKind::welcome);
  EXPECT_FALSE(v.backRect());
  EXPECT_FALSE(v.progressRect());
  EXPECT_EQ(v.page()->y(), 44) << "no bar and no space for it";
  EXPECT_TRUE(v.ready());
  // With no Back beside it the button takes the full 360 of the content's width. On the next page
  // it starts further right, more than 13 past Back's edge.
  EXPECT_EQ(v.mainButtonRect(), QRectF(28, 470, 360, 38));
  clickMain();
  EXPECT_EQ(model->setupStep(), 1);
  EXPECT_EQ(v.pageKind(), PageKind::permissions);
  ASSERT_TRUE(v.progressRect());
  // The bar takes the place at 44 where the welcome page began, and the page below it moves down
  // to 73.
  EXPECT_EQ(*v.progressRect(), QRectF(28, 44, 360, 3.5));
  EXPECT_EQ(v.page()->y(), 73);
  EXPECT_FALSE(v.progressAnimating()) << "the bar appears in place";
  EXPECT_DOUBLE_EQ(v.progressShown(), 0.25);
  ASSERT_TRUE(v.backRect());
  EXPECT_GT(v.mainButtonRect().left(), v.backRect()->right() + 13);
}

TEST_F(Setup, OpeningAtLaunchNeitherStartsNorStopsATest) {
  make();
  model->setSetupStep(2);  // even on the test's own step, showing the view is no step change
  view();
  EXPECT_FALSE(model->testing());
  // The recorder fake keeps one entry in answers for each start, so an empty list means that no
  // start was even asked for.
  EXPECT_TRUE(recorder.answers.empty());
  EXPECT_EQ(recorder.stops, 0);
  model->setSetupStep(2);  // the same value again is no change either
  EXPECT_FALSE(model->testing());
}

TEST_F(Setup, ContinueWaitsForBothPermissionsThenStartsTheTest) {
  make();
  grant(false, false);
  model->setSetupStep(1);
  SetupView& v = view();
  clickMain();
  EXPECT_EQ(model->setupStep(), 1) << "dimmed: taps are ignored";
  // The microphone alone is enough for step 2 but not for step 1, so this half-granted state must
  // still hold the button back.
  grant(true, false);
  EXPECT_FALSE(v.ready());
  clickMain();
  EXPECT_EQ(model->setupStep(), 1);
  grant(true, true);
  EXPECT_TRUE(v.ready());
  clickMain();
  EXPECT_EQ(model->setupStep(), 2);
  EXPECT_TRUE(model->testing());
  // Exactly one start: the two ignored taps must not have left any behind.
  EXPECT_EQ(recorder.answers.size(), 1u);
}

TEST_F(Setup, StepChangesStartAndStopTheTestAndFocusTheBox) {
  // No permission is granted here, yet Continue works from step 1, so the rig starts with both
  // allowed.
  make();
  model->setSetupStep(1);
  SetupView& v = view();
  v.show();
  // From step 1 the walk goes 2, 1, 2, 3, 2, and the test runs on step 2 alone. Arriving there
  // three times gives three starts, and leaving it twice gives two stops.
  struct Move {
    bool forward;
    long long step;
    bool testing;
  } moves[] = {{true, 2, true}, {false, 1, false}, {true, 2, true}, {true, 3, false}, {false, 2, true}};
  for (const auto& m : moves) {
    m.forward ? clickMain() : clickBack();
    SCOPED_TRACE(m.step);
    EXPECT_EQ(model->setupStep(), m.step);
    EXPECT_EQ(model->testing(), m.testing);
    if (m.step == 3) {
      EXPECT_TRUE(v.boxFocused());
      auto* tryIt = page<TryItPage>();
      ASSERT_TRUE(tryIt);
      // boxFocused() is the view's own account of the focus; this asks Qt as well, so the two
      // cannot drift apart unseen.
      EXPECT_EQ(tryIt->window()->focusWidget(), tryIt->editor());
    }
  }
  EXPECT_EQ(recorder.answers.size(), 3u);
  EXPECT_EQ(recorder.stops, 2);
  // "Set up again" while the test runs: back to the welcome, the test stopped.
  model->setSetupStep(0);
  EXPECT_EQ(v.pageKind(), PageKind::welcome);
  EXPECT_FALSE(model->testing());
  EXPECT_EQ(recorder.stops, 3);
  model->setSetupStep(2);
  // At step 2 Continue depends on the microphone alone.
  grant(true, false);
  EXPECT_TRUE(v.ready());
  grant(false, true);
  EXPECT_FALSE(v.ready());
}

TEST_F(Setup, EscapeHidesTheWindowAndChangesNothingElse) {
  make();
  model->setSetupStep(1);
  SetupView& v = view();
  v.show();
  clickMain();
  ASSERT_TRUE(model->testing());
  // Hiding is not leaving: the microphone test keeps running behind the hidden window, and showing
  // it again lands on the same step.
  key(&v, Qt::Key_Escape);
  EXPECT_FALSE(v.isVisible());
  EXPECT_TRUE(model->testing());
  EXPECT_EQ(model->setupStep(), 2);
  EXPECT_FALSE(model->setupDone());
  v.show();
  EXPECT_EQ(v.pageKind(), PageKind::micTest);

  // From inside the text box too.
  clickMain();
  auto* tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  model->setSetupBox("kept");
  // The key goes to the editor and not to the view, so this covers an Escape pressed while the
  // text box has the focus.
  key(tryIt->editor(), Qt::Key_Escape);
  EXPECT_FALSE(v.isVisible());
  EXPECT_EQ(model->setupBox(), "kept");
  EXPECT_EQ(model->setupStep(), 3);
}

TEST_F(Setup, FinishWaitsForTextAndCallsDoneOncePerTap) {
  make();
  model->setSetupStep(2);
  SetupView& v = view();
  v.show();
  clickMain();
  ASSERT_EQ(model->setupStep(), 3);
  // Ends the slide at once, so that progressShown() gives the resting value and not one on the
  // way.
  v.finishProgress();
  EXPECT_DOUBLE_EQ(v.progressShown(), 0.75);
  clickMain();
  EXPECT_EQ(dones, 0);

  auto* tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  // One space is enough: the text is not trimmed before it is judged, and the bar goes from 0.75
  // to 1.0 without a slide.
  key(tryIt->editor(), Qt::Key_Space, " ");
  EXPECT_EQ(model->setupBox(), " ");
  EXPECT_TRUE(v.ready());
  EXPECT_FALSE(v.progressAnimating()) << "readiness alone does not slide the bar";
  EXPECT_DOUBLE_EQ(v.progressShown(), 1.0);
  clickMain();
  EXPECT_EQ(dones, 1);
  // The view neither locks the button nor changes step after finishing, so the done callback has
  // to cope with being called again.
  clickMain();
  EXPECT_EQ(dones, 2);
  EXPECT_EQ(model->setupStep(), 3);
  EXPECT_EQ(model->setupBox(), " ");
}

TEST_F(Setup, BarSlidesBetweenStepsAndLandsOnTheStepsFraction) {
  make();
  grant(true, true);
  model->setSetupStep(1);
  SetupView& v = view();
  clickMain();
  EXPECT_TRUE(v.progressAnimating());
  // The target is the new step's fraction from the first moment, while the shown value is still
  // travelling from 0.25.
  EXPECT_DOUBLE_EQ(v.progressTarget(), 0.5);
  EXPECT_LT(v.progressShown(), 0.5);
  v.finishProgress();
  EXPECT_DOUBLE_EQ(v.progressShown(), 0.5);
  clickBack();
  EXPECT_TRUE(v.progressAnimating());
  v.finishProgress();
  EXPECT_DOUBLE_EQ(v.progressShown(), 0.25);
  clickBack();
  EXPECT_FALSE(v.progressRect());
  EXPECT_EQ(v.page()->y(), 44);
}

TEST_F(Setup, PermissionRowsMarkTheOneToActOnNext) {
  make();
  model->setSetupStep(1);
  view();
  // The mark goes to the first row that is not allowed yet, the microphone before pasting. With
  // only pasting allowed it is still the microphone's turn, and with both allowed no row has it.
  struct Case {
    bool mic, ax;
    bool micNext, axNext;
    const char* axDetail;
  } cases[] = {
      {false, false, true, false, "To paste your words and read hold keys."},
      {true, false, false, true, "To paste your words and read hold keys."},
      {true, true, false, false, "To paste your words, and know when you hold the key."},
      {false, true, true, false, "To paste your words, and know when you hold the key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mic) + std::to_string(c.ax));
    grant(c.mic, c.ax);
    auto* perms = page<PermissionsPage>();
    ASSERT_TRUE(perms);
    const auto rows = perms->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "Microphone");
    EXPECT_EQ(rows[0].detail, "To hear you while you talk.");
    EXPECT_EQ(rows[0].on, c.mic);
    EXPECT_EQ(rows[0].next, c.micNext);
    EXPECT_EQ(rows[1].on, c.ax);
    EXPECT_EQ(rows[1].next, c.axNext);
    EXPECT_EQ(rows[1].detail, c.axDetail);
    // An allow button has an area only while its permission is missing, so has_value() tells
    // whether it is there to be clicked.
    EXPECT_EQ(perms->area("allow mic").has_value(), !c.mic);
    EXPECT_EQ(perms->area("allow ax").has_value(), !c.ax);
    EXPECT_GE(rows[1].rect.top(), rows[0].rect.bottom() + 10);

    // The next row is raised with a brighter edge; the other sits on the card colour.
    const QImage image = render();
    // Rows and areas are measured from the page, but the image shows the whole view, so the page's
    // position has to be added before a pixel is read.
    const QPointF offset = perms->pos();
    for (size_t i = 0; i < 2; ++i) {
      const QRectF r = rows[i].rect.translated(offset);
      expectNear(at(image, {r.left() + 6, r.center().y()}), rows[i].next ? Theme::raised() : Theme::card());
      // The allow capsule is white only on the next row.
      if (auto allow = perms->area(i == 0 ? "allow mic" : "allow ax")) {
        // At half height the capsule's rounded end reaches furthest left, so a point 4 in from the
        // edge lies on its fill. Near a corner the same inset would miss it.
        const QPointF p = allow->translated(offset).topLeft() + QPointF(4, allow->height() / 2);
        expectNear(at(image, p), rows[i].next ? QColor(Qt::white) : Theme::raised(), 6);
      }
    }
  }
}

TEST_F(Setup, AllowButtonsAskAndTheRowsFollowTheAnswer) {
  make();
  grant(false, false);
  model->setSetupStep(1);
  SetupView& v = view();
  auto* perms = page<PermissionsPage>();
  ASSERT_TRUE(perms);
  // The click leaves the question open in micAsks, and the test then plays the desktop. It changes
  // the permission before answering, because the later refresh reads the permission again.
  click(perms, perms->area("allow mic")->center());
  ASSERT_EQ(permissions.micAsks.size(), 1u);
  permissions.mic = ports::MicPermission::granted;
  permissions.micAsks[0](true);
  EXPECT_FALSE(model->perms().mic) << "the refresh comes on a later turn";
  queue.runReady();
  EXPECT_TRUE(model->perms().mic);
  EXPECT_TRUE(perms->rows()[0].on);
  EXPECT_TRUE(perms->rows()[1].next);

  click(perms, perms->area("allow ax")->center());
  EXPECT_EQ(axPrompts, 1);
  EXPECT_EQ(permissions.axAsks, 0) << "the prompt is the shell's to show";
  // The permission watch brings the answer.
  permissions.ax = true;
  model->refreshPerms();
  // The page object is still the one fetched above, since the step has not changed; it shows the
  // new state without being fetched again.
  EXPECT_FALSE(perms->area("allow ax"));
  EXPECT_TRUE(v.ready());
}

TEST_F(Setup, InputPickerNamesTheInputAndRestartsTheTestOnAChoice) {
  make();
  model->setSetupStep(1);
  SetupView& v = view();
  v.show();
  clickMain();
  auto* mic = page<MicTestPage>();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->inputTitle(), "System default (Built-in Audio)");
  EXPECT_TRUE(mic->wave()->live());
  EXPECT_FALSE(mic->allowButton()->isVisible());

  // A click on the label opens the menu, filled from a fresh read of the list.
  const int reads = deviceReads;
  click(mic, mic->area("picker")->center());
  EXPECT_TRUE(mic->menu()->isVisible());
  EXPECT_GT(deviceReads, reads) << "the list is read anew";
  // Hiding the menu leaves its actions in place, so they can be read and triggered without a
  // pointer.
  mic->menu()->hide();
  auto actions = mic->menu()->actions();
  // Entry 0 is the system default and the devices follow in list order, so device i sits at i + 1.
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "System default (Built-in Audio)");
  EXPECT_EQ(actions[1]->text(), "USB Mic");
  EXPECT_EQ(actions[2]->text(), "Headset");

  // Arriving at the step has already started the recorder once, so the counts are taken here and
  // compared as differences.
  const size_t starts = recorder.answers.size();
  const int stops = recorder.stops;
  // A pick is stored in the model and in the settings, then the running test is stopped once and
  // started once on the new device.
  actions[2]->trigger();
  EXPECT_EQ(model->micUID(), std::optional<std::string>("head"));
  EXPECT_EQ(defaults.string("mic"), std::optional<std::string>("head"));
  EXPECT_EQ(recorder.device, std::optional<std::string>("head"));
  EXPECT_EQ(recorder.stops, stops + 1);
  EXPECT_EQ(recorder.answers.size(), starts + 1);
  EXPECT_TRUE(model->testing());
  EXPECT_EQ(mic->inputTitle(), "Headset");

  // An input that went away reads as the default, although the UID stays.
  devices = {{"usb", "USB Mic"}};
  // Changing the list alone announces nothing to the view; filling the menu is what reads it again
  // here.
  mic->fillMenu();
  EXPECT_EQ(mic->inputTitle(), "System default (Built-in Audio)");
  EXPECT_EQ(model->micUID(), std::optional<std::string>("head"));
  // Picking the default removes the stored choice instead of storing a name, so a later change of
  // default is followed.
  mic->menu()->actions()[0]->trigger();
  EXPECT_EQ(model->micUID(), std::nullopt);
  EXPECT_EQ(defaults.string("mic"), std::nullopt);
  EXPECT_EQ(recorder.answers.size(), starts + 2) << "the default restarts the test too";

  devices.clear();
  defaultName = "none";
  mic->fillMenu();
  ASSERT_EQ(mic->menu()->actions().size(), 1);
  EXPECT_EQ(mic->menu()->actions()[0]->text(), "System default (none)");

  model->stopTest();
  EXPECT_FALSE(mic->wave()->live());
}

TEST_F(Setup, AllowMicrophoneSitsOverTheQuietWaveUntilGranted) {
  make();
  grant(false, false);
  model->setSetupStep(1);
  SetupView& v = view();
  v.show();
  // The step is set on the model because the main button would refuse to leave step 1 without the
  // permissions.
  model->setSetupStep(2);
  EXPECT_FALSE(model->testing()) << "the model refuses without the microphone";
  auto* mic = page<MicTestPage>();
  ASSERT_TRUE(mic);
  ASSERT_TRUE(mic->allowButton()->isVisible());
  // The area and the button's geometry are both measured from the page, so they compare directly.
  // The tolerance of 1 allows for a button placed on whole pixels inside a box with fractional
  // coordinates.
  const QRectF box = *mic->area("box");
  EXPECT_NEAR(QRectF(mic->allowButton()->geometry()).center().x(), box.center().x(), 1);
  EXPECT_NEAR(QRectF(mic->allowButton()->geometry()).center().y(), box.center().y(), 1);
  EXPECT_EQ(box.size(), QSizeF(360, 192));
  EXPECT_FALSE(mic->wave()->live());

  // The button is drawn white over the well.
  const QImage image = render();
  const QPointF offset = mic->pos();
  const QRect b = mic->allowButton()->geometry();
  expectNear(at(image, offset + QPointF(b.center().x(), b.top() + 3)), Qt::white, 6);
  expectNear(at(image, offset + QPointF(box.left() + 4, box.center().y())), Theme::well());

  // The allow button is a widget of its own, so the click goes to it with a point in its own
  // coordinates, unlike the buttons that the page paints itself.
  click(mic->allowButton(), QPointF(mic->allowButton()->width() / 2.0, mic->allowButton()->height() / 2.0));
  ASSERT_EQ(permissions.micAsks.size(), 1u);
  permissions.mic = ports::MicPermission::granted;
  permissions.micAsks[0](true);
  // Until the queue runs, the model has not taken in the answer and the button would still be
  // there.
  queue.runReady();
  EXPECT_FALSE(mic->allowButton()->isVisible());
  EXPECT_FALSE(model->testing()) << "the test waits for the step or a pick";
}

TEST_F(Setup, TextBoxIsBoundToTheModelBothWays) {
  make();
  model->setSetupStep(2);
  SetupView& v = view();
  v.show();
  clickMain();
  auto* tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  EXPECT_TRUE(tryIt->placeholderShown());
  key(tryIt->editor(), Qt::Key_H, "H");
  key(tryIt->editor(), Qt::Key_I, "i");
  EXPECT_EQ(model->setupBox(), "Hi");
  EXPECT_FALSE(tryIt->placeholderShown());
  model->setSetupBox("This is my first recording with Voxaro.");
  EXPECT_EQ(tryIt->editor()->toPlainText(), "This is my first recording with Voxaro.");
  model->setSetupBox("");
  EXPECT_EQ(tryIt->editor()->toPlainText(), "");
  EXPECT_TRUE(tryIt->placeholderShown());

  // A dictation lands as the paste key in the focused box.
  QApplication::clipboard()->setText("pasted words");
  // Made by hand because key() sends no modifiers, and without Control this would be an ordinary
  // letter.
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, "\x16");
  QApplication::sendEvent(tryIt->editor(), &paste);
  EXPECT_EQ(model->setupBox(), "pasted words");
  EXPECT_TRUE(v.ready());

  // The box keeps its text across steps.
  model->setSetupBox("kept");
  // Going back takes the try-it page away. The text survives because the model holds it, and the
  // next page is filled from there.
  clickBack();
  clickMain();
  tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  EXPECT_EQ(tryIt->editor()->toPlainText(), "kept");

  // The focused box has the brighter edge; the placeholder is drawn only while empty.
  const QRectF box = tryIt->area("box")->translated(tryIt->pos());
  // Scans four rows, from 1 above the box's top edge to 2 below it, and keeps the brightest. A
  // thin line can fall between pixels, so a single fixed row might miss it.
  const auto edge = [&] {
    const QImage image = render();
    int brightest = 0;
    for (double dy = -1; dy <= 2; ++dy) brightest = std::max(brightest, at(image, {box.center().x(), box.top() + dy}).red());
    return brightest;
  };
  ASSERT_TRUE(v.boxFocused());
  const int focused = edge();
  v.setBoxFocused(false);
  // The margin of 4 keeps a difference of mere rounding from passing as a brighter edge.
  EXPECT_GT(focused, edge() + 4);
}

TEST_F(Setup, ResultLineFollowsTheModel) {
  make();
  grant(true, false);
  model->setSetupStep(3);
  view();
  auto* tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  // The microphone is allowed and pasting is not, which leaves the clipboard note; allowing both
  // clears the line.
  EXPECT_EQ(tryIt->result().kind, ResultLine::clipboard);
  grant(true, true);
  EXPECT_EQ(tryIt->result().kind, ResultLine::none);

  model->showDownload(VoiceModel::cohere8, 0.4);
  EXPECT_EQ(tryIt->result().kind, ResultLine::none) << "only the chosen model's download counts";
  model->showDownload(VoiceModel::cohere4, 0.4);
  EXPECT_EQ(tryIt->result().text, "Downloading voice model \u2014 40% of 1.5 GB. Ready as soon as it finishes.");

  // A written line needs a dictation and text in the box. With the result alone the download keeps
  // the line, and the text set next turns it over.
  model->showLast(Result{"hello", "hello", 1.2, 0.214});
  EXPECT_EQ(tryIt->result().kind, ResultLine::downloading) << "a dictation shows once the box holds text";
  model->setSetupBox("hello");
  EXPECT_EQ(tryIt->result(), (ResultLine{ResultLine::written, "Written in 0.21s, on this computer",
                                         "Voxaro lives in your system tray: hold Right Super or tap Ctrl+Alt+Space "
                                         "in any app."}));
  // The hint follows a new hold key at once, on the page that is already open.
  model->setHoldKey(HoldChoice::rightOption);
  EXPECT_EQ(tryIt->result().second,
            "Voxaro lives in your system tray: hold Right Alt or tap Ctrl+Alt+Space in any app.");
  // Drawn green where the line begins.
  const QRectF line = tryIt->area("result")->translated(tryIt->pos());
  QImage image = render();
  bool green = false;
  // Where the first green pixel falls depends on how the line is drawn, so a patch of 12 by 14 is
  // searched and one match is enough. Asking for green above 150 with red below 140 rules out
  // white and every grey, whose channels are equal.
  for (int x = 0; x < 12 && !green; ++x)
    for (int y = 0; y < 14 && !green; ++y) {
      const QColor c = at(image, line.topLeft() + QPointF(x, y));
      green = c.green() > 150 && c.red() < 140 && c.blue() < 170;
    }
  EXPECT_TRUE(green);
}

TEST_F(Setup, FailedDownloadShowsUntilADictationLands) {
  // With no model present, start() asks for a download, and the fake fails it immediately. The
  // model learns of it when the queue runs, so runReady() has to come before the check.
  catalogue.here.clear();
  downloads.failAtOnce = "no space left";
  make();
  model->start();
  queue.runReady();
  ASSERT_TRUE(model->downloadFailed().count(VoiceModel::cohere4));
  model->setSetupStep(3);
  view();
  auto* tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  EXPECT_EQ(tryIt->result().kind, ResultLine::failed);
  EXPECT_EQ(tryIt->result().text, "The voice model didn't download (no space left).");
  // rfind with position 0 can match at the very start and nowhere else, so this checks the
  // beginning of the text and leaves the rest open.
  EXPECT_EQ(tryIt->result().second.rfind("Or make it on a computer that is online with voxaro --download ", 0), 0u)
      << tryIt->result().second;
  model->showLast(Result{"hi", "hi", 1, 0.5});
  model->setSetupBox("hi");
  EXPECT_EQ(tryIt->result().kind, ResultLine::written);
}

// A first start without a network: the real download, sent to a server that
// refuses it, fails; the page says so in plain words, names the folder a model
// can be put in, tells that a typed word finishes the setup, and tries again.
TEST_F(Setup, AFirstStartOfflineSaysWhatHappenedAndWhatToDo) {
  // With the catalogue empty, start() asks the fake for one download, which stays pending until
  // the test finishes it with the error of a real attempt.
  catalogue.here.clear();
  make();
  model->start();
  ASSERT_EQ(downloads.started.size(), 1u);
  TempDir models;
  DownloadOptions options;
  options.hub = "http://127.0.0.1:9/";  // the discard port: nothing listens, the connection is refused
  options.models = models.path();
  options.allowPlainHttp = true;
  // Declared outside the block so that it outlives the download whose callback fills it. A promise
  // takes one value: a second callback would throw.
  std::promise<std::string> failed;
  {
    ModelDownload real(VoiceModel::cohere4, [&](const std::optional<EngineError>& e) {
      failed.set_value(e ? e->description : std::string());
    }, options);
    // Blocks until the download reports. Success would come through as an empty string, so the
    // assertion below also catches a download that unexpectedly worked.
    const std::string error = failed.get_future().get();
    ASSERT_FALSE(error.empty());
    // The real message goes through the fake's callback, so the page is tested on wording that the
    // network library produced and not on a made-up one.
    downloads.started[0].finished(error);
  }
  queue.runReady();
  model->setSetupStep(3);
  view();
  setup->show();
  auto* tryIt = page<TryItPage>();
  ASSERT_TRUE(tryIt);
  const ResultLine line = tryIt->result();
  EXPECT_EQ(line.kind, ResultLine::failed);
  // The advice names the program's own models folder. The temporary folder above served the real
  // download alone and must not show up here.
  const std::string folder = (Paths::models() / "cohere-transcribe-q4").string();
  EXPECT_EQ(line.text, "The voice model didn't download: no connection.");
  EXPECT_EQ(line.second,
            "Or make it on a computer that is online with voxaro --download cohere-transcribe-q4, and put its folder "
            "at\n" + folder);
  EXPECT_TRUE(tryIt->placeholderShown());
  EXPECT_FALSE(setup->ready());
  // The line, its advice and the retry button lie on the page, above the button row.
  QApplication::processEvents();
  const auto retry = tryIt->area("retry");
  ASSERT_TRUE(retry);
  const auto text = tryIt->area("result text");
  ASSERT_TRUE(text);
  // Areas are measured from the page, so a bottom beyond the page's height would mean text that is
  // cut off.
  EXPECT_LE(text->bottom(), tryIt->height()) << "text from " << text->top() << " retry " << retry->bottom() << " result " << tryIt->area("result")->top() << " " << line.second;
  EXPECT_LE(retry->bottom(), tryIt->height());
  // Retrying asks for a second download, and the running download replaces the failure in the
  // line.
  click(tryIt, retry->center());
  EXPECT_EQ(downloads.started.size(), 2u);
  EXPECT_EQ(tryIt->result().kind, ResultLine::downloading);
  // A typed word finishes the setup meanwhile.
  model->setSetupBox("hi");
  EXPECT_TRUE(setup->ready());
}

namespace {

// What the focus is on, by the name a screen reader reads.
std::string focusName(QWidget* window) {
  // Qt remembers a window's focus child even while the window is not active, so this does not
  // depend on the desktop handing over the keyboard. It gives an empty name when nothing has been
  // focused.
  QWidget* w = window->focusWidget();
  return w ? w->accessibleName().toStdString() : std::string();
}

// The names of the buttons a screen reader finds in the window, in order.
std::vector<std::string> accessibleButtons(QObject* root) {
  std::vector<std::string> out;
  // The lambda calls itself for the children, which needs a named std::function captured by
  // reference.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* a) {
    if (!a) return;
    // Controls that are hidden stay in the accessibility tree, so they are left out by their state
    // and not by their absence.
    if ((a->role() == QAccessible::Button || a->role() == QAccessible::CheckBox) && !a->state().invisible)
      out.push_back(a->text(QAccessible::Name).toStdString());
    for (int i = 0; i < a->childCount(); ++i) walk(a->child(i));
  };
  walk(QAccessible::queryAccessibleInterface(root));
  return out;
}

}  // namespace

// Through the whole setup with the keyboard alone: key presses reach the
// window as the X server's do, through its QWindow.
TEST_F(Setup, TheKeyboardAloneGoesThroughTheSetup) {
  make();
  // Pasting is already allowed, so the permissions page has a single allow button for Tab to
  // reach.
  grant(false, true);
  view();
  setup->show();
  // The window has the keyboard, as a shown window on a desktop does.
  QApplication::setActiveWindow(setup.get());
  QApplication::processEvents();
  // The native window exists only once the widget has been shown, so asking earlier would give
  // null.
  QWindow* window = setup->windowHandle();
  ASSERT_NE(window, nullptr);

  // Return presses the main button.
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(model->setupStep(), 1);
  QApplication::processEvents();

  // Tab reaches the page's controls, then Back and the main button; screen
  // readers find them by name.
  auto buttons = accessibleButtons(setup.get());
  // Sorted because the order in the accessibility tree is not what matters here; the order in
  // which Tab moves is checked by the key presses that follow.
  std::sort(buttons.begin(), buttons.end());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Allow the microphone", "Back", "Continue"}));
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(focusName(setup.get()), "Allow the microphone");
  // The focus ring shows where the focus is.
  QApplication::processEvents();
  auto* allow = setup->focusWidget();
  const QImage ring = allow->grab().toImage();
  EXPECT_GT(QColor(ring.pixel(ring.width() / 2, 1)).blue(), 200) << "the ring's top edge is blue";
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(permissions.micAsks.size(), 1u);
  // The permission is changed directly and the open question is left unanswered, which takes away
  // the very button that had the focus.
  grant(true, true);
  QApplication::processEvents();
  // Puts the focus on the view itself, so that Tab starts again from the first control.
  setup->setFocus();
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(focusName(setup.get()), "Back") << "the allowed row has no button left";
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(focusName(setup.get()), "Continue");
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(model->setupStep(), 2);
  QApplication::processEvents();

  // Back, by Shift+Tab from the main button.
  setup->setFocus();
  // From the view the first Shift+Tab goes round to the last control, the main button, and the
  // second reaches Back.
  QTest::keyClick(window, Qt::Key_Backtab);
  QTest::keyClick(window, Qt::Key_Backtab);
  EXPECT_EQ(focusName(setup.get()), "Back");
  // On a focused button Return presses that button, so this goes back and does not continue.
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(model->setupStep(), 1);
  // Return elsewhere than on a button goes to the main button.
  setup->setFocus();
  // Two presses, one step each: 1 to 2 and 2 to 3. Both pass because the permissions were granted
  // above.
  QTest::keyClick(window, Qt::Key_Return);
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(model->setupStep(), 3);
  QApplication::processEvents();

  // On the try-it page the box has the focus: a typed word, then Tab away and
  // Return finishes.
  EXPECT_EQ(focusName(setup.get()), "Your first dictation");
  for (char c : std::string("hello")) QTest::keyClick(window, c);
  EXPECT_EQ(model->setupBox(), "hello");
  // Shift+Tab from the box lands on the last hold chip. Tab must leave the editor and not type a
  // tab into it.
  QTest::keyClick(window, Qt::Key_Backtab);
  EXPECT_EQ(focusName(setup.get()), "Hold Right Ctrl to talk");
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(model->holdKey(), HoldChoice::fn);
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(model->holdKey(), HoldChoice::fn);
  EXPECT_EQ(dones, 0) << "Return on a chip presses the chip";
  setup->setFocus();
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(dones, 1);

  // Escape closes the window.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_FALSE(setup->isVisible());
}

TEST_F(Setup, HoldPickerChipsChooseTheKey) {
  make();
  std::vector<HoldChoice> handed;
  model->onHoldKey = [&](HoldChoice c) { handed.push_back(c); };
  // The picker works on the model alone, so no setup view is made here.
  HoldPicker picker(*model);
  const auto chips = picker.chips();
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_EQ(chips[0].first, HoldChoice::rightCommand);
  EXPECT_EQ(chips[2].first, HoldChoice::fn);
  // Each chip comes as its choice and its rectangle, and neighbours stand 5 apart.
  EXPECT_DOUBLE_EQ(chips[1].second.left(), chips[0].second.right() + 5);
  EXPECT_DOUBLE_EQ(chips[0].second.height(), 24);

  click(&picker, chips[2].second.center());
  EXPECT_EQ(model->holdKey(), HoldChoice::fn);
  EXPECT_EQ(defaults.string("holdKey"), std::optional<std::string>("fn"));
  click(&picker, chips[2].second.center());
  // The hook runs for each press, even when the choice stays the same, so whoever listens must
  // accept repeats.
  EXPECT_EQ(handed, (std::vector<HoldChoice>{HoldChoice::fn, HoldChoice::fn})) << "a chosen chip stores again";

  // The chosen chip is white, the others raised.
  const QImage image = picker.grab().toImage();
  // The chips are 24 high, so 12 down is the middle, where a point 3 in from the left is already
  // on the fill.
  expectNear(at(image, chips[2].second.topLeft() + QPointF(3, 12)), Qt::white, 4);
  expectNear(at(image, chips[0].second.topLeft() + QPointF(3, 12)), Theme::raised(), 4);
}

TEST_F(Setup, BackgroundHairlineAndButtonsAreDrawnAsTheStepSays) {
  make();
  grant(false, false);
  SetupView& v = view();
  QImage image = render();
  // The background runs from a lighter shade at the top to a darker one at the bottom; both points
  // stay near the left edge, away from the page and the buttons.
  expectNear(at(image, {4, 3}), Theme::hex(0x161619), 2);
  expectNear(at(image, {4, 532}), Theme::hex(0x0F0F11), 2);
  EXPECT_GT(at(image, {208, 0}).red(), 100) << "the hairline peaks in the middle";
  EXPECT_LT(at(image, {30, 0}).red(), 30) << "and is clear near the edges";
  // Ready: a white capsule.
  const QRectF main = v.mainButtonRect();
  expectNear(at(image, {main.left() + 30, main.top() + 5}), Qt::white, 4);

  model->setSetupStep(1);
  image = render();
  // The rectangle was taken on the welcome page, and the button has since moved right to make room
  // for Back. The larger inset of 80 still falls on the narrower button.
  expectNear(at(image, {main.left() + 80, main.top() + 5}), Theme::raised(), 3);
  // The bar's fill covers a quarter of the track.
  const QRectF bar = *v.progressRect();
  // A quarter of 360 is 90, so 40 lies on the fill and 300 on the bare track. The bar is only 3.5
  // high and its edges blend, hence the wide tolerance.
  expectNear(at(image, {bar.left() + 40, bar.center().y()}), Qt::white, 12);
  expectNear(at(image, {bar.left() + 300, bar.center().y()}), Theme::raised(), 12);
}

TEST_F(Setup, EveryPageFitsAboveTheButtonRow) {
  make();
  grant(false, false);
  // The dictation and its text are set beforehand, so that step 3 is measured with its two-line
  // result and not with an empty line.
  model->showLast(Result{"hello", "hello", 1.2, 0.214});
  model->setSetupBox("hello");
  SetupView& v = view();
  const struct {
    long long step;
    const char* last;  // the lowest area of the page
  } pages[] = {{0, "caption"}, {1, "row Pasting"}, {2, "box"}, {3, "result"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.step);
    model->setSetupStep(p.step);
    // Cast to the base class shared by the pages, since one loop measures all four.
    auto* page = dynamic_cast<SetupPage*>(v.page());
    ASSERT_TRUE(page);
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, so 1 is
    // added to get the true edge.
    EXPECT_LE(page->geometry().bottom() + 1, v.mainButtonRect().top());
    const auto lowest = page->area(p.last);
    ASSERT_TRUE(lowest);
    EXPECT_GT(lowest->height(), 0);
    if (p.step == 3) {
      // The two lines of a finished dictation need about three lines of small text.
      EXPECT_GE(lowest->height(), 40);
    } else {
      EXPECT_LE(lowest->bottom(), page->height());
    }
    EXPECT_LE(lowest->right(), 360);
  }
}

TEST_F(Setup, TheWindowMovesByItsBackground) {
  SetupView& v = view();
  v.move(100, 120);
  v.show();
  QApplication::processEvents();
  // Read after showing, because a window manager may put the window elsewhere than asked; the drag
  // is then measured from where it really is.
  const QPoint start = v.pos();
  const QPoint local(12, 12);
  // The drag has to begin on bare background. A child widget at this point would take the press
  // itself, and the test would prove nothing about the window.
  ASSERT_EQ(v.childAt(local), nullptr);
  testing_support::dragWindow(v, local, QPoint(-25, 40));
  EXPECT_EQ(v.pos(), start + QPoint(-25, 40));
  // The main button still answers a click.
  const int step = model->setupStep();
  clickMain();
  // The handling of presses for moving the window must not swallow those on the painted buttons.
  EXPECT_EQ(model->setupStep(), step + 1);
}
