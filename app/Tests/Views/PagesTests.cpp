/*
 * Drives the settings pages with synthetic Qt events and checks what reaches the model, the stored
 * defaults and the recorded downloads. The page tests share a fixture that builds a model on test
 * doubles; each page is constructed on that model, so a click or key press runs through the real
 * widget code before the test reads the result. Two plain tests cover the text helpers, and the
 * last one checks a bare switch through the accessibility interface. Some state, such as the paste
 * consent and the active session, belongs to the process and not to the fixture, so those tests
 * must restore it or check it first.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include "Murmelo/Texts.h"
#include "Murmelo/Views+Pages.h"
#include "Murmelo/Views.h"
#include "Platform/Session.h"
#include "Support/AppModel/Rig.h"
#include "Support/Environment.h"
#include "Support/QtApp.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using namespace murmelo::views;
using namespace testing_support;
using namespace testing_support::appmodel;

namespace {

class Pages : public ::testing::Test, protected Rig {
 protected:
  // The display check comes before the application object, and both come before make(), because
  // the tests go on to build widgets on the model it sets up.
  void SetUp() override {
    requireDisplay();
    qtApp();
    make(nullptr, false, {}, "http://127.0.0.1:9/none");
  }

  // The lambdas for the offer and the downloads hold the fixture and read its catalogue on every
  // call. A test can therefore change the catalogue after building a page and see the change, but
  // the facts must not outlive the fixture.
  ModelFacts facts() {
    ModelFacts f;
    f.offered = [this] { return catalogue.offer; };
    f.isDownloaded = [this](VoiceModel m) { return catalogue.here.count(m) > 0; };
    f.name = [](VoiceModel m) { return std::string(m == VoiceModel::whisperTurbo ? "Whisper Turbo" : "Cohere Transcribe"); };
    f.tag = [](VoiceModel m) { return std::string(m == VoiceModel::cohere4 ? "4-bit" : m == VoiceModel::cohere8 ? "8-bit" : "large v3"); };
    f.size = [](VoiceModel m) { return std::string(m == VoiceModel::cohere4 ? "1.5 GB" : m == VoiceModel::cohere8 ? "2.4 GB" : "1.6 GB"); };
    return f;
  }

  // Sends a press without a release, straight to the given widget and handled before the call
  // returns. Qt does no hit testing here, so the caller must pass the widget that handles the
  // press and a point in that widget's own coordinates.
  static void click(QWidget* w, QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  }

  // Does nothing unless the environment variable names a directory, so ordinary runs write no
  // images. The result of saving isn't checked and can't fail a test.
  static void shot(QWidget& w, const char* name) {
    if (const char* dir = std::getenv("VOXARO_SHOT_DIR")) w.grab().save(QString(dir) + "/" + name + ".png");
  }
};

}  // namespace

TEST(VocabularyEntry, ReplacementsParseFromEveryArrowForm) {
  // The cases fix where a separator begins: the lone hyphen in "e-mail" stays part of the word
  // while " > " splits, and the leading dash of "- teh - = the" is dropped. Two arrows, an empty
  // left side or no arrow give no replacement.
  struct Case {
    const char* typed;
    std::optional<Replacement> result;
  } cases[] = {
      {"teh \u2192 the", Replacement{"teh", "the"}},
      {"teh->the", Replacement{"teh", "the"}},
      {"teh => the", Replacement{"teh", "the"}},
      {"teh --> the", Replacement{"teh", "the"}},
      {"teh == the", Replacement{"teh", "the"}},
      {"- teh - = the", Replacement{"teh", "the"}},
      {"teh\u2192the", Replacement{"teh", "the"}},
      {"e-mail > email", Replacement{"e-mail", "email"}},
      {"hello", std::nullopt},
      {"a \u2192 b \u2192 c", std::nullopt},
      {"\u2192 the", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseReplacement(c.typed), c.result) << c.typed;
  // The no-break space and the em space count as blanks too, not just the ASCII space and tab.
  EXPECT_EQ(trimEntry(" \t\u00a0hello\u2003 "), "hello");
  EXPECT_EQ(trimEntry("\nhello\n"), "\nhello\n") << "line breaks are not trimmed";
}

TEST(KeysTexts, SubtitlesFollowTheModel) {
  EXPECT_EQ(holdSubtitle(true), "Talk while held, release to paste");
  // The missing permission as this desktop names it.
  for (const auto& [consent, subtitle] : {std::pair{texts::PasteConsent::none, "Needs Pasting"},
                                          std::pair{texts::PasteConsent::remoteControl, "Needs Remote control"},
                                          std::pair{texts::PasteConsent::unavailable, "Needs Pasting"}}) {
    // The accessor returns a reference to shared state, so this assignment outlasts the loop and
    // is put back to none below.
    texts::pasteConsent() = consent;
    EXPECT_EQ(holdSubtitle(false), subtitle);
  }
  texts::pasteConsent() = texts::PasteConsent::none;
  // An error text wins over the status: even with the login item enabled, the subtitle reports the
  // failure.
  EXPECT_EQ(loginSubtitle(std::string("no folder"), ports::LoginStatus::enabled), "Didn't change: no folder");
  EXPECT_EQ(loginSubtitle(std::nullopt, ports::LoginStatus::notRegistered), "Voxaro waits quietly in your system tray");
  // The ring never starts empty: zero progress is raised to 0.02, while 0.5 passes through
  // unchanged.
  EXPECT_DOUBLE_EQ(ringFraction(0), 0.02);
  EXPECT_DOUBLE_EQ(ringFraction(0.5), 0.5);
  EXPECT_EQ(downloadTip("Cohere Transcribe", "4-bit", "1.5 GB"), "Download Cohere Transcribe 4-bit, 1.5 GB");
}

TEST_F(Pages, VocabularyEntryAddsWordsAndReplacements) {
  VocabularyPage page(*model);
  page.resize(748, 460);
  page.show();
  QLineEdit* entry = page.entry();
  // Return alone submits a word; with Control held, the same text is parsed as a replacement.
  const auto submit = [&](const QString& text, bool control) {
    entry->setText(text);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, control ? Qt::ControlModifier : Qt::NoModifier);
    QApplication::sendEvent(entry, &key);
  };
  submit("  hello  ", false);
  EXPECT_EQ(model->vocabulary().words, std::vector<std::string>{"hello"});
  EXPECT_EQ(entry->text(), "");
  submit("hello", false);
  EXPECT_EQ(model->vocabulary().words.size(), 1u);
  EXPECT_EQ(entry->text(), "") << "a duplicate clears the field all the same";
  // Blank input adds nothing, and the field is left as typed, unlike after a duplicate.
  submit("   ", true);
  EXPECT_EQ(entry->text(), "   ");
  submit("hello", true);
  EXPECT_EQ(entry->text(), "hello") << "one part stays for mending";
  EXPECT_TRUE(model->vocabulary().replacements.empty());
  submit("teh -> the", true);
  EXPECT_EQ(model->vocabulary().replacements, (std::vector<Replacement>{{"teh", "the"}}));
  submit("teh => the", true);
  EXPECT_EQ(model->vocabulary().replacements.size(), 2u) << "no duplicate check";

  auto rows = page.rows();
  // Words come before replacements: one word and two equal replacements make three rows. This has
  // to be an assertion that stops the test, since the next lines index into the list.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].a, "teh");
  EXPECT_EQ(rows[1].b, "the");
  // Row numbers refer to the current list. Removing row 1 drops both equal replacements, which
  // leaves the word at row 0 for the next call.
  page.removeRow(1);
  EXPECT_TRUE(model->vocabulary().replacements.empty()) << "removal takes every equal entry";
  page.removeRow(0);
  EXPECT_TRUE(model->vocabulary().words.empty());
  EXPECT_TRUE(page.rows().empty());
  shot(page, "vocabulary");
}

TEST_F(Pages, ModelCardsPickTheirModel) {
  ModelsPage page(*model, facts());
  page.resize(748, 460);
  page.show();
  auto cards = page.cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].first, VoiceModel::cohere4);
  // A click in the gap under the second card picks it: it is not here, so it downloads.
  click(&page, QPointF(cards[1].second.center().x(), cards[1].second.bottom() - 2));
  ASSERT_FALSE(downloads.started.empty());
  EXPECT_EQ(downloads.started.back().model, VoiceModel::cohere8);
  // The page isn't rebuilt: asking for the cards again reads the offer through facts() and finds
  // the third model.
  catalogue.offer.push_back(VoiceModel::whisperTurbo);
  EXPECT_EQ(page.cards().size(), 3u);
  shot(page, "models");
}

TEST_F(Pages, KeysPageChoosesTheHoldKeyAndRecordsAShortcut) {
  KeysPage page(*model, {});
  page.resize(748, 460);
  page.show();
  auto chip = page.area("hold rightOption");
  ASSERT_TRUE(chip);
  HoldPicker* picker = page.holdPicker();
  // The chip's area is in page coordinates but the press goes to the picker, so the picker's
  // position is subtracted. A chip centred at x 300 in a picker placed at x 40 is pressed at 260.
  click(picker, chip->translated(-QPointF(picker->pos())).center());
  EXPECT_EQ(model->holdKey(), HoldChoice::rightOption);
  EXPECT_EQ(defaults.string("holdKey"), "rightOption");
  EXPECT_FALSE(page.area("reset")) << "no reset at the default shortcut";

  click(&page, page.area("shortcut")->center());
  EXPECT_TRUE(page.recording());
  click(&page, page.area("shortcut")->center());
  EXPECT_FALSE(page.recording()) << "a second click stops";
  // Starting and stopping without a key leaves the default shortcut in place.
  EXPECT_EQ(model->tapKey(), TapKey{});

  // Escape while recording keeps the shortcut.
  page.startRecording();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, 9 /* X keycode of Escape */, 0, 0);
  QApplication::sendEvent(&page, &esc);
  EXPECT_FALSE(page.recording());
  EXPECT_EQ(model->tapKey(), TapKey{});

  // Control-Alt-K becomes the shortcut.
  page.startRecording();
  QKeyEvent k(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, 45 /* X keycode of K */, 0,
              0x4 | 0x8 /* Control, Mod1 */);
  QApplication::sendEvent(&page, &k);
  EXPECT_FALSE(page.recording());
  // The stored modifiers are the model's own bits, not Qt's or X's: Control with Alt, 0x4 | 0x8 in
  // the X state, is kept as 0x1800.
  EXPECT_EQ(model->tapKey().modifiers, 0x1800u);
  EXPECT_EQ(model->tapKey().key, "K");
  // The reset area exists only while the shortcut differs from the default, so its presence is
  // asserted before it is dereferenced.
  ASSERT_TRUE(page.area("reset"));
  click(&page, page.area("reset")->center());
  EXPECT_EQ(model->tapKey(), TapKey{});
  page.hide();

  // Permissions: the missing one offers "Allow".
  model->showPerms(false, true);
  EXPECT_TRUE(page.area("allow mic"));
  EXPECT_FALSE(page.area("allow ax"));
  // Counts from here, so requests made earlier don't matter and only the one from this click is
  // measured.
  const size_t asks = permissions.micAsks.size();
  click(&page, page.area("allow mic")->center());
  EXPECT_EQ(permissions.micAsks.size(), asks + 1);
  page.show();
  shot(page, "keys");
}

