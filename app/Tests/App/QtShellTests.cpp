// The shell's real parts under Xvfb: windows, tray menu, icon, the ask
// command's launcher and the audio files of file runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>

#include "Murmelo/App+Adapters.h"
#include "Murmelo/App+Qt.h"
#include "Murmelo/Sound.h"
#include "Support/Environment.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

#include "../Keys/X11Helpers.h"
#include <X11/Xatom.h>

using namespace murmelo;
using testing_support::TempDir;

namespace {

// All tests of the process share this one application, made on the first call. It keeps a
// reference to argc and uses argv for as long as it lives, so both are static. It is never
// deleted, which keeps Qt's teardown out of the destruction of statics.
QApplication& application() {
  testing_support::requireDisplay();
  static int argc = 1;
  static char name[] = "QtShellTests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

void settle() {
  // Each round handles what is pending for at most 10 ms, and later rounds catch the events that
  // earlier ones caused. With nothing pending a round returns at once, so this is no fixed wait;
  // where a reply may take longer, the tests use waitUntil.
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(QtWindows, SizesTitlesAndTheSavedFrame) {
  application();
  TalkState talk;
  testing_support::MemoryDefaults defaults;
  QtWindows windows(talk, defaults);
  int done = 0;
  std::vector<std::pair<double, double>> moves;
  windows.make([&] { ++done; }, [&](double x, double y) { moves.emplace_back(x, y); });
  EXPECT_EQ(windows.settings()->size(), QSize(748, 560));
  EXPECT_EQ(windows.settings()->windowTitle(), "Voxaro");
  EXPECT_EQ(windows.setup()->size(), QSize(416, 536));
  EXPECT_EQ(windows.setup()->windowTitle(), "Set up Voxaro");
  EXPECT_FALSE(windows.setup()->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(windows.panel()->size(), QSize(260, 64));
  EXPECT_TRUE(windows.panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_FALSE(windows.settingsVisible() || windows.setupVisible() || windows.panelVisible());
  // Nothing has been stored yet, so there is no frame to apply; the same call succeeds further
  // down, once a move has been saved.
  EXPECT_FALSE(windows.applySavedFrame());

  // Every move is kept at once under the frame's key and reported.
  windows.showPanel();
  settle();
  windows.panel()->move(300, 200);
  settle();
  auto saved = defaults.string(kTalkFrameKey);
  ASSERT_TRUE(saved);
  // The first 15 characters are x, y, width and height with a space after each. What follows them
  // is not compared.
  EXPECT_EQ(saved->substr(0, 15), "300 200 260 64 ");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), (std::pair<double, double>(300, 200)));

  // A fresh set of windows starts where the panel was left.
  QtWindows again(talk, defaults);
  // The same defaults object is handed over, so the position can only come from what the first set
  // stored. Both callbacks are left empty.
  again.make({}, {});
  EXPECT_EQ(again.panel()->pos(), QPoint(300, 200));
  EXPECT_TRUE(again.applySavedFrame());
  EXPECT_FALSE(again.screens().empty());
  ASSERT_TRUE(again.mainScreen());
  windows.hidePanel();
  EXPECT_FALSE(windows.panelVisible());
}

namespace {

// The window's property as 32-bit items (atoms, cardinals), read on a connection of the test's own.
std::vector<unsigned long> property(Display* d, unsigned long window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Asks for at most 64 items of whatever type is there. For a property that does not exist the
  // call still succeeds, but with format 0, so the result stays empty.
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as longs, sign-extended.
    auto* items = reinterpret_cast<unsigned long*>(data);
    // The mask undoes that sign extension: 0xFFFFFFFF arrives in a 64-bit long with all 64 bits
    // set and would not equal the value a test compares it with.
    for (unsigned long i = 0; i < count; ++i) out.push_back(items[i] & 0xFFFFFFFFul);
  }
  // Xlib's buffer has to be freed also when the format was not the expected one and nothing was
  // copied.
  if (data) XFree(data);
  return out;
}

bool holds(const std::vector<unsigned long>& items, unsigned long item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

TEST(QtWindows, TheTalkPanelShowsOnEveryWorkspace) {
  application();
  TalkState talk;
  testing_support::MemoryDefaults defaults;
  QtWindows windows(talk, defaults);
  windows.make({}, {});
  keys_testing::User user;
  Display* d = user.display();
  const Atom sticky = XInternAtom(d, "_NET_WM_STATE_STICKY", False);
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  // The second round shows that the marks come back after the window was hidden and lost them,
  // which marking it once when it is made would not achieve.
  for (int round = 0; round < 2; ++round) {
    windows.showPanel();
    settle();
    user.sync();
    const unsigned long window = windows.panel()->winId();
    // 0xFFFFFFFF is the desktop number that stands for all workspaces.
    EXPECT_EQ(property(d, window, "_NET_WM_DESKTOP"), std::vector<unsigned long>{0xFFFFFFFFul}) << round;
    const auto states = property(d, window, "_NET_WM_STATE");
    EXPECT_TRUE(holds(states, sticky)) << round;
    EXPECT_TRUE(holds(states, above)) << "the panel still stays on top";
    // Showing the panel again must not add the state a second time.
    EXPECT_EQ(std::count(states.begin(), states.end(), sticky), 1) << round;
    // A window manager drops both when the window is hidden; the next show marks it again.
    windows.hidePanel();
    settle();
    // The test does the window manager's part itself, so the result does not depend on one
    // running.
    XDeleteProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False));
    XDeleteProperty(d, window, XInternAtom(d, "_NET_WM_DESKTOP", False));
    user.sync();
  }
}

TEST(QtWindows, TheEditMenuGivesTextFieldsTheirKeys) {
  application();
  TalkState talk;
  testing_support::MemoryDefaults defaults;
  QLineEdit* field = nullptr;
  QPlainTextEdit* box = nullptr;
  QtWindows::Content content;
  // The page is built by this function and hands its two fields out through the captured pointers,
  // which are null until then; the test uses them only after make().
  content.settings = [&](QWidget* window) {
    auto* page = new QWidget(window);
    auto* layout = new QVBoxLayout(page);
    field = new QLineEdit(page);
    box = new QPlainTextEdit(page);
    layout->addWidget(field);
    layout->addWidget(box);
    return page;
  };
  QtWindows windows(talk, defaults, content);
  windows.make({}, {});
  windows.makeEditKeys();

  QMenu* edit = windows.editMenu();
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->title(), "Edit");
  const std::vector<std::pair<QString, QString>> keys = {
      {"Undo", "Ctrl+Z"}, {"Redo", "Ctrl+Shift+Z"}, {"Cut", "Ctrl+X"},
      {"Copy", "Ctrl+C"}, {"Paste", "Ctrl+V"},      {"Select All", "Ctrl+A"},
  };
  const auto actions = edit->actions();
  // The loop below compares by index, so the number has to match first; the order of the menu is
  // thereby checked as well.
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(actions[i]->text(), keys[i].first);
    EXPECT_EQ(actions[i]->shortcut().toString(QKeySequence::PortableText), keys[i].second) << keys[i].first.toStdString();
  }

