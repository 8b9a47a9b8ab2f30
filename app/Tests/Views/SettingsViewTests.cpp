#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>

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
  void SetUp() override {
    requireDisplay();
    qtApp();
  }

  AppModel& make(bool withStudio = false) {
    return Rig::make(withStudio ? &fakeStudio : nullptr, false, {}, "http://127.0.0.1:9/none");
  }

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
  EXPECT_LT(pills.back().second.right(), 748 - 18 + 0.5) << "the strip ends inside the right inset";
  click(&view, pills[1].second.center());
  EXPECT_EQ(app.page(), Page::vocabulary);
  EXPECT_FALSE(view.searchField()->isVisible()) << "other pages show their title";
  click(&view, view.pills()[0].second.center());
  EXPECT_EQ(app.page(), Page::history);
  EXPECT_TRUE(view.searchField()->isVisible());

  model.reset();
  AppModel& withStudio = make(true);
  views::SettingsView studioView(withStudio, views::PageServices{});
  std::vector<Page> pages;
  for (auto& [p, r] : studioView.pills()) pages.push_back(p);
  EXPECT_EQ(pages, (std::vector<Page>{Page::history, Page::vocabulary, Page::keys, Page::sound}));
}

TEST_F(Settings, TypingSearchesOnEveryKeystroke) {
  add("2026-03-01T09:00:00Z", "Cohere runs here");
  add("2026-03-02T09:00:00Z", "cooking pasta");
  add("2026-03-03T09:00:00Z", "taxi to the station");
  AppModel& app = make();
  app.refreshHistory();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  EXPECT_EQ(view.searchField()->placeholderText().toStdString(), "Search words, or hold Right \u2318\u2026");
  EXPECT_EQ(view.historyPage()->rowRects().size(), 3u);
  QLineEdit* field = view.searchField();
  field->setFocus();
  for (QChar c : QString("co")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &key);
    EXPECT_EQ(app.query(), field->text().toStdString());
  }
  EXPECT_EQ(app.query(), "co");
  EXPECT_EQ(view.historyPage()->rowRects().size(), 2u);
  app.setQuery("");
  EXPECT_EQ(view.historyPage()->rowRects().size(), 3u);
}

TEST_F(Settings, ClickingARowCopiesItsWholeText) {
  add("2026-03-01T09:00:00Z", "first dictation");
  add("2026-03-02T09:00:00Z", "newest dictation, copied whole");
  AppModel& app = make();
  app.refreshHistory();
  views::SettingsView view(app, views::PageServices{});
  view.show();
  auto rows = view.historyPage()->rowRects();
  ASSERT_EQ(rows.size(), 2u);
  QWidget* list = nullptr;
  for (QWidget* w : view.historyPage()->findChildren<QWidget*>())
    if (w->hasMouseTracking()) list = w;
  ASSERT_NE(list, nullptr);
  click(list, rows[0].second.center());
  ASSERT_FALSE(clipboard.texts.empty());
  EXPECT_EQ(clipboard.texts.back(), "newest dictation, copied whole");
  ASSERT_TRUE(app.copiedNote());
}

TEST_F(Settings, BannerShowsWhileAPermissionIsMissingAndAsksForTheMicrophoneFirst) {
  AppModel& app = make();
  int accessibilityPrompts = 0;
  views::SettingsView view(app, views::PageServices{[&] { ++accessibilityPrompts; }, {}});
  view.show();
  app.showPerms(false, false);
  ASSERT_TRUE(view.banner()->isVisible());
  EXPECT_LE(view.banner()->geometry().bottom(), 560 - 42 - 12);
  EXPECT_GE(view.banner()->geometry().left(), 20);
  const size_t asksBefore = permissions.micAsks.size();
  view.banner()->allow();
  EXPECT_EQ(permissions.micAsks.size(), asksBefore + 1) << "the microphone first";
  EXPECT_EQ(accessibilityPrompts, 0);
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
  actions[2]->trigger();
  EXPECT_EQ(app.statsRange(), StatsRange::today);
  EXPECT_EQ(view.rangeMenu()->text().toStdString(), "Today");
}

TEST_F(Settings, RendersTheShellColours) {
  add("2026-03-01T09:00:00Z", "Cohere runs on this machine and the words land at the cursor");
  add("2026-03-02T09:00:00Z", "Second dictation with a longer text that wraps onto a second line in the list of the page");
  AppModel& app = make();
  app.refreshHistory();
  app.showPerms(true, false);
  views::SettingsView view(app, views::PageServices{});
  view.show();
  QImage shot = view.grab().toImage();
  if (const char* out = std::getenv("VOXARO_SHOT")) shot.save(out);
  const auto at = [&](int x, int y) { return shot.pixelColor(x, y).name().toStdString(); };
  EXPECT_EQ(at(5, 30), "#121214") << "window background";
  EXPECT_EQ(at(5, 540), "#0e0e10") << "footer bar";
  const QRect banner = view.banner()->geometry();
  EXPECT_EQ(at(banner.center().x(), banner.top() + 3), "#1f1a12") << "banner fill";
}
