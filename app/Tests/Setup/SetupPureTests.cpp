/*
 * Checks the setup's decisions without opening a window: functions are given a step number,
 * permissions, texts or a ResultInputs and answer with a page, label, readiness, fraction or
 * sentence. Much of it is tables of cases walked by a loop, so a new rule usually means a new row.
 * Some of the wording also depends on state shared by the process (the active session, the paste
 * consent, the numeric locale). The tests that change it set it back at their end, because a later
 * test in the same process would read what they left.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "Murmelo/Setup.h"
#include "Murmelo/Texts.h"
#include "Platform/Session.h"

using namespace murmelo;
using namespace murmelo::setup;

// The fraction is a quarter per step, and the last step counts as full once it is ready: step 3
// gives 0.75 while the box holds nothing and 1.0 as soon as it holds a single space.
TEST(SetupSteps, PageLabelReadinessAndBarFollowTheStep) {
  // Perms is filled with the microphone first, then pasting. The rows show what each step asks
  // for: step 1 needs both, step 2 the microphone alone, and step 3 looks at the text and not at
  // the permissions.
  const Perms none{false, false}, micOnly{true, false}, axOnly{false, true}, both{true, true};
  struct Case {
    long long step;
    Perms perms;
    std::string box;
    PageKind page;
    const char* label;
    bool ready;
    bool bar;
    double fraction;
  } cases[] = {
      {0, none, "", PageKind::welcome, "Start setup", true, false, 0},
      {1, none, "", PageKind::permissions, "Continue", false, true, 0.25},
      {1, micOnly, "", PageKind::permissions, "Continue", false, true, 0.25},
      {1, axOnly, "", PageKind::permissions, "Continue", false, true, 0.25},
      {1, both, "", PageKind::permissions, "Continue", true, true, 0.25},
      {2, none, "", PageKind::micTest, "Continue", false, true, 0.5},
      {2, axOnly, "", PageKind::micTest, "Continue", false, true, 0.5},
      {2, micOnly, "", PageKind::micTest, "Continue", true, true, 0.5},
      {3, both, "", PageKind::tryIt, "Finish setup", false, true, 0.75},
      {3, none, " ", PageKind::tryIt, "Finish setup", true, true, 1.0},
      {3, both, "hello", PageKind::tryIt, "Finish setup", true, true, 1.0},
      // Steps the view never moves to on its own.
      {4, none, "", PageKind::tryIt, "Finish setup", true, true, 1.0},
      {7, none, "", PageKind::tryIt, "Finish setup", true, true, 1.0},
      {-1, none, "", PageKind::tryIt, "Continue", true, false, 0},
  };
  // The trace names the step, but several rows share one, so a failure at step 1 or 2 has to be
  // told apart by the values printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Readiness is worked out once and handed on to progressFraction, so the bar is checked with
    // the answer the view would get and not with the table's own value.
    const bool r = ready(c.step, c.perms, c.box);
    EXPECT_EQ(pageFor(c.step), c.page);
    // The label is a plain character pointer: EXPECT_STREQ compares the text, where EXPECT_EQ
    // would compare two addresses.
    EXPECT_STREQ(mainLabel(c.step), c.label);
    EXPECT_EQ(r, c.ready);
    EXPECT_EQ(showsProgress(c.step), c.bar);
    EXPECT_DOUBLE_EQ(progressFraction(c.step, r), c.fraction);
  }
}

TEST(SetupTexts, AccessibilityDetailAndInputLabels) {
  EXPECT_STREQ(welcomeBody(),
               "Hold a key, speak, and your words land at your cursor. 100% local on this computer's processor.");
  EXPECT_EQ(accessibilityDetail(true), "To paste your words, and know when you hold the key.");
  EXPECT_EQ(accessibilityDetail(false), "To paste your words and read hold keys.");
  // Where the desktop asks whether the program may type (GNOME's "Remote
  // desktop" question comes when Allow is clicked): what to allow, before
  // it comes; and once refused, that it was.
  platform::setActiveSession({platform::KeysPath::none, platform::PastePath::remoteDesktopPortal});
  EXPECT_EQ(accessibilityDetail(false),
            "To paste your words, the desktop asks whether Voxaro may use the keyboard: allow it (on GNOME, tick "
            "\"Allow remote interaction\", then Share).");
  // The session stays as it was, and the recorded refusal alone changes the sentence from
  // announcing the question to saying how to get it again.
  platform::setTypingRefused("the desktop refused to let the program type (RemoteDesktop portal), so no paste key was sent");
  EXPECT_EQ(accessibilityDetail(false),
            "The desktop did not let Voxaro type, so your words wait on the clipboard. Click Allow and, when the "
            "desktop asks, allow the keyboard (on GNOME, tick \"Allow remote interaction\", then Share).");
  // A default session brings back the first sentence even after a refusal. Without this step,
  // later tests that expect the plain wording would depend on the order in which the tests run.
  platform::setActiveSession({});
  EXPECT_EQ(accessibilityDetail(false), "To paste your words and read hold keys.");

  const std::vector<Mic> devices{{"usb", "USB Mic"}, {"head", "Headset"}};
  // A missing choice and a UID that is not in the list both read as the system default, while
  // "head" is found and gives its own name. The default's name is put in as it comes, so "none"
  // reads "System default (none)".
  struct Case {
    std::vector<Mic> devices;
    std::optional<std::string> uid;
    std::string defaultName;
    std::string label;
  } cases[] = {
      {devices, std::nullopt, "Built-in", "System default (Built-in)"},
      {devices, std::string(""), "Built-in", "System default (Built-in)"},
      {devices, std::string("head"), "Built-in", "Headset"},
      {devices, std::string("unplugged"), "Built-in", "System default (Built-in)"},
      {{}, std::string("usb"), "none", "System default (none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(inputLabel(c.devices, c.uid, c.defaultName), c.label) << c.label;
}

TEST(SetupTexts, ResultLineTakesTheFirstCaseThatApplies) {
  // The last number is the wait that gets shown, 0.214 as 0.21s and 2.5 as 2.50s. The 1.0 before
  // it does not appear in the line.
  const Result quick{"hi", "hi", 1.0, 0.214};
  const Result slow{"hi", "hi", 1.0, 2.5};
  // Builds fresh inputs for each call with pasting allowed and a size set, then lets the case
  // change what it is about, so no case can leak into the next.
  const auto with = [](auto change) {
    ResultInputs in;
    in.size = "1.5 GB";
    in.ax = true;
    change(in);
    return resultLine(in);
  };
  const std::string lives = "Voxaro lives in your system tray: hold Right Super or tap Ctrl+Alt+Space in any app.";

  EXPECT_EQ(with([&](ResultInputs& in) { in.last = quick, in.box = "hi"; }),
            (ResultLine{ResultLine::written, "Written in 0.21s, on this computer", lives}));
  EXPECT_EQ(with([&](ResultInputs& in) { in.last = slow, in.box = "hi"; }).text, "Written in 2.50s, on this computer");
  // The hint is put together from the chosen keys: HoldChoice::fn reads as Right Ctrl, and this
  // TapKey as Ctrl+Super+K.
  EXPECT_EQ(with([&](ResultInputs& in) {
              in.last = quick, in.box = "hi", in.hold = HoldChoice::fn, in.tap = TapKey{40, 0x1100, "K"};
            }).second,
            "Voxaro lives in your system tray: hold Right Ctrl or tap Ctrl+Super+K in any app.");
  // A download wins over a failure and the clipboard note, but not over a finished dictation.
  EXPECT_EQ(with([&](ResultInputs& in) {
              in.last = quick, in.box = "hi", in.download = 0.5, in.ax = false;
            }).kind,
            ResultLine::written);
  // The dictation does not count here because the box holds no text, so the download wins over the
  // failure. The percentage is cut and not rounded: 0.999 shows 99%, so 100% does not appear
  // before the end.
  EXPECT_EQ(with([&](ResultInputs& in) { in.last = quick, in.download = 0.999, in.downloadFailed = "x"; }),
            (ResultLine{ResultLine::downloading,
                        "Downloading voice model \u2014 99% of 1.5 GB. Ready as soon as it finishes.", {}}));
  // Zero progress is still a running download. What means "no download" is an unset value, so a
  // test for a non-zero number would lose this line.
  EXPECT_EQ(with([&](ResultInputs& in) { in.download = 0.0; }).text,
            "Downloading voice model \u2014 0% of 1.5 GB. Ready as soon as it finishes.");
  const std::string byHand =
      "Or make it on a computer that is online with voxaro --download cohere-transcribe-q4, and put its folder at\n"
      "/m/cohere-transcribe-q4";
  // Pasting is switched off as well, so the clipboard note would also apply. Getting the failure
  // shows that it comes first.
  const auto failed = [&](ResultInputs& in) {
    in.ax = false, in.modelFolder = "/m/cohere-transcribe-q4", in.modelId = "cohere-transcribe-q4";
  };
  EXPECT_EQ(with([&](ResultInputs& in) { failed(in), in.downloadFailed = "disk full"; }),
            (ResultLine{ResultLine::failed, "The voice model didn't download (disk full).", byHand, true}));
  // An error of the network is said in plain words, whatever curl called it.
  for (const char* error : {"Couldn't download .gitattributes: Could not resolve host: huggingface.co",
                            "Couldn't download config.json: Couldn't connect to server",
                            "Couldn't download config.json: Failed to connect to 127.0.0.1 port 9: Connection refused"})
    EXPECT_EQ(with([&](ResultInputs& in) { failed(in), in.downloadFailed = error; }).text,
              "The voice model didn't download: no connection.")
        << error;
  // Without a model here the box says that a typed word finishes the setup.
  EXPECT_STREQ(boxPlaceholder(false), "No voice model yet: type any word here to finish the setup.");
  EXPECT_STREQ(boxPlaceholder(true), "Say \u201cThis is my first recording with Voxaro.\u201d");
  // Typed text without a dictation is never reported as written: it gives the clipboard note while
  // pasting is off, and no line at all once it is on.
  EXPECT_EQ(with([&](ResultInputs& in) { in.ax = false, in.box = "typed"; }),
            (ResultLine{ResultLine::clipboard,
                        "Without pasting, words wait on your clipboard: press Ctrl+V to paste.", {}}));
  EXPECT_EQ(with([&](ResultInputs& in) { in.box = "typed"; }).kind, ResultLine::none);
}

// Each desktop's own question, in the user's words: X11 asks nothing, GNOME
// and KDE on Wayland ask for remote control, and some desktops let no program
// paste at all. No wording names another platform's permission.
TEST(SetupTexts, ThePasteIsWordedAsTheDesktopAsksForIt) {
  using texts::PasteConsent;
  const struct {
    PasteConsent consent;
    const char* name;
    const char* heading;         // the microphone allowed
    const char* headingNoMic;
    const char* detail;          // not allowed yet
    const char* clipboard;
  } cases[] = {
      {PasteConsent::none, "Pasting", "Nothing to allow here", "Allow the microphone",
       "To paste your words and read hold keys.", "Without pasting, words wait on your clipboard: press Ctrl+V to paste."},
      {PasteConsent::remoteControl, "Remote control", "Allow remote control", "Allow two permissions",
       "To paste your words. Your desktop asks once whether Voxaro may send the paste keys.",
       "Without remote control, words wait on your clipboard: press Ctrl+V to paste."},
      {PasteConsent::unavailable, "Pasting", "Nothing to allow here", "Allow the microphone",
       "This desktop lets no program type into another.",
       "This desktop lets no program paste for another: your words wait on your clipboard, press Ctrl+V."},
  };
  for (const auto& c : cases) {
    // pasteConsent() hands out a reference to one shared value that the wording functions read, so
    // it has to be set before any check of the row.
    texts::pasteConsent() = c.consent;
    EXPECT_STREQ(texts::pasteName(), c.name);
    EXPECT_STREQ(texts::permissionsHeading(true), c.heading);
    EXPECT_STREQ(texts::permissionsHeading(false), c.headingNoMic);
    EXPECT_EQ(accessibilityDetail(false), c.detail);
    EXPECT_EQ(accessibilityDetail(true), "To paste your words, and know when you hold the key.");
    // Nothing is filled in, so there is no dictation, download or failure to take precedence and
    // the line falls through to the clipboard note.
    ResultInputs in;
    EXPECT_EQ(resultLine(in).text, c.clipboard);
    // The text of permissionsOff is compared with no fixed wording in this test; this search is
    // its one check.
    for (const std::string& text : {std::string(c.heading), accessibilityDetail(false), resultLine(in).text,
                                   texts::permissionsOff(false, false)})
      EXPECT_EQ(text.find("Accessibility"), std::string::npos) << text;
  }
  // Puts the shared value back, as other tests expect the plain sentence without setting a consent
  // themselves.
  texts::pasteConsent() = PasteConsent::none;
}

// The wait is rounded, unlike the download's percentage: 12.346 becomes 12.35. The C library takes
// its decimal sign from LC_NUMERIC, so a plain printf would write "0,21" under a German locale.
TEST(SetupTexts, WaitIsShownWithTwoDecimalsWhateverTheLocale) {
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // where one is installed, the comma must not show
  EXPECT_EQ(writtenText(0.214), "Written in 0.21s, on this computer");
  EXPECT_EQ(writtenText(0), "Written in 0.00s, on this computer");
  EXPECT_EQ(writtenText(12.346), "Written in 12.35s, on this computer");
  // setlocale changes the whole process, so the numeric locale goes back to "C" for the tests that
  // follow.
  std::setlocale(LC_NUMERIC, "C");
}