  // The menu's items act on the field that has the keyboard.
  windows.showSettings();
  box->setFocus();
  // Focus arrives through events after the window is shown and active, so it cannot be expected
  // right after setFocus().
  ASSERT_TRUE(keys_testing::waitUntil([&] { return box->hasFocus(); }));
  box->setPlainText("one two");
  auto item = [&](const char* title) {
    for (QAction* a : actions)
      if (a->text() == title) a->trigger();
  };
  // Selecting and cutting through the menu empties the box and fills the clipboard, which supplies
  // the text for the pastes that follow.
  item("Select All");
  item("Cut");
  EXPECT_EQ(box->toPlainText(), "");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "one two");
  item("Paste");
  item("Paste");
  // The cursor stands behind the first paste, so the second continues there without a space. Undo
  // then takes back the second paste alone, and redo returns it.
  EXPECT_EQ(box->toPlainText(), "one twoone two");
  item("Undo");
  EXPECT_EQ(box->toPlainText(), "one two");
  item("Redo");
  EXPECT_EQ(box->toPlainText(), "one twoone two");

  // The keys themselves, typed on the X server, reach the search-style field.
  field->setFocus();
  // Keys sent through the X server go to the window that has the input focus there, so Qt's focus
  // on the field is not enough: the window has to be active too.
  ASSERT_TRUE(keys_testing::waitUntil([&] { return field->hasFocus() && windows.settings()->isActiveWindow(); }));
  field->setText("hello world");
  keys_testing::User user;
  // Holds the given keys down in order, taps the last one and only then lets the others go, so
  // that Ctrl+Shift+Z arrives as one chord.
  auto chord = [&](std::initializer_list<const char*> held, const char* key) {
    for (const char* k : held) user.press(k);
    user.tap(key);
    for (const char* k : held) user.release(k);
    user.sync();
  };
  chord({"Control_L"}, "a");
  chord({"Control_L"}, "x");
  // The keys travel to the server and come back as events, so each effect is waited for and not
  // read at once.
  EXPECT_TRUE(keys_testing::waitUntil([&] { return field->text().isEmpty(); })) << field->text().toStdString();
  EXPECT_TRUE(keys_testing::waitUntil([&] { return QGuiApplication::clipboard()->text() == "hello world"; }));
  chord({"Control_L"}, "v");
  EXPECT_TRUE(keys_testing::waitUntil([&] { return field->text() == "hello world"; })) << field->text().toStdString();
  // The paste is the latest change, so undoing it leaves the field empty; the chord with Shift
  // then brings the text back.
  chord({"Control_L"}, "z");
  EXPECT_TRUE(keys_testing::waitUntil([&] { return field->text().isEmpty(); })) << field->text().toStdString();
  chord({"Control_L", "Shift_L"}, "z");
  EXPECT_TRUE(keys_testing::waitUntil([&] { return field->text() == "hello world"; })) << field->text().toStdString();
  chord({"Control_L"}, "a");
  // The clipboard still holds the same words from the cut above, so without clearing it the check
  // would pass even if the copy did nothing.
  QGuiApplication::clipboard()->clear();
  chord({"Control_L"}, "c");
  EXPECT_TRUE(keys_testing::waitUntil([&] { return QGuiApplication::clipboard()->text() == "hello world"; }));
  windows.settings()->hide();
}

