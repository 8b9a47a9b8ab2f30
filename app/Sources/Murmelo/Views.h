#pragma once

// The settings window's content: the shell (header with search or title and
// the tab strip, the page, the permission banner, the footer with the
// statistics and the engine status) and the History page. Everything shown
// is read from the application model; every action is one of its calls.

#include <QImage>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppModel.h"
#include "Wave+Talk.h"

class QLineEdit;
class QScrollArea;
class QToolButton;

namespace murmelo::views {

namespace furniture {
class FocusButton;
}

// ---- pure pieces --------------------------------------------------------------------

// "Words", "Vocab", "Engine", "Keys", "Sound".
const char* tabLabel(Page page);
// 5400 s: "1.5h"; 90 s: "2m"; 59.9 s: "59s".
std::string shortDuration(double seconds);
// "Search words, or hold Right Super…".
std::string searchPrompt(HoldChoice hold);
// The footer's label beside the engine dot.
std::string engineName(bool studio, VoiceModel model);
// The words count with the locale's grouping ("1,234").
std::string groupedInteger(long long value, const std::string& locale = {});
// The banner's sentence for the missing permissions.
std::string bannerText(const Perms& perms);
bool bannerVisible(const Perms& perms);

// The History page's rules.
// Ranges [start, end) of UTF-16 positions in `text` that the search words
// mark: words split at U+0020 only, each found case-insensitively again and
// again from the end of its last match.
std::vector<std::pair<int, int>> highlightRanges(const std::u16string& text, const std::u16string& query);
std::optional<long long> selectedId(std::optional<long long> hovered, const std::vector<Dictation>& results);
// "12 OF 345" while searching, else "345 LOCAL TAKES".
std::string countText(const std::string& query, size_t results, long long total);
// The two lines of the empty page.
std::pair<std::string, std::string> emptyTexts(const std::string& query, HoldChoice hold);
// "21:05", whatever the locale's clock.
std::string timeLabel(Date at);

// The Vocabulary page's entry: trimmed of spaces and tabs (not line breaks).
std::string trimEntry(const std::string& text);
// "teh -> the" and its kin as a replacement; nothing unless exactly two parts.
std::optional<Replacement> parseReplacement(const std::string& text);

// The Keys page's changing subtitles.
std::string holdSubtitle(bool ax);
std::string loginSubtitle(const std::optional<std::string>& failed, ports::LoginStatus status);

// The Models page: what a card shows of its model, handed in by the shell.
struct ModelFacts {
  std::function<std::vector<VoiceModel>()> offered;
  std::function<bool(VoiceModel)> isDownloaded;
  std::function<std::string(VoiceModel)> name;
  std::function<std::string(VoiceModel)> tag;
  std::function<std::string(VoiceModel)> size;
};
// The ring's arc: at least 2 % so a download that just began shows.
double ringFraction(double progress);
// "Download Cohere Transcribe 4-bit, 1.5 GB".
std::string downloadTip(const std::string& name, const std::string& tag, const std::string& size);

// ---- the views ------------------------------------------------------------------------

class HistoryPage;
class PermissionBanner;

// What the pages need from outside the model.
struct PageServices {
  std::function<void()> askAccessibility;  // the system's prompt for synthetic input
  ModelFacts models;
};

// The on/off control: shows `on`, a click calls `set` with the opposite.
class Switch : public QWidget {
 public:
  Switch(bool on, std::function<void(bool)> set, QWidget* parent = nullptr);
  void setOn(bool on);  // the owner's new value; animates there
  bool on() const { return on_; }
  QSize sizeHint() const override { return {34, 20}; }
  void click();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  bool on_;
  double knob_;  // 0 off … 1 on, animated
  std::function<void(bool)> set_;
  class QVariantAnimation* animation_;
};

class SettingsView : public QWidget {
 public:
  SettingsView(AppModel& app, PageServices services, QWidget* parent = nullptr);
  // The page shown for `page`, or null for History (see historyPage()).
  QWidget* pageView(Page page) const;
  ~SettingsView() override;

  QSize sizeHint() const override { return {748, 560}; }
  HistoryPage* historyPage() const { return history_; }
  QLineEdit* searchField() const { return search_; }
  PermissionBanner* banner() const { return banner_; }
  // The pills' rectangles in view coordinates, in tab order (for clicks and checks).
  std::vector<std::pair<Page, QRectF>> pills() const;
  QToolButton* rangeMenu() const { return range_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  void changed(const char* field);
  void relayout();

  AppModel& app_;
  std::map<Page, furniture::FocusButton*> pillKeys_;  // the keyboard's way to the pages
  AppModel::Subscription sub_;
  QLineEdit* search_;
  QWidget* clear_;
  HistoryPage* history_;
  std::map<Page, QWidget*> pages_;
  PageServices services_;
  PermissionBanner* banner_;
  QToolButton* range_;
  Page shownPage_;
  WindowDrag drag_;  // the window moves by its background
  QImage icon_;      // the header's icon at the window's pixel density
  double iconScale_ = 0;  // the density icon_ was made for (its own ratio is rounded to whole pixels)
  QImage glow_;  // the engine dot's glow in `glowColour_`
  QColor glowColour_;
};

class HistoryPage : public QWidget {
 public:
  explicit HistoryPage(AppModel& app, QWidget* parent = nullptr);
  ~HistoryPage() override;
  std::optional<long long> hovered() const { return hovered_; }
  // Row rectangles by dictation id, in list coordinates, for checks; rows
  // far below the view have estimated heights until they come near.
  std::vector<std::pair<long long, QRectF>> rowRects() const;
  QWidget* list() const;
  QScrollArea* scrollArea() const;
  // What the list has done so far: placements of its rows, texts broken
  // into lines to measure a row, and texts laid out to be painted.
  struct Work {
    long long placements = 0, measured = 0, painted = 0;
  };
  const Work& work() const { return work_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  class Content;
  double visibleTop() const;
  double visibleHeight() const;
  double visibleBottom() const;

  AppModel& app_;
  AppModel::Subscription sub_;
  class QLabel* note_;  // what is wrong with the history, above the list
  QScrollArea* scroll_;
  Content* content_;
  std::optional<long long> hovered_;
  std::optional<QPointF> pointer_;  // in the scroll area's viewport, while it is inside
  Work work_;
  friend class Content;
};

class PermissionBanner : public QWidget {
 public:
  PermissionBanner(AppModel& app, std::function<void()> askAccessibility, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QRectF allowRect() const;
  void allow();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  AppModel& app_;
  std::function<void()> askAccessibility_;
};

}  // namespace murmelo::views