TEST_F(Pages, KeysPageKeepsRoomForTheSessionLineOnlyWhenThereIsOne) {
  // The session is shared by the whole process. Once it is set, the page already has its extra
  // line and the layout without it can't be measured.
  if (!platform::activeSession().empty()) GTEST_SKIP() << "a session was chosen earlier in this process";
  KeysPage page(*model, {});
  page.resize(748, 460);
  const double header = furniture::sectionHeaderHeight();
  // Measured afresh on each call, so the same page can be compared before and after the session is
  // set.
  const auto gap = [&] { return page.area("card startup")->top() - page.area("card perms")->bottom(); };
  const int height = page.minimumHeight();
  EXPECT_DOUBLE_EQ(gap(), 18 + header) << "no empty line above STARTUP";
  platform::setActiveSession({platform::KeysPath::x11, platform::PastePath::x11});
  EXPECT_DOUBLE_EQ(gap(), 18 + 16 + header);
  // The session line takes 16, and the minimum height grows by the same amount, so the cards below
  // move down without being squeezed.
  EXPECT_EQ(page.minimumHeight(), height + 16);
}

TEST_F(Pages, ShortcutRecorderWaitsPastLoneModifiersForTheKey) {
  KeysPage page(*model, {});
  page.resize(748, 460);
  page.show();
  // X keycodes and the state each press carries, as a pc105 server sends
  // them: a modifier's own press comes before the modifier is in the state.
  struct Press {
    int qtKey;
    unsigned xKeycode, xState;
  };
  // Each state lists what was held before the press: Alt carries 0x4 because Control is already
  // down, and Shift carries 0x4 | 0x8 for both.
  const Press control{Qt::Key_Control, 37, 0}, alt{Qt::Key_Alt, 64, 0x4}, shift{Qt::Key_Shift, 50, 0x4 | 0x8},
      super{Qt::Key_Super_L, 133, 0}, rightAlt{Qt::Key_AltGr, 108, 0}, rightCtrl{Qt::Key_Control, 105, 0};
  const auto send = [&](const Press& p) {
    // Qt's own modifiers are left empty on purpose, so the recorded bits can only come from the
    // native state.
    QKeyEvent e(QEvent::KeyPress, p.qtKey, Qt::NoModifier, p.xKeycode, 0, p.xState);
    QApplication::sendEvent(&page, &e);
  };
  struct Case {
    const char* name;
    std::vector<Press> modifiers;
    Press key;
    unsigned bits;
    std::string shown;
  };
  // Adding Shift to Control and Alt turns state 0xC into 0xD and the stored bits from 0x1800 into
  // 0x1A00, so Shift accounts for 0x200.
  const std::vector<Case> cases = {
      {"control, alt, then K", {control, alt}, {Qt::Key_K, 45, 0x4 | 0x8}, 0x1800, "K"},
      {"control, alt, shift, then L", {control, alt, shift}, {Qt::Key_L, 46, 0x4 | 0x8 | 0x1}, 0x1A00, "L"},
      {"super, then space", {super}, {Qt::Key_Space, 65, 0x40}, 0x100, "Space"},
      {"the right-hand modifiers", {rightAlt, rightCtrl}, {Qt::Key_J, 44, 0x4 | 0x8}, 0x1800, "J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.startRecording();
    for (const auto& m : c.modifiers) {
      send(m);
      EXPECT_TRUE(page.recording()) << "a modifier alone is not a shortcut";
      EXPECT_EQ(model->tapKey(), TapKey{});
    }
    send(c.key);
    EXPECT_FALSE(page.recording());
    EXPECT_EQ(model->tapKey().modifiers, c.bits);
    EXPECT_EQ(model->tapKey().key, c.shown);
    // Back to the default, since the next case expects it to be untouched while only modifiers are
    // down.
    model->setTapKey(TapKey{});
  }
}

TEST_F(Pages, SoundSwitchesStoreTheirSettings) {
  SoundPage page(*model);
  page.resize(748, 460);
  page.show();
  page.soundsSwitch()->click();
  EXPECT_FALSE(model->sounds());
  EXPECT_EQ(defaults.boolean("sounds"), false);
  EXPECT_FALSE(page.soundsSwitch()->on()) << "the switch follows the model";
  page.musicSwitch()->click();
  EXPECT_EQ(defaults.boolean("pausesMusic"), false);
  // Set on the model and not by a click, to show that the switch also follows changes made
  // elsewhere.
  model->setPausesMusic(true);
  EXPECT_TRUE(page.musicSwitch()->on());
  shot(page, "sound");
}

TEST_F(Pages, TheSwitchIsOneButtonThatReadsOnOrOff) {
  // Declared before the switch because its callback keeps a reference to it.
  std::vector<bool> set;
  Switch sw(true, [&](bool on) { set.push_back(on); });
  sw.setAccessibleName("Sound effects");
  sw.show();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&sw);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name).toStdString(), "Sound effects");
  EXPECT_EQ(a->text(QAccessible::Value).toStdString(), "on");
  EXPECT_TRUE(a->state().checkable);
  EXPECT_TRUE(a->state().checked);
  EXPECT_EQ(a->childCount(), 0) << "its parts are not exposed";
  // Pressed through the accessibility interface, it asks for the opposite once.
  QAccessibleActionInterface* actions = a->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  // Comparing the whole list checks both the value and the count: one press on a switch that is on
  // reports false exactly once.
  EXPECT_EQ(set, std::vector<bool>{false});
  // Applies the new value as an owner would after the callback; the accessible value and checked
  // state must then agree with it.
  sw.setOn(false);
  EXPECT_EQ(a->text(QAccessible::Value).toStdString(), "off");
  EXPECT_FALSE(a->state().checked);
}