TEST(QtTray, MenuFollowsTheEntries) {
  application();
  QtTray tray;
  appmenu::Facts facts;
  facts.mics = {{"usb", "USB Mic"}};
  facts.defaultMicName = "Built-in";
  facts.offered = {{"cohere-transcribe-q4", "Cohere Transcribe", true}};
  facts.current = "cohere-transcribe-q4";
  facts.version = "1.0";
  std::vector<appmenu::Entry> chosen;
  // Both functions capture by reference: changing the facts later changes what the next build of
  // the menu shows, and each chosen entry is collected for the checks below.
  tray.make([&] { return appmenu::build(facts); }, [&](const appmenu::Entry& e) { chosen.push_back(e); });
  auto actions = tray.menu()->actions();
  // The count includes separators, and the indices used below depend on this order.
  ASSERT_EQ(actions.size(), 10);
  EXPECT_EQ(actions[0]->text(), "Start talking");
  EXPECT_EQ(actions[0]->shortcut().toString(QKeySequence::PortableText), "Ctrl+Alt+Space");
  EXPECT_EQ(actions[2]->shortcut().toString(QKeySequence::PortableText), "Ctrl+,");
  EXPECT_TRUE(actions[3]->isSeparator());
  ASSERT_NE(actions[4]->menu(), nullptr);
  EXPECT_EQ(actions[4]->text(), "Built-in");
  // No microphone was chosen in the facts, so the default one, the first in the submenu, carries
  // the mark; the USB one follows at index 1.
  EXPECT_TRUE(actions[4]->menu()->actions()[0]->isChecked());
  EXPECT_FALSE(actions[7]->isEnabled());  // the version
  actions[0]->trigger();
  actions[4]->menu()->actions()[1]->trigger();
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].action, appmenu::Entry::toggle);
  EXPECT_EQ(chosen[1].object, "usb");

  // Rebuilt from the model when asked.
  facts.phase = appmenu::Phase::recording;
  tray.refresh();
  // The menu is asked for its items again, because the list taken above comes from the build
  // before the refresh.
  EXPECT_EQ(tray.menu()->actions()[0]->text(), "Stop talking");
  tray.setTint(appmenu::Tint::red);
  EXPECT_EQ(tray.shownTint(), appmenu::Tint::red);
}

