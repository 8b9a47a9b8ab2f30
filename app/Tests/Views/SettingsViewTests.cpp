/*
 * Tests the settings window as a user meets it: a SettingsView is built over an application model
 * with fakes behind it and a real history file, then driven by synthesized mouse, wheel and key
 * events. A test that needs dictations writes them to the file first, builds the model with
 * make(), calls refreshHistory() and settle() so the rows arrive, and then constructs and shows
 * the view. Results are read from both ends: the model's state, and the view's geometry, text,
 * work counters or pixels. One test stands apart from the fixture and checks the icon files of the
 * bundle.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QLabel>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QAccessible>
#include <QScrollArea>
#include <QTest>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>

#include "Murmelo/Theme.h"
#include "Murmelo/Texts.h"

#include "Murmelo/Views+Icon.h"
#include "Murmelo/Views+Pages.h"
#include "Murmelo/Views.h"
#include "Platform/Format.h"
#include "Support/AppModel/Rig.h"
#include "Support/Environment.h"
#include "Support/QtApp.h"
#include "Support/ManualMainQueue.h"
#include "Support/MemoryDefaults.h"
#include "Support/TempDir.h"

using namespace murmelo;
using namespace testing_support;
using namespace testing_support::appmodel;

namespace {

// A real model on fakes, over a real history file, shown in a real window.
class Settings : public ::testing::Test, protected Rig {
 protected:
  // The display requirement is checked before Qt is started, so it must stay the first call.
  void SetUp() override {
    requireDisplay();
    qtApp();
  }

  // Chooses between the fake studio and none, which decides the set of tabs the window shows. The
  // last argument is a loopback URL, so a request made with it stays on the machine.
  AppModel& make(bool withStudio = false) {
    return Rig::make(withStudio ? &fakeStudio : nullptr, false, {}, "http://127.0.0.1:9/none");
  }

  // Writes through a History of its own on the same file, which goes out of scope on return. `iso`
  // must be a valid ISO 8601 time, because the parsed value is dereferenced directly.
  void add(const char* iso, const char* text, const char* app = "Notes") {
    History h(dir / "history.sqlite");
    Dictation d;
    d.at = *platform::format::parseIso8601(iso);
    d.text = text;
    d.app = app;
    d.talk = 2.5;
    d.wait = 0.07;
    h.add(d);
  }

  // `count` dictations a minute apart, the newest last, of changing lengths.
  void addMany(int count) {
    // One History and one addAll() for the whole batch, rather than reopening the file for each
    // row as add() does.
    History h(dir / "history.sqlite");
    std::vector<Dictation> rows;
    const Date start = *platform::format::parseIso8601("2026-03-01T09:00:00Z");
    for (int i = 0; i < count; ++i) {
      Dictation d;
      d.at = start + std::chrono::minutes(i);
      d.text = "take " + std::to_string(i) + ": and so the words go on";
      // The number of extra phrases runs from 0 to 6 and starts over: row 6 gets six, row 7 none.
      // Rows therefore wrap to different heights, and a layout that assumed one height would not
      // pass unnoticed.
      for (int k = 0; k < i % 7; ++k) d.text += ", and on, and on again across the line";
      d.app = "Notes";
      d.talk = 2.5;
      d.wait = 0.07;
      rows.push_back(d);
    }
    h.addAll(rows);
  }

  // Moves the pointer with no button held, which is what hovering is. The event goes straight to
  // `w` without looking for a child under the point, so pass the widget that handles it and a
  // point in its own coordinates.
  static void moveTo(QWidget* w, QPointF at) {
    QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
  }

  // History ids with their rectangles, newest first, in the coordinates of the list widget. Rows
  // scrolled out of view are included, so a rectangle can lie outside what is visible.
  static std::vector<std::pair<long long, QRectF>> page(views::SettingsView& view) {
    return view.historyPage()->rowRects();
  }

  // Sends a press with no release. That is enough for the pills and the history rows, which act on
  // the press; a control that waits for the release would need more.
  static void click(QWidget* w, QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  }
};

}  // namespace

TEST_F(Settings, TabsFollowTheStudioAndSwitchPages) {
  AppModel& app = make();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  auto pills = view.pills();
  ASSERT_EQ(pills.size(), 5u);
  EXPECT_EQ(pills[2].first, Page::models);
  // The window is 748 wide with an 18 inset, so the last pill must end before 730.5; the half
  // pixel allows for fractional text widths.
  EXPECT_LT(pills.back().second.right(), 748 - 18 + 0.5) << "the strip ends inside the right inset";
  click(&view, pills[1].second.center());
  EXPECT_EQ(app.page(), Page::vocabulary);
  EXPECT_FALSE(view.searchField()->isVisible()) << "other pages show their title";
  // The pills are asked for again after the page change, so the click uses their current
  // rectangles and not the ones saved above.
  click(&view, view.pills()[0].second.center());
  EXPECT_EQ(app.page(), Page::history);
  EXPECT_TRUE(view.searchField()->isVisible());

  model.reset();
  AppModel& withStudio = make(true);
  views::SettingsView studioView(withStudio, views::PageServices{});
  std::vector<Page> pages;
  // With a studio the models page drops out, leaving four pages where the first view had five.
  for (auto& [p, r] : studioView.pills()) pages.push_back(p);
  EXPECT_EQ(pages, (std::vector<Page>{Page::history, Page::vocabulary, Page::keys, Page::sound}));
}

TEST_F(Settings, TypingSearchesOnEveryKeystroke) {
  // "co" is to match "Cohere" and "cooking" but not the taxi row, which checks in one go that case
  // is ignored and that the start of a word is enough.
  add("2026-03-01T09:00:00Z", "Cohere runs here");
  add("2026-03-02T09:00:00Z", "cooking pasta");
  add("2026-03-03T09:00:00Z", "taxi to the station");
  AppModel& app = make();
  app.refreshHistory();
  settle();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  EXPECT_EQ(view.searchField()->placeholderText().toStdString(), "Search words, or hold Right Super\u2026");
  EXPECT_EQ(view.historyPage()->rowRects().size(), 3u);
  QLineEdit* field = view.searchField();
  field->setFocus();
  for (QChar c : QString("co")) {
    // The key code is 0 and only the text is set: a line edit inserts the text of the event, so
    // this types the character.
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &key);
    // The search result comes back through the queue, so each keystroke has to settle before the
    // model and the rows are compared.
    settle();
    EXPECT_EQ(app.query(), field->text().toStdString());
  }
  EXPECT_EQ(app.query(), "co");
  EXPECT_EQ(view.historyPage()->rowRects().size(), 2u);
  // The query is cleared through the model here, not the field, so the list must follow the model
  // whichever side changed it.
  app.setQuery("");
  settle();
  EXPECT_EQ(view.historyPage()->rowRects().size(), 3u);
}

TEST_F(Settings, ClickingARowCopiesItsWholeText) {
  add("2026-03-01T09:00:00Z", "first dictation");
  add("2026-03-02T09:00:00Z", "newest dictation, copied whole");
  AppModel& app = make();
  app.refreshHistory();
  settle();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  auto rows = view.historyPage()->rowRects();
  ASSERT_EQ(rows.size(), 2u);
  // The list is recognised among the page's children by its mouse tracking, which it needs to
  // follow the pointer with no button down.
  QWidget* list = nullptr;
  for (QWidget* w : view.historyPage()->findChildren<QWidget*>())
    if (w->hasMouseTracking()) list = w;
  ASSERT_NE(list, nullptr);
  // Row 0 is the dictation added second: the list runs newest first.
  click(list, rows[0].second.center());
  ASSERT_FALSE(clipboard.texts.empty());
  EXPECT_EQ(clipboard.texts.back(), "newest dictation, copied whole");
  ASSERT_TRUE(app.copiedNote());
}

TEST_F(Settings, BannerShowsWhileAPermissionIsMissingAndAsksForTheMicrophoneFirst) {
  AppModel& app = make();
  int accessibilityPrompts = 0;
  // The first service is what the banner calls to ask for accessibility; counting its calls shows
  // whether allow() chose it. The second is left empty.
  views::SettingsView view(app, views::PageServices{[&] { ++accessibilityPrompts; }, {}});
  view.show();
  // The arguments are the microphone, then accessibility, each true when granted.
  app.showPerms(false, false);
  ASSERT_TRUE(view.banner()->isVisible());
  // The banner must float clear of the footer: 560 high, less the 42 footer and a 12 gap, leaves
  // 506 as the lowest it may reach.
  EXPECT_LE(view.banner()->geometry().bottom(), 560 - 42 - 12);
  EXPECT_GE(view.banner()->geometry().left(), 20);
  // Counted from here and not from zero, so that a request made earlier, while the model started,
  // does not matter.
  const size_t asksBefore = permissions.micAsks.size();
  view.banner()->allow();
  EXPECT_EQ(permissions.micAsks.size(), asksBefore + 1) << "the microphone first";
  EXPECT_EQ(accessibilityPrompts, 0);
  // With the microphone granted, the same button moves on to the permission still missing.
  app.showPerms(true, false);
  view.banner()->allow();
  EXPECT_EQ(accessibilityPrompts, 1);
  app.showPerms(true, true);
  EXPECT_FALSE(view.banner()->isVisible());
}

TEST_F(Settings, RangeMenuSetsTheStatisticsRange) {
  AppModel& app = make();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  EXPECT_EQ(view.rangeMenu()->text().toStdString(), "All time");
  auto actions = view.rangeMenu()->menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[1]->text().toStdString(), "Last 7 days");
  // Triggering the action changes the model's range, and the button's own text then has to follow
  // it.
  actions[2]->trigger();
  EXPECT_EQ(app.statsRange(), StatsRange::today);
  EXPECT_EQ(view.rangeMenu()->text().toStdString(), "Today");
}

TEST_F(Settings, RendersTheShellColours) {
  add("2026-03-01T09:00:00Z", "Cohere runs on this machine and the words land at the cursor");
  add("2026-03-02T09:00:00Z", "Second dictation with a longer text that wraps onto a second line in the list of the page");
  AppModel& app = make();
  app.refreshHistory();
  settle();
  // One permission stays missing so that the banner is on screen for its colour to be sampled.
  app.showPerms(true, false);
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QImage shot = view.grab().toImage();
  // Set this variable to a file path to keep the rendered window for a look by eye; the test
  // itself does not depend on it.
  if (const char* out = std::getenv("VOXARO_SHOT")) shot.save(out);
  const auto at = [&](int x, int y) { return shot.pixelColor(x, y).name().toStdString(); };
  // The points are picked to miss text and controls: x = 5 lies in the left margin, and y = 540
  // falls inside the footer, which starts at 560 - 42 = 518.
  EXPECT_EQ(at(5, 30), "#121214") << "window background";
  EXPECT_EQ(at(5, 540), "#0e0e10") << "footer bar";
  const QRect banner = view.banner()->geometry();
  EXPECT_EQ(at(banner.center().x(), banner.top() + 3), "#1f1a12") << "banner fill";
}

TEST_F(Settings, HistoryLaysOutOnlyWhatItShowsAndOnlyForItsFields) {
  addMany(300);
  AppModel& app = make();
  app.refreshHistory();
  settle();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QApplication::processEvents();
  views::HistoryPage* page = view.historyPage();
  // The counters only add up, so each stage below takes a snapshot and compares the difference
  // from it.
  const auto shown = page->work();
  EXPECT_GT(shown.measured, 5);
  EXPECT_LT(shown.measured, 60) << "rows are measured as they come near the view, not all 300";
  EXPECT_LT(shown.painted, 20) << "only rows in view are laid out to be painted";
  EXPECT_EQ(page->rowRects().size(), 300u);

  // A download tick, a status line: fields the list does not show.
  catalogue.offer = {VoiceModel::cohere4, VoiceModel::cohere8};
  app.pick(VoiceModel::cohere8);  // not here: it downloads
  ASSERT_EQ(app.downloads().count(VoiceModel::cohere8), 1u);
  // The manual queue moves time forward by hand, which lets the download report progress. The
  // three counters must not move, since the list shows nothing of a download.
  queue.advance(0.3);
  queue.advance(0.3);
  QApplication::processEvents();
  EXPECT_EQ(page->work().placements, shown.placements);
  EXPECT_EQ(page->work().measured, shown.measured);
  EXPECT_EQ(page->work().painted, shown.painted);

  // A keystroke publishes the query, the results and the total: one layout.
  const auto before = page->work();
  // Every generated text contains "on", so all 300 rows still match and none needs new line
  // breaks. A layout per published field would count more than two here.
  for (QChar c : QString("on")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(view.searchField(), &key);
    settle();
    QApplication::processEvents();
  }
  EXPECT_EQ(page->work().placements, before.placements + 2) << "one per keystroke";
  EXPECT_EQ(page->work().measured, before.measured) << "the same rows keep their line breaks";

  // Scrolling down measures the rows that come near.
  const auto top = page->work();
  page->scrollArea()->verticalScrollBar()->setValue(3000);
  QApplication::processEvents();
  EXPECT_GT(page->work().measured, top.measured);
  EXPECT_LT(page->work().measured, top.measured + 60);

  // While the window is closed, changes wait for it to open.
  view.hide();
  const auto hidden = page->work();
  // Two changes in a row while hidden: the placement count must stay put until the view is shown,
  // and then rise.
  app.setQuery("and");
  app.setQuery("and so");
  settle();
  QApplication::processEvents();
  EXPECT_EQ(page->work().placements, hidden.placements);
  view.show();
  QApplication::processEvents();
  EXPECT_GT(page->work().placements, hidden.placements);
}

TEST_F(Settings, HistoryStartsWithNoHoveredRowAndFollowsTheWheel) {
  addMany(40);
  AppModel& app = make();
  app.refreshHistory();
  settle();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QApplication::processEvents();
  views::HistoryPage* page = view.historyPage();
  QWidget* list = page->list();
  auto rows = page->rowRects();
  ASSERT_GE(rows.size(), 10u);
  // Nothing has scrolled yet, so list coordinates and viewport coordinates agree, and the same
  // point serves for the wheel event below.
  moveTo(list, rows[2].second.center());
  EXPECT_EQ(page->hovered(), rows[2].first);

  // The wheel turns under a pointer that stays where it is: the hover
  // moves to the row that comes under it.
  const QPointF pointer = rows[2].second.center();
  QWidget* viewport = page->scrollArea()->viewport();
  // An angle of 120 is one notch, so -240 turns the wheel two notches down. The pixel delta is
  // left empty, as with an ordinary wheel.
  QWheelEvent wheel(pointer, viewport->mapToGlobal(pointer), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &wheel);
  QApplication::processEvents();
  const int scrolled = page->scrollArea()->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0);
  std::optional<long long> under;
  // Works out independently which row should be hovered. The viewport point has to be shifted by
  // the scroll: a pointer at y = 100 after scrolling 60 stands over y = 160 of the list.
  for (const auto& [id, r] : page->rowRects())
    if (r.contains(pointer + QPointF(0, scrolled))) under = id;
  ASSERT_TRUE(under);
  // Guards the test itself: if the wheel had left the same row under the pointer, the hover check
  // below would prove nothing.
  EXPECT_NE(*under, rows[2].first);
  EXPECT_EQ(page->hovered(), under);

  // Another page and back: no row is hovered, the newest is selected again.
  app.setPage(Page::vocabulary);
  app.setPage(Page::history);
  EXPECT_EQ(page->hovered(), std::nullopt);
}

TEST_F(Settings, HistoryRowsGiveTheirTextTheRoomBesideTheTimeOrTheChip) {
  // A text that fits one line beside the time of day but not beside the
  // wider copy chip.
  const double body = 748 - 2 * 12;
  const QFontMetricsF text(Theme::font(13.8)), meta(Theme::font(11.2)), chip(Theme::font(11.2, QFont::DemiBold));
  // The text's room is 724 less 14 padding on both sides and a 14 gap, so 682 less the width of
  // the time. Beside the chip it is 682 less the chip's label and its 22 of padding. These sums
  // repeat the page's own metrics and must change with them.
  const double besideTime = body - 2 * 14 - 14 - Theme::TextBlock("00:00", {Theme::font(11.2), Theme::faint(), 0, 0, true}).size().width();
  const double besideChip = body - 2 * 14 - 14 - (chip.horizontalAdvance(texts::copyChip) + 22);
  // The line grows by three characters at a time and stops at least 4 short of the room beside the
  // time, so rounding cannot push it onto a second line.
  QString line = "words";
  while (text.horizontalAdvance(line + " ab") < besideTime - 4) line += " ab";
  ASSERT_GT(text.horizontalAdvance(line), besideChip) << "the fixture needs a text between the two widths";
  // Newest first, these become row 2, row 1 and row 0. The newest row starts out raised with its
  // chip, so the short row 2 is the one to compare heights with.
  add("2026-03-01T09:00:00Z", "short");
  add("2026-03-01T09:01:00Z", line.toUtf8().constData());
  add("2026-03-01T09:02:00Z", "newest");
  AppModel& app = make();
  app.refreshHistory();
  settle();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  auto rows = page(view);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_DOUBLE_EQ(rows[1].second.height(), rows[2].second.height()) << "one line beside the time, as a short text";
  // Selected, the row wraps beside the chip.
  moveTo(view.historyPage()->list(), rows[1].second.center());
  // The rectangles are read again because selecting the row changes its height; those read before
  // are stale.
  rows = page(view);
  EXPECT_GT(rows[1].second.height(), rows[2].second.height() + 10);

  // The chip glows white around it on the raised row.
  QImage shot = view.historyPage()->list()->grab().toImage();
  const QRectF r = rows[1].second;
  // The chip ends 14 inside the row's right edge, so 3 further right is row background just
  // outside it. The fill is sampled 4 from the left edge, within the padding and far from the
  // glow.
  const double chipRight = r.right() - 14;
  const QColor outside = shot.pixelColor(QPoint(static_cast<int>(chipRight + 3), static_cast<int>(r.center().y())));
  const QColor fill = shot.pixelColor(QPoint(static_cast<int>(r.left() + 4), static_cast<int>(r.center().y())));
  EXPECT_EQ(fill.name().toStdString(), "#1c1c20");
  EXPECT_GT(outside.lightness(), fill.lightness() + 3) << "the glow lightens the row just beside the chip";
}

TEST_F(Settings, TheVocabularyEntryStartsEmptyWhenThePageIsShownAgain) {
  AppModel& app = make();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  app.setPage(Page::vocabulary);
  // The cast is unchecked and relies on the vocabulary tab being a VocabularyPage. The pointer is
  // used across page changes, so the page must be kept and not rebuilt.
  auto* page = static_cast<views::VocabularyPage*>(view.pageView(Page::vocabulary));
  page->entry()->setText("half a wo");
  app.setPage(Page::keys);
  app.setPage(Page::vocabulary);
  EXPECT_EQ(page->entry()->text().toStdString(), "");
  // Closing the window and opening it again starts afresh too.
  page->entry()->setText("teh -> ");
  view.hide();
  view.show();
  EXPECT_EQ(page->entry()->text().toStdString(), "");
}

// The newest row is raised at the top: a page shown again, after another
// page or a closed window, starts there rather than where it was left.
TEST_F(Settings, HistoryAndVocabularyStartAtTheTopWhenShownAgain) {
  // Sixty dictations and sixty words make both pages taller than the window; without that there
  // would be no scroll position to lose.
  addMany(60);
  AppModel& app = make();
  for (int i = 0; i < 60; ++i) app.addWord("word" + std::to_string(i));
  app.refreshHistory();
  settle();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QApplication::processEvents();
  QScrollBar* history = view.historyPage()->scrollArea()->verticalScrollBar();
  auto* vocabulary = view.pageView(Page::vocabulary)->findChild<QScrollArea*>();
  ASSERT_NE(vocabulary, nullptr);
  QScrollBar* words = vocabulary->verticalScrollBar();
  // A failed ASSERT inside this lambda returns from the lambda only, not from the test, so the
  // step carries on to its final check.
  const auto scrollDown = [](QScrollBar* bar) {
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0) << "the fixture: the page is taller than the window";
  };
  struct Step {
    const char* name;
    Page page;
    QScrollBar* bar;
    std::function<void()> leaveAndReturn;
  };
  // The lambdas capture the model and the view by reference, so this list must not outlive them.
  const std::vector<Step> steps = {
      {"history after another page", Page::history, history, [&] { app.setPage(Page::keys); app.setPage(Page::history); }},
      {"history after the window closed", Page::history, history, [&] { view.hide(); view.show(); }},
      {"vocabulary after another page", Page::vocabulary, words,
       [&] { app.setPage(Page::history); app.setPage(Page::vocabulary); }},
      {"vocabulary after the window closed", Page::vocabulary, words, [&] { view.hide(); view.show(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    app.setPage(step.page);
    // The pending layout has to run first, or the scroll bar would not have its full range when
    // maximum() is read.
    QApplication::processEvents();
    scrollDown(step.bar);
    step.leaveAndReturn();
    QApplication::processEvents();
    EXPECT_EQ(step.bar->value(), 0);
  }
}

// The pages, their switches and the close, from the keyboard alone: key
// presses reach the window as the X server's do, through its QWindow.
TEST_F(Settings, TheKeyboardReachesThePagesAndTheirSwitches) {
  AppModel& app = make();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QApplication::setActiveWindow(&view);
  QApplication::processEvents();
  QWindow* window = view.windowHandle();
  ASSERT_NE(window, nullptr);
  // Asks the window for its focus widget and gives its accessible name, or an empty string when
  // nothing has the focus.
  const auto focused = [&] {
    QWidget* w = view.focusWidget();
    return w ? w->accessibleName().toStdString() : std::string();
  };
  EXPECT_EQ(focused(), "Search the history");
  // Shift+Tab goes back from the field to the pills, the last one first.
  std::vector<std::string> names;
  // Shift+Tab meets the pills from right to left, and inserting at the front turns them back into
  // reading order. The loop ends with the focus on the first pill, which the accessibility checks
  // below rely on.
  for (size_t i = 0; i < app.pages().size(); ++i) {
    QTest::keyClick(window, Qt::Key_Backtab);
    names.insert(names.begin(), focused());
  }
  std::vector<std::string> labels;
  for (Page p : app.pages()) labels.push_back(views::tabLabel(p));
  EXPECT_EQ(names, labels);
  // Each pill is a button with its page's name, checked while its page shows.
  QAccessibleInterface* pill = QAccessible::queryAccessibleInterface(view.focusWidget());
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->role(), QAccessible::CheckBox) << "a pill is pressed to show its page, checked while it shows";
  EXPECT_EQ(pill->text(QAccessible::Name).toStdString(), labels.front());
  EXPECT_TRUE(pill->state().checked) << "History shows";

  // Space on the Sound pill shows that page; Tab then reaches its switches.
  while (focused() != views::tabLabel(Page::sound)) QTest::keyClick(window, Qt::Key_Tab);
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(app.page(), Page::sound);
  QApplication::processEvents();
  views::Switch* first = nullptr;
  // Other controls may stand before the first switch, so the cast gives null for them and the loop
  // goes on, for at most 20 presses.
  for (int i = 0; i < 20 && !first; ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    first = dynamic_cast<views::Switch*>(view.focusWidget());
  }
  ASSERT_NE(first, nullptr) << "Tab reaches the page's switches";
  EXPECT_FALSE(first->accessibleName().isEmpty());
  const bool was = first->on();
  // Space flips the switch and Return flips it back, which shows that both keys work and leaves
  // the setting as it was.
  QTest::keyClick(window, Qt::Key_Space);
  QApplication::processEvents();
  EXPECT_NE(first->on(), was);
  QTest::keyClick(window, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(first->on(), was);
  // The focused switch wears the ring.
  const QImage shot = first->grab().toImage();
  // Samples the middle of the top edge, where the focus ring runs; its blue channel is high when
  // the ring is drawn.
  EXPECT_GT(QColor(shot.pixel(shot.width() / 2, 0)).blue(), 180);

  // Escape closes the window.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_FALSE(view.isVisible());
}

// The Keys page's painted controls from the keyboard alone: each is reached
// by Tab under its name, in the order they stand, and Space or Return
// presses it.
TEST_F(Settings, TheKeyboardReachesTheKeysPageControls) {
  AppModel& app = make();
  // Both permissions are missing so that both of the page's Allow buttons exist and take their
  // places in the tab order.
  app.showPerms(false, false);
  // A shortcut other than the default, so that the reset control is there to be reached and has
  // something to undo.
  TapKey own;
  own.code = 96;
  own.modifiers = 0x1000;
  own.key = "F5";
  app.setTapKey(own);
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QApplication::setActiveWindow(&view);
  app.setPage(Page::keys);
  QApplication::processEvents();
  QWindow* window = view.windowHandle();
  ASSERT_NE(window, nullptr);
  // The tab's view is the scroll area around the page, so the KeysPage itself is looked for among
  // the window's descendants.
  views::KeysPage* keys = nullptr;
  for (QWidget* w : view.findChildren<QWidget*>())
    if (auto* k = dynamic_cast<views::KeysPage*>(w)) keys = k;
  ASSERT_NE(keys, nullptr);
  const auto focused = [&] {
    QWidget* w = view.focusWidget();
    return w ? w->accessibleName().toStdString() : std::string();
  };
  // Returns at once when the control already has the focus. Otherwise it tabs on, and since Tab
  // wraps round at the end of the window, it also finds controls that stand before the current
  // one. After 40 presses it gives up and returns false.
  const auto tabTo = [&](const std::string& name) {
    for (int i = 0; i < 40 && focused() != name; ++i) QTest::keyClick(window, Qt::Key_Tab);
    return focused() == name;
  };
  const std::string shortcut = "Tap-to-talk shortcut: Ctrl+F5";
  const std::string paste = std::string("Allow ") + QString::fromUtf8(texts::pasteName()).toLower().toStdString();
  const std::vector<std::string> controls = {"Hold Right Super to talk", "Hold Right Alt to talk",
                                             "Hold Right Ctrl to talk",  shortcut,
                                             texts::resetShortcutTip(),  "Allow the microphone",
                                             paste,                      "Open at login"};
  // Tab from the first goes through the rest, one press each.
  ASSERT_TRUE(tabTo(controls.front())) << "Tab reaches the first hold key";
  for (size_t i = 1; i < controls.size(); ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(focused(), controls[i]);
  }

  // A hold key's chip: a checkable button, checked while it is the hold key.
  const HoldChoice before = app.holdKey();
  // Picks a key that is not the current one; pressing the chosen chip would leave holdKey()
  // unchanged and show nothing.
  const HoldChoice other = before == HoldChoice::rightOption ? HoldChoice::fn : HoldChoice::rightOption;
  const std::string chip = std::string("Hold ") + texts::holdKey(other) + " to talk";
  ASSERT_TRUE(tabTo(chip));
  QTest::keyClick(window, Qt::Key_Space);
  QApplication::processEvents();
  EXPECT_EQ(app.holdKey(), other);
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(view.focusWidget());
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(QAccessible::Name).toStdString(), chip);
  EXPECT_TRUE(button->state().checkable);
  EXPECT_TRUE(button->state().checked) << "the chosen hold key reads as checked";

  // The shortcut's chip starts recording; Escape leaves it, the shortcut as it was.
  ASSERT_TRUE(tabTo(shortcut));
  QTest::keyClick(window, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_TRUE(keys->recording());
  // Escape closes the window when nothing is being recorded, so the recording has to take the key
  // before the window does.
  QTest::keyClick(window, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(keys->recording());
  EXPECT_EQ(app.tapKey(), own);
  EXPECT_TRUE(view.isVisible()) << "the Escape left the recording, not the window";

  // The reset puts the shortcut back.
  ASSERT_TRUE(tabTo(texts::resetShortcutTip()));
  QTest::keyClick(window, Qt::Key_Space);
  QApplication::processEvents();
  // A default-constructed TapKey stands for the built-in shortcut.
  EXPECT_EQ(app.tapKey(), TapKey{});
}

// The Keys page is taller than the window under the banner: shown again, it
// starts at its shortcuts, not where it was left.
TEST_F(Settings, TheKeysPageStartsAtTheTopWhenShownAgain) {
  AppModel& app = make();
  // Missing permissions keep the banner up, which is what makes the page overflow and gives the
  // scroll bar a range.
  app.showPerms(false, false);
  views::SettingsView view(app, views::PageServices{});
  view.show();
  app.setPage(Page::keys);
  QApplication::processEvents();
  // Here the tab's view is itself the scroll area, unlike the vocabulary page, which holds one
  // inside.
  auto* scroll = qobject_cast<QScrollArea*>(view.pageView(Page::keys));
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"after another page", [&] { app.setPage(Page::history); app.setPage(Page::keys); }},
      {"after the window closed", [&] { view.hide(); view.show(); }},
  };
  for (const auto& [name, leaveAndReturn] : steps) {
    SCOPED_TRACE(name);
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0) << "the fixture: the page is taller than the window";
    leaveAndReturn();
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
  }
}

TEST_F(Settings, TheKeysPageScrollsToItsStartupCardPastTheBanner) {
  AppModel& app = make();
  app.showPerms(false, false);
  views::SettingsView view(app, views::PageServices{});
  view.show();
  app.setPage(Page::keys);
  QApplication::processEvents();
  views::KeysPage* keys = nullptr;
  for (QWidget* w : view.findChildren<QWidget*>())
    if (auto* k = dynamic_cast<views::KeysPage*>(w)) keys = k;
  ASSERT_NE(keys, nullptr);
  ASSERT_TRUE(view.banner()->isVisible());
  // Gives the bottom of the startup card in window coordinates, so it can be compared with the
  // banner. It is worked out on each call, because scrolling moves the card.
  const auto startupBottom = [&] {
    return keys->mapTo(&view, keys->area("card startup")->bottomLeft().toPoint()).y();
  };
  const int bannerTop = view.banner()->geometry().top();
  EXPECT_GT(startupBottom(), bannerTop) << "the fixture: the banner covers the card's place";
  // The wheel over the page brings the card into view, above the banner.
  auto* scroll = qobject_cast<QScrollArea*>(view.pageView(Page::keys));
  ASSERT_NE(scroll, nullptr) << "the page is a scroll view";
  QWidget* viewport = scroll->viewport();
  const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
  // Five notches are meant to be more than enough: the scroll bar stops at its maximum, so the
  // final position is the end of the page.
  for (int i = 0; i < 5; ++i) {
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
  }
  QApplication::processEvents();
  EXPECT_LE(startupBottom(), bannerTop);
  // QRect::bottom() is one less than top plus height, hence the + 1. The tolerance of 2 covers
  // rounding in the card's rectangle.
  EXPECT_NEAR(startupBottom() + 18, scroll->geometry().bottom() + 1, 2) << "18 below the last card";
}

TEST(AppIcon, TheBundleCarriesTheIconTheWelcomePageDraws) {
  // This test does not use the fixture, so it has to make the display check and start Qt itself.
  requireDisplay();
  qtApp();
  const std::filesystem::path share = VIEWS_BUNDLE_SHARE;
  for (int px : views::appIconSizes) {
    SCOPED_TRACE(px);
    const std::string size = std::to_string(px) + "x" + std::to_string(px);
    const QImage png(QString::fromStdString((share / "icons" / "hicolor" / size / "apps" / "voxaro.png").string()));
    // A missing or unreadable file gives a null image of size 0 by 0 and fails here, before any
    // pixel is read.
    ASSERT_EQ(png.size(), QSize(px, px));
    EXPECT_EQ(qAlpha(png.pixel(0, 0)), 0) << "rounded corners";
    // The middle bar runs through the centre; between the bars, the dark square.
    EXPECT_GT(png.pixelColor(px / 2, px / 2).lightness(), 120);
    // In a 64 grid the bars stand 9 apart, with a gap at 27; at 32 pixels that is column 13.
    // Smaller still, a bar and its gap share only a few pixels, so no clearly dark one can be
    // expected.
    if (px >= 32) { EXPECT_LT(png.pixelColor(px * 27 / 64, px / 2).lightness(), 60); }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(share / "icons" / "hicolor" / "scalable" / "apps" / "voxaro.svg"));
  // The settings header's "AppIcon": the same picture, no longer a clear square.
  const QImage header = Theme::icon("AppIcon", 64, 1, share / "voxaro");
  // Sampled along the middle row: five bars 9 apart around the centre at 32, then the dark columns
  // between them.
  for (int bar : {14, 23, 32, 41, 50}) EXPECT_GT(qGray(header.pixel(bar, 32)), 150) << bar;
  for (int gap : {18, 27, 37, 46}) EXPECT_LT(qGray(header.pixel(gap, 32)), 60) << gap;
  EXPECT_LT(qGray(header.pixel(32, 6)), 60) << "above the middle bar";
}

TEST_F(Settings, TheWindowMovesByItsBackground) {
  AppModel& app = make();
  views::SettingsView view(app, views::PageServices{});
  view.move(100, 120);
  view.show();
  QApplication::processEvents();
  const QPoint start = view.pos();
  const QPoint local(30, 27);  // the header, left of the icon
  // No child widget may lie under the starting point, or it would receive the press in place of
  // the window's background.
  ASSERT_EQ(view.childAt(local), nullptr);
  testing_support::dragWindow(view, local, QPoint(30, 20));
  // No window manager runs in the test environment: the window moves itself.
  EXPECT_EQ(view.pos(), start + QPoint(30, 20));
  // A click on a tab is a click, not a drag.
  const QPointF tab = view.pills()[1].second.center();
  click(&view, tab);
  EXPECT_EQ(app.page(), Page::vocabulary);
  EXPECT_EQ(view.pos(), start + QPoint(30, 20));
}

// What the history could not do is said on its page, above the list.
TEST_F(Settings, TheHistoryPageSaysWhatTheHistoryCouldNotDo) {
  std::filesystem::create_directories(dir / "history.sqlite");  // no history can open there
  AppModel& app = make();
  settle();
  // The note is already set before the view is built, so the page must show the model's present
  // state and not only later changes.
  ASSERT_TRUE(app.historyNote());
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QApplication::processEvents();
  std::string shown;
  // The text of all visible labels is joined, so the comparison also fails if the page shows any
  // other label beside the note.
  for (QLabel* label : view.historyPage()->findChildren<QLabel*>())
    if (label->isVisible()) shown += label->text().toStdString();
  EXPECT_EQ(shown, *app.historyNote());
  EXPECT_NE(shown.find("was moved to"), std::string::npos) << shown;
}
