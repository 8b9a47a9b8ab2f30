/*
 * Checks the status menu as plain data: a Facts value goes into build, and the returned entries
 * are compared for titles, order, actions, shortcuts, submenus and enabled state. The menu tests
 * start from the facts in base() and change only what they are about, so a different result comes
 * from that change. Several tests find entries by position, 4 for the microphone and 5 for the
 * model, so adding or moving a menu item shifts what they look at. The icon's colour comes from
 * separate functions, checked on their own at the end.
 */
#include <gtest/gtest.h>

#include "Murmelo/App+Menu.h"

using namespace murmelo;
using namespace murmelo::appmenu;

namespace {

// Two of the offered models share one title, so tests have to tell them apart by id. The third is
// marked as not on this machine, and micUID stays unset, which makes the menu show the default
// microphone's name.
Facts base() {
  Facts f;
  f.mics = {{"alsa_input.usb", "USB Mic"}, {"alsa_input.pci", "Built-in"}};
  f.defaultMicName = "Built-in";
  f.offered = {{"cohere-transcribe-q4", "Cohere Transcribe", true},
               {"cohere-transcribe-q8", "Cohere Transcribe", true},
               {"whisper-large-v3-turbo", "Whisper Turbo", false}};
  f.current = "cohere-transcribe-q8";
  f.status = "Cohere Transcribe";
  f.version = "1.0.0";
  return f;
}

// A separator becomes "---", so its place in the order is compared along with the titles.
std::vector<std::string> titles(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind == Entry::separator ? "---" : e.title);
  return out;
}

}  // namespace

// The update item appears only when updatesAvailable is set, and then directly before the version.
// An empty version does not remove its item: the title is still "Version " with the trailing
// space.
TEST(StatusMenu, ItemsInOrder) {
  auto f = base();
  const struct {
    const char* name;
    std::function<void(Facts&)> change;
    std::vector<std::string> titles;
  } cases[] = {
      {"idle", [](Facts&) {},
       {"Start talking", "History…", "Settings…", "---", "Built-in", "Cohere Transcribe", "---", "Version 1.0.0",
        "Set up again…", "Quit Voxaro"}},
      {"recording with updates", [](Facts& f) { f.phase = Phase::recording; f.updatesAvailable = true; },
       {"Stop talking", "History…", "Settings…", "---", "Built-in", "Cohere Transcribe", "---", "Check for Updates…",
        "Version 1.0.0", "Set up again…", "Quit Voxaro"}},
      {"model not here", [](Facts& f) { f.current = "whisper-large-v3-turbo"; f.status = "Downloading 40%"; f.version = ""; },
       {"Start talking", "History…", "Settings…", "---", "Built-in", "Downloading 40%", "---", "Version ",
        "Set up again…", "Quit Voxaro"}},
      {"chosen mic", [](Facts& f) { f.micUID = "alsa_input.usb"; },
       {"Start talking", "History…", "Settings…", "---", "USB Mic", "Cohere Transcribe", "---", "Version 1.0.0",
        "Set up again…", "Quit Voxaro"}},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the phase or microphone set by one does not reach the
    // next.
    Facts facts = f;
    c.change(facts);
    EXPECT_EQ(titles(build(facts)), c.titles) << c.name;
  }
}

// The key's name is lowercased for the menu, so "K" becomes "k" and "Return" becomes "return",
// while a default TapKey gives a single space. Modifiers are filtered: 0x0100 | 0x0200 arrives
// whole as 0x300, but 0x1000 | 0x0080 arrives as 0x1000.
TEST(StatusMenu, StartItemCarriesTheShortcut) {
  const struct {
    TapKey key;
    std::string equivalent;
    unsigned modifiers;
  } cases[] = {
      {TapKey{}, " ", 0x1800},
      {TapKey{40, 0x0100 | 0x0200, "K"}, "k", 0x300},
      {TapKey{18, 0, "1"}, "1", 0},
      {TapKey{36, 0x1000 | 0x0080, "Return"}, "return", 0x1000},
  };
  for (const auto& c : cases) {
    Facts f = base();
    f.tapKey = c.key;
    auto entries = build(f);
    EXPECT_EQ(entries[0].action, Entry::toggle);
    EXPECT_EQ(entries[0].key, c.equivalent) << c.key.key;
    EXPECT_EQ(entries[0].modifiers, c.modifiers) << c.key.key;
  }
}

TEST(StatusMenu, ActionsObjectsAndKeys) {
  Facts f = base();
  // The settings item carries this page as its object, so it opens there, while the history item
  // names "History" whatever the page is.
  f.page = "Vocabulary";
  auto e = build(f);
  EXPECT_EQ(e[1].action, Entry::open);
  EXPECT_EQ(e[1].object, "History");
  EXPECT_EQ(e[2].object, "Vocabulary");
  EXPECT_EQ(e[2].key, ",");
  EXPECT_EQ(e.back().action, Entry::quit);
  EXPECT_EQ(e.back().key, "q");
  // Counting from the end keeps this on the right item even with the update item present, since
  // that one is inserted before the version.
  EXPECT_FALSE(e[e.size() - 3].enabled);  // the version
  EXPECT_EQ(e[e.size() - 2].action, Entry::setupAgain);
}