TEST(QtTray, OpeningsLeaveNoSubmenusBehind) {
  application();
  QtTray tray;
  appmenu::Facts facts;
  facts.mics = {{"usb", "USB Mic"}};
  facts.offered = {{"cohere-transcribe-q4", "Cohere Transcribe", true}};
  tray.make([&] { return appmenu::build(facts); }, [](const appmenu::Entry&) {});
  const auto submenus = tray.menu()->findChildren<QMenu*>().size();
  EXPECT_EQ(submenus, 2);
  // Each signal stands for one opening of the menu, without a window having to appear.
  for (int i = 0; i < 50; ++i) emit tray.menu()->aboutToShow();
  // If a rebuild left its old submenus as children of the menu, their number would grow by two
  // with each opening, to 2 + 50 * 2 = 102.
  EXPECT_EQ(tray.menu()->findChildren<QMenu*>().size(), submenus);
  ASSERT_NE(tray.menu()->actions()[4]->menu(), nullptr);
  EXPECT_EQ(tray.menu()->actions()[4]->menu()->actions().size(), 2);
}

TEST(QtTray, DisabledItemsAreDimmerThanWorkingOnes) {
  application();
  TalkState talk;
  testing_support::MemoryDefaults defaults;
  QtWindows windows(talk, defaults);
  windows.darkAppearance();
  QMenu menu;
  QAction* working = menu.addAction(QStringLiteral("Set up again\u2026"));
  QAction* version = menu.addAction(QStringLiteral("Version 1.0"));
  version->setEnabled(false);
  menu.adjustSize();
  // The grab draws the menu into an image without showing it; the size has to be adjusted first so
  // that the items have their rectangles.
  const QImage shot = menu.grab().toImage();
  // The brightest text pixel inside each item's own rectangle.
  const auto brightest = [&](QAction* a) {
    int most = 0;
    // The rectangle is cut to the image, because reading a pixel outside it is invalid.
    const QRect r = menu.actionGeometry(a).intersected(shot.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) most = std::max(most, QColor(shot.pixel(x, y)).lightness());
    return most;
  };
  // Lightness runs from 0 to 255. The margin of 40 asks for a difference that can be seen, not
  // just any difference.
  EXPECT_LT(brightest(version) + 40, brightest(working));
  const QPalette p = QApplication::palette();
  for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    EXPECT_LT(p.color(QPalette::Disabled, role).lightness(), p.color(QPalette::Active, role).lightness()) << role;
}

TEST(QtTray, ATintLeavesTheClosedMenuAlone) {
  application();
  QtTray tray;
  appmenu::Facts facts;
  facts.defaultMicName = "Built-in";
  int built = 0;
  tray.make(
      [&] {
        ++built;
        return appmenu::build(facts);
      },
      [](const appmenu::Entry&) {});
  // However often make() builds the menu, only what comes after this point is counted.
  const int made = built;
  for (auto t : {appmenu::Tint::red, appmenu::Tint::blue, appmenu::Tint::none}) tray.setTint(t);
  EXPECT_EQ(built, made);
  // The opening does the rebuild, exactly once, so whatever changed while the menu was closed
  // still shows.
  emit tray.menu()->aboutToShow();
  EXPECT_EQ(built, made + 1);
}

TEST(QtTray, ALeftClickOpensTheMenuToo) {
  application();
  QtTray tray;
  appmenu::Facts facts;
  facts.defaultMicName = "Built-in";
  int built = 0;
  tray.make(
      [&] {
        ++built;
        return appmenu::build(facts);
      },
      [](const appmenu::Entry&) {});
  ASSERT_NE(tray.icon(), nullptr);
  // Changed after make() and without a refresh, so the new title can appear only if the click
  // itself rebuilds the items.
  facts.phase = appmenu::Phase::recording;
  const int before = built;
  // Status-notifier trays send "activate" for a left click and show no menu of their own.
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  settle();
  EXPECT_TRUE(tray.menu()->isVisible());
  EXPECT_GT(built, before) << "the items are made afresh as the menu opens";
  EXPECT_EQ(tray.menu()->actions()[0]->text(), "Stop talking");
  // A second click closes it again, as a click on an open menu's item would.
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  settle();
  EXPECT_FALSE(tray.menu()->isVisible());
  // A right click is the tray's own context menu; nothing more is done for it.
  emit tray.icon()->activated(QSystemTrayIcon::Context);
  settle();
  EXPECT_FALSE(tray.menu()->isVisible());
}

TEST(QtTray, TheMicrophoneItemCarriesItsImage) {
  application();
  QtTray tray;
  appmenu::Facts facts;
  facts.defaultMicName = "Built-in";
  tray.make([&] { return appmenu::build(facts); }, [](const appmenu::Entry&) {});
  const auto actions = tray.menu()->actions();
  // The two items compared sit at 4 and 5, so at least six must be there before they are read.
  ASSERT_GE(actions.size(), 6);
  QAction* mic = actions[4];
  QAction* model = actions[5];
  ASSERT_NE(mic->menu(), nullptr);
  ASSERT_FALSE(mic->icon().isNull());
  ASSERT_FALSE(model->icon().isNull());
  // Both icons are drawn at the same size, since images of different sizes are never equal and the
  // comparison below would prove nothing.
  const QImage micImage = mic->icon().pixmap(32, 32).toImage();
  const QImage waveImage = model->icon().pixmap(32, 32).toImage();
  EXPECT_NE(micImage, waveImage) << "the microphone has a symbol of its own";

  // The samples run down the middle column, x = 22: solid at 12, clear at 28 and solid again at
  // 39. A filled blob or an empty image would fail one of them.
  const QImage glyph = micIcon(44);
  EXPECT_EQ(glyph.size(), QSize(44, 44));
  EXPECT_GT(qAlpha(glyph.pixel(22, 12)), 200) << "the capsule";
  EXPECT_GT(qAlpha(glyph.pixel(22, 39)), 200) << "the stand";
  EXPECT_EQ(qAlpha(glyph.pixel(2, 2)), 0);
  EXPECT_EQ(qAlpha(glyph.pixel(22, 28)), 0) << "between the capsule and its cradle";
}

TEST(QtTray, IconTints) {
  keys_testing::ensureApplication();  // pixmaps need the application
  const struct {
    appmenu::Tint tint;
    QRgb rgb;
  } cases[] = {
      {appmenu::Tint::none, qRgb(0x8E, 0x8E, 0x93)}, {appmenu::Tint::red, 0xFFFF453A},
      {appmenu::Tint::blue, 0xFF0A84FF},              {appmenu::Tint::green, 0xFF32D74B},
      {appmenu::Tint::orange, 0xFFFF9F0A},            {appmenu::Tint::yellow, 0xFFFFD60A},
  };
  for (const auto& c : cases) {
    // Where colours are compared below, the alpha bits are set on both sides, so only red, green
    // and blue count and a slightly transparent bar still matches.
    QImage icon = waveformIcon(c.tint, 44);
    EXPECT_EQ(icon.size(), QSize(44, 44));
    // The middle bar's centre carries the colour; a corner stays clear.
    EXPECT_EQ(icon.pixel(22, 22) | 0xFF000000, c.rgb | 0xFF000000) << static_cast<int>(c.tint);
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
    // Idle, the tray gets the symbolic icon by name, which it recolours to
    // its panel; the other states carry their colour in the pixels only.
    const QIcon tray = trayIcon(c.tint);
    EXPECT_EQ(tray.name().toStdString(), c.tint == appmenu::Tint::none ? "voxaro-symbolic" : "");
    // An icon made from a theme name alone can be empty where no theme has it, so sizes and pixels
    // are checked for the idle icon too.
    EXPECT_FALSE(tray.availableSizes().isEmpty());
    EXPECT_EQ(tray.pixmap(44, 44).toImage().pixel(22, 22) | 0xFF000000, c.rgb | 0xFF000000);
  }
  // The named icon ships with the program for the trays to find.
  const std::string symbolic = testing_support::voxaroProgram();
  // The program lies in the bundle's bin folder, so two steps up from it is the bundle itself.
  const auto bundle = std::filesystem::path(symbolic).parent_path().parent_path();
  EXPECT_TRUE(std::filesystem::exists(bundle / "share/icons/hicolor/scalable/apps/voxaro-symbolic.svg"));
}