// The first row stands for the system default and has no object; the microphones follow in the
// order of Facts. Choosing "alsa_input.pci" gives the same title as no choice, so only the check
// mark tells the two apart. A uid that matches no microphone falls back to the default row.
TEST(StatusMenu, MicrophoneSubmenu) {
  const struct {
    std::optional<std::string> uid;
    std::string title;
    std::vector<bool> checks;
  } cases[] = {
      {std::nullopt, "Built-in", {true, false, false}},
      {"alsa_input.pci", "Built-in", {false, false, true}},
      {"alsa_input.usb", "USB Mic", {false, true, false}},
      {"unplugged", "Built-in", {true, false, false}},
  };
  for (const auto& c : cases) {
    Facts f = base();
    f.micUID = c.uid;
    auto mic = build(f)[4];
    EXPECT_EQ(mic.title, c.title);
    EXPECT_EQ(mic.image, "mic");
    EXPECT_EQ(mic.action, Entry::none);
    // Stops here if the size is wrong, because the lines below index three rows: the default and
    // two microphones.
    ASSERT_EQ(mic.submenu.size(), 3u);
    EXPECT_EQ(mic.submenu[0].title, "System default (Built-in)");
    EXPECT_EQ(mic.submenu[0].object, std::nullopt);
    EXPECT_EQ(mic.submenu[1].object, "alsa_input.usb");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(mic.submenu[i].checked, c.checks[i]) << i;
  }
}

TEST(StatusMenu, ModelItem) {
  Facts f = base();
  auto model = build(f)[5];
  EXPECT_EQ(model.image, "waveform");
  ASSERT_TRUE(model.hasSubmenu);
  ASSERT_EQ(model.submenu.size(), 2u);  // Whisper is not on this Mac
  EXPECT_EQ(model.submenu[0].title, "Cohere Transcribe");
  EXPECT_EQ(model.submenu[1].title, "Cohere Transcribe");
  EXPECT_EQ(model.submenu[0].object, "cohere-transcribe-q4");
  EXPECT_FALSE(model.submenu[0].checked);
  EXPECT_TRUE(model.submenu[1].checked);
  EXPECT_EQ(model.submenu[1].action, Entry::pickModel);

  // With no model present the submenu is empty, yet hasSubmenu stays true, so the flag cannot be
  // derived from the list's size.
  for (auto& line : f.offered) line.onThisMac = false;
  f.status = "Download Cohere Transcribe (1.5 GB) in Settings";
  model = build(f)[5];
  EXPECT_EQ(model.title, f.status);
  EXPECT_TRUE(model.hasSubmenu);
  EXPECT_TRUE(model.submenu.empty());

  // Studio takes precedence over the model list: the item becomes a disabled line that shows the
  // status and has no submenu.
  f.studio = true;
  f.status = "Studio: ready";
  model = build(f)[5];
  EXPECT_EQ(model.title, "Studio: ready");
  EXPECT_FALSE(model.enabled);
  EXPECT_FALSE(model.hasSubmenu);
}

// A download failure is cut at its first colon and gets a pointer to the settings instead. Other
// text is cut only when too long: 90 letters become 56 and an ellipsis. The failure line, at 63
// characters, is longer than that and still stays whole.
TEST(StatusMenu, ALongStatusIsOneShortLine) {
  Facts f = base();
  for (auto& line : f.offered) line.onThisMac = false;
  const struct {
    std::string status;
    std::string title;
  } cases[] = {
      {"Cohere Transcribe didn't download: Couldn't download .gitattributes: Could not resolve host: "
       "huggingface.co (curl 6). Pick it in Engine to try again.",
       "Cohere Transcribe didn't download \u2014 details in Settings, Engine"},
      {"Downloading Cohere Transcribe\u2026 42% of 1.5 GB", "Downloading Cohere Transcribe\u2026 42% of 1.5 GB"},
      {std::string(90, 'x'), std::string(56, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    f.status = c.status;
    EXPECT_EQ(build(f)[5].title, c.title) << c.status;
  }
}

// The phase decides first, so recording is red even with a failed engine. Only when idle does the
// engine's state show: nothing when ready, yellow while loading, orange after a failure.
TEST(StatusIcon, TintTable) {
  const struct {
    Phase phase;
    EngineState::Kind engine;
    Tint tint;
  } cases[] = {
      {Phase::recording, EngineState::ready, Tint::red},     {Phase::recording, EngineState::failed, Tint::red},
      {Phase::working, EngineState::loading, Tint::blue},    {Phase::pasted, EngineState::ready, Tint::green},
      {Phase::failed, EngineState::ready, Tint::orange},     {Phase::idle, EngineState::ready, Tint::none},
      {Phase::idle, EngineState::failed, Tint::orange},      {Phase::idle, EngineState::loading, Tint::yellow},
  };
  for (const auto& c : cases) EXPECT_EQ(tint(c.phase, c.engine), c.tint);
  EXPECT_EQ(tintRgb(Tint::none), 0u);
  EXPECT_NE(tintRgb(Tint::red), tintRgb(Tint::orange));
}