TEST(AskCommand, RunsTheProgramWithoutAShell) {
  TempDir dir;
  const auto script = dir / "ask";
  // The status 3 is neither plain success nor the usual failure, so seeing it shows that the
  // script's own exit code arrives.
  testing_support::writeText(script, "#!/bin/sh\nexit 3\n");
  // Without the execute bit the system refuses to start the script.
  chmod(script.c_str(), 0700);
  PosixLauncher launcher;
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;
  // An empty result means that the program was started; its exit status comes later through the
  // callback, possibly on another thread, hence the lock and the condition.
  EXPECT_EQ(launcher.run(script.string(), [&](int s) {
    std::lock_guard lock(m);
    status = s;
    cv.notify_all();
  }), std::nullopt);
  // The callback may have run before this line. That loses nothing, because wait_for checks the
  // condition first and returns at once when the status is already there.
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return status.has_value(); }));
  EXPECT_EQ(*status, 3);

  testing_support::writeText(dir / "plain", "not a program");
  // A file that cannot be started is reported at once as a text from run() itself, so no callback
  // is needed here.
  auto error = launcher.run((dir / "plain").string(), {});
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(launcher.run((dir / "missing").string(), {}));
}

// Waits for the answer of one decoding, which comes on the files' own queue.
shell::AudioFiles::Decoded decodeNow(SpeechAudioFiles& files, const std::string& path) {
  // The callback refers to this local promise, which is sound because get() blocks until the
  // answer has been set. The value is moved through, so the samples are not copied.
  std::promise<shell::AudioFiles::Decoded> answer;
  auto got = answer.get_future();
  files.decode(path, [&](shell::AudioFiles::Decoded d) { answer.set_value(std::move(d)); });
  return got.get();
}

TEST(FileRuns, AudioFilesGiveSamplesOrTheirError) {
  TempDir dir;
  // The file carries the marks of a WAV file but no valid content after them, so it looks right at
  // the first glance and must fail in the decoding.
  testing_support::writeText(dir / "bad.wav", "RIFF....WAVEnot really");
  SpeechAudioFiles files;
  auto bad = decodeNow(files, (dir / "bad.wav").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_FALSE(std::get<std::string>(bad).empty());
  int status = -1;
  // Makes a real speech file, which needs espeak-ng on the machine; the assertion on its status
  // keeps a missing tool from looking like a decoding error.
  testing_support::run("espeak-ng -w '" + (dir / "word.wav").string() + "' 'hello'", &status);
  ASSERT_EQ(status, 0);
  auto good = decodeNow(files, (dir / "word.wav").string());
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(good));
  // Only a lower bound, as the exact length depends on the voice that made the file.
  EXPECT_GT(std::get<std::vector<float>>(good).size(), 1600u);
}

TEST(FileRuns, AFileIsDecodedOnTheFilesOwnQueueNeverTheCallersThread) {
  TempDir dir;
  // The chime comes from the program's own code, so this test needs no outside tool.
  testing_support::writeText(dir / "chime.wav", murmelo::Chime(murmelo::Chime::start).wav(16000));
  SpeechAudioFiles files;
  std::promise<std::pair<std::thread::id, shell::AudioFiles::Decoded>> answer;
  auto got = answer.get_future();
  // The thread's id is taken inside the callback, where the answer is delivered, and travels back
  // together with the samples.
  files.decode((dir / "chime.wav").string(), [&](shell::AudioFiles::Decoded d) {
    answer.set_value({std::this_thread::get_id(), std::move(d)});
  });
  auto [where, decoded] = got.get();
  EXPECT_NE(where, std::this_thread::get_id());
  // The message reads the error text out of the variant, which is sound because it is evaluated
  // only when the check fails and the other alternative is held.
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(decoded)) << std::get<std::string>(decoded);
  EXPECT_GT(std::get<std::vector<float>>(decoded).size(), 1000u);
}

TEST(Labels, TheShortcutAndTheVersion) {
  // A TapKey without values already stands for a usable shortcut, with two modifier signs before
  // the key's name. In the second case 0x300 has two bits set and gives two signs, in a fixed
  // order before the K.
  EXPECT_EQ(adapters::tapKeyLabel(TapKey{}), "\u2303\u2325Space");
  EXPECT_EQ(adapters::tapKeyLabel(TapKey{40, 0x300, "K"}), "\u21E7\u2318K");
}
