/*
 * Builds the settings window: a header with search or title and tab pills, the page area, a
 * permission banner and a footer with statistics and engine state. Input goes to app_, which
 * reports back by field name; changed then decides whether to lay out, repaint or move the focus.
 * Layout, painting and clicks all take the pill rectangles from pills(), so they agree. The
 * footer's metrics start at the right edge of range_, so relayout has to place that button before
 * paintEvent runs.
 */
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QKeyEvent>
#include <QToolButton>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "Theme.h"
#include "Views+Pages.h"
#include "Views.h"

namespace murmelo::views {

namespace {

constexpr double kHeader = 54, kFooter = 42, kLeftInset = 74, kRightInset = 18, kHeaderGap = 11;

QFont pillFont(bool current) { return Theme::font(11.5, current ? QFont::DemiBold : QFont::Medium); }

// The fonts are fixed for the run, so each pill's size is measured once.
QSizeF pillSize(Page page, bool current) {
  // The current flag is part of the key because the heavier font of the current pill measures
  // differently.
  static std::map<std::pair<Page, bool>, QSizeF> known;
  auto it = known.find({page, current});
  if (it != known.end()) return it->second;
  QFontMetricsF m(pillFont(current));
  // Text 40 wide and 14 high gives a pill of 59 by 24.
  return known[{page, current}] = QSizeF(m.horizontalAdvance(tabLabel(page)) + 19, m.height() + 10);
}

// A clear button that is just its glyph.
class ClearButton : public QWidget {
 public:
  ClearButton(std::function<void()> action, QWidget* parent) : QWidget(parent), action_(std::move(action)) {
    setFixedSize(16, 16);
    setCursor(Qt::ArrowCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Theme::drawGlyph(p, "xmark.circle.fill", rect().center() + QPointF(0.5, 0.5), 12, Theme::mute());
  }
  void mousePressEvent(QMouseEvent*) override {
    // Acts on the press, without waiting for the release.
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

}  // namespace

SettingsView::SettingsView(AppModel& app, PageServices services, QWidget* parent)
    : QWidget(parent), app_(app), services_(std::move(services)), shownPage_(app.page()) {
  setFixedSize(748, 560);
  // Qt no longer clears the background, so paintEvent has to fill the whole widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);

  search_ = new QLineEdit(this);
  search_->setFrame(false);
  search_->setFont(Theme::font(14));
  QPalette palette = search_->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, Theme::text());
  palette.setColor(QPalette::PlaceholderText, Theme::faint());
  search_->setPalette(palette);
  search_->setAttribute(Qt::WA_MacShowFocusRect, false);
  search_->setText(QString::fromStdString(app_.query()));
  // textEdited fires only for the user's typing, not for setText, so the text that relayout writes
  // back does not return here as a new query.
  QObject::connect(search_, &QLineEdit::textEdited, [this](const QString& t) { app_.setQuery(t.toStdString()); });
  // Only the query is cleared here; relayout empties the field once the model reports the change.
  clear_ = new ClearButton([this] { app_.setQuery(""); }, this);

  // History is kept outside pages_, so relayout handles it separately and pageView returns null
  // for it.
  history_ = new HistoryPage(app_, this);
  pages_[Page::vocabulary] = new VocabularyPage(app_, this);
  pages_[Page::models] = new ModelsPage(app_, services_.models, this);
  // pages_ holds the scrolling wrapper and not the KeysPage itself, which matters to callers of
  // pageView.
  pages_[Page::keys] = furniture::verticalScroll(new KeysPage(app_, services_.askAccessibility), this);
  pages_[Page::keys]->setObjectName("keys page");
  pages_[Page::sound] = new SoundPage(app_, this);
  banner_ = new PermissionBanner(app_, services_.askAccessibility, this);

  range_ = new QToolButton(this);
  range_->setAutoRaise(true);
  range_->setPopupMode(QToolButton::InstantPopup);
  range_->setFont(Theme::font(11.5, QFont::Medium));
  range_->setStyleSheet(QString("QToolButton { border: none; background: transparent; color: %1; padding: 0; }"
                                "QToolButton::menu-indicator { image: none; width: 0; }")
                            .arg(Theme::dim().name()));
  auto* menu = new QMenu(range_);
  for (StatsRange r : allStatsRanges)
    menu->addAction(rawValue(r), [this, r] { app_.setStatsRange(r); });
  range_->setMenu(menu);

  search_->setAccessibleName(QStringLiteral("Search the history"));
  clear_->setAccessibleName(QStringLiteral("Clear the search"));
  range_->setAccessibleName(QStringLiteral("Statistics period"));
  // Reachable with Tab, while a click leaves the focus where it was.
  range_->setFocusPolicy(Qt::TabFocus);
  // The pills come first in the Tab order, before the page they choose.
  QWidget* previous = nullptr;
  // Buttons are made once, for the pages the model lists at this moment. A page listed later gets
  // a painted pill but no button, and relayout passes over it.
  for (Page page : app_.pages()) {
    auto* key = new furniture::FocusButton(QString::fromUtf8(tabLabel(page)), [this, page] { app_.setPage(page); }, this);
    key->setCheckable(true);
    pillKeys_[page] = key;
    if (previous) QWidget::setTabOrder(previous, key);
    previous = key;
  }
  if (previous) QWidget::setTabOrder(previous, search_);

  // changed() lays out the children, so the subscription comes after they have all been made.
  sub_ = app_.subscribe([this](const char* field) { changed(field); });
  relayout();
  if (app_.page() == Page::history) search_->setFocus();
}

void SettingsView::keyPressEvent(QKeyEvent* e) {
  // Escape closes the window wherever the focus is, unless a field uses it.
  if (e->key() == Qt::Key_Escape) {
    window()->close();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

SettingsView::~SettingsView() = default;

QWidget* SettingsView::pageView(Page page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : it->second;
}

// Works out the strip from its right end. Pills of 60 and 50 in a window 748 wide make w = 6 + 60
// + 2 + 50 = 118, so the first starts at 748 - 18 - 118 + 3 = 615 and the second at 677. The last
// ends at 727, which leaves 3 for the strip's border. The current pill has its own width, so
// changing the page can shift the others too.
std::vector<std::pair<Page, QRectF>> SettingsView::pills() const {
  const auto pages = app_.pages();
  double w = 3 * 2;
  for (size_t i = 0; i < pages.size(); ++i) w += pillSize(pages[i], pages[i] == app_.page()).width() + (i ? 2 : 0);
  double x = width() - kRightInset - w + 3;
  std::vector<std::pair<Page, QRectF>> out;
  for (Page page : pages) {
    const QSizeF s = pillSize(page, page == app_.page());
    out.emplace_back(page, QRectF(x, (kHeader - s.height()) / 2, s.width(), s.height()));
    x += s.width() + 2;
  }
  return out;
}

// Places the children from the model's present state and can be run again at any time. It draws
// nothing itself; callers ask for a repaint where the painted parts change as well.
void SettingsView::relayout() {
  const bool history = app_.page() == Page::history;
  const auto tabs = pills();
  // The 3 is the strip's border around the pills. Without pills the search field may run up to the
  // right inset.
  const double stripLeft = tabs.empty() ? width() - kRightInset : tabs.front().second.left() - 3;
  const double middleLeft = kLeftInset + 26 + kHeaderGap;
  const double middleRight = stripLeft - kHeaderGap;
  search_->setVisible(history);
  search_->setPlaceholderText(QString::fromStdString(searchPrompt(app_.holdKey())));
  const bool showClear = history && !app_.query().empty();
  clear_->setVisible(showClear);
  // The clear button takes its 16 and a gap of 7 from the field only while it shows. The field
  // never gets narrower than 40.
  const double fieldWidth = std::max(40.0, middleRight - middleLeft - (showClear ? 16 + 7 : 0));
  search_->setGeometry(static_cast<int>(middleLeft), static_cast<int>((kHeader - 22) / 2), static_cast<int>(fieldWidth), 22);
  clear_->move(static_cast<int>(middleLeft + fieldWidth + 7), static_cast<int>((kHeader - 16) / 2));
  // setText moves the cursor to the end, so it runs only when the model's query differs. After
  // ordinary typing the two already match and the cursor stays put.
  if (history && search_->text().toStdString() != app_.query()) search_->setText(QString::fromStdString(app_.query()));

  for (const auto& [page, r] : tabs)
    if (auto it = pillKeys_.find(page); it != pillKeys_.end()) {
      it->second->place(r);
      it->second->setChecked(page == app_.page());
    }
  // Rounding up here and down at the bottom keeps the pages off the two hairlines, which this
  // widget paints itself.
  const int top = static_cast<int>(std::ceil(kHeader + Theme::hairline));
  const int bottom = static_cast<int>(std::floor(height() - kFooter - Theme::hairline));
  const bool banner = bannerVisible(app_.perms());
  // The banner takes 56 from the page: 12 lie below it, so one 40 high has 4 above it.
  const int pageBottom = banner ? bottom - 56 : bottom;
  history_->setVisible(history);
  history_->setGeometry(0, top, width(), std::max(0, pageBottom - top));
  for (auto& [page, view] : pages_) {
    // Hidden pages get the same geometry, so a page already has its size when it is shown.
    view->setGeometry(0, top, width(), std::max(0, pageBottom - top));
    view->setVisible(page == app_.page());
  }
  banner_->setVisible(banner);
  if (banner) {
    const int w = width() - 40;
    const int h = banner_->heightForWidth(w);
    banner_->setGeometry(20, bottom - 12 - h, w, h);
    // Keeps the banner above the pages should it be taller than the room left for it.
    banner_->raise();
  }

  // Resized only when the text changes. The width matters beyond the button, since the painted
  // metrics begin at its right edge.
  if (range_->text() != rawValue(app_.statsRange())) {
    range_->setText(rawValue(app_.statsRange()));
    range_->adjustSize();
  }
  range_->move(20, static_cast<int>(height() - kFooter + (kFooter - range_->height()) / 2));
}

void SettingsView::changed(const char* field) {
  // What the shell lays out (its children) and what it paints itself; the
  // pages follow their own fields.
  static const std::set<std::string_view> placed = {fields::query, fields::holdKey, fields::perms};
  // These fields change what paintEvent draws. They go through relayout as well, since a new page
  // moves the pills and a new range resizes its button.
  static const std::set<std::string_view> painted = {fields::page,       fields::statsRange,  fields::stats,
                                                     fields::copiedNote, fields::engineState, fields::model,
                                                     fields::vocabulary};
  const std::string_view f = field;
  // Fields in neither set end here, so frequent changes that do not concern the shell cost only
  // the lookup.
  if (!placed.count(f) && !painted.count(f)) return;
  relayout();
  if (painted.count(f)) update();
  if (f == fields::page) {
    // Focus goes to the search field only on the way into History. A repeated report of the same
    // page leaves the focus alone, which is why shownPage_ is updated after this comparison.
    const bool toHistory = app_.page() == Page::history && shownPage_ != Page::history;
    shownPage_ = app_.page();
    if (toHistory) search_->setFocus();
  }
}

void SettingsView::resizeEvent(QResizeEvent*) {
  relayout();
  update();
}

void SettingsView::mousePressEvent(QMouseEvent* e) {
  for (const auto& [page, r] : pills())
    if (r.contains(e->position())) {
      app_.setPage(page);
      return;
    }
  // Elsewhere the background, and what the pages leave, moves the window.
  drag_.press(this, e);
}

void SettingsView::mouseMoveEvent(QMouseEvent* e) {
  // Moves that are not part of a window drag get Qt's default handling.
  if (!drag_.move(this, e)) QWidget::mouseMoveEvent(e);
}

void SettingsView::mouseReleaseEvent(QMouseEvent* e) {
  drag_.release();
  QWidget::mouseReleaseEvent(e);
}

void SettingsView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Needed on every paint because of the opaque attribute set in the constructor; Qt clips it to
  // the area being repainted.
  p.fillRect(rect(), Theme::bg());
  // Under a page that repaints, only the background shows.
  const QRect dirty = e->rect();
  const double footerTop = height() - kFooter;
  // The one pixel of slack takes in the hairlines. At a height of 560 the footer begins at 518, so
  // a repaint from 100 to 400 touches neither part and returns early.
  const bool header = dirty.top() <= kHeader + 1, footer = dirty.bottom() >= footerTop - 1;
  if (!header && !footer) return;
  // The sheen along the top edge.
  QLinearGradient sheen(0, 0, width(), 0);
  sheen.setColorAt(0.14, Qt::transparent);
  sheen.setColorAt(0.48, QColor::fromRgbF(1, 1, 1, 0.45f));
  sheen.setColorAt(0.68, QColor::fromRgbF(1, 1, 1, 0.16f));
  sheen.setColorAt(0.86, Qt::transparent);
  p.fillRect(QRectF(0, 0, width(), 1), sheen);

  // Header: the icon, the title (pages other than History), the tab strip.
  if (header) {
    // The icon is kept between paints and loaded again only when the window's pixel ratio changes,
    // as on moving to another screen.
    if (icon_.isNull() || iconScale_ != devicePixelRatioF()) {
      iconScale_ = devicePixelRatioF();
      icon_ = Theme::icon("AppIcon", 26, iconScale_);
    }
    p.drawImage(QRectF(kLeftInset, (kHeader - 26) / 2, 26, 26), icon_);
    if (app_.page() != Page::history) {
      const double x = kLeftInset + 26 + kHeaderGap;
      Theme::TextBlock title(tabLabel(app_.page()), {Theme::font(14.5, QFont::DemiBold), Theme::text()});
      title.draw(p, {x, (kHeader - title.size().height()) / 2});
      if (app_.page() == Page::vocabulary) {
        const auto& v = app_.vocabulary();
        Theme::TextBlock count(QString("%1 words \u00b7 %2 repl.").arg(v.words.size()).arg(v.replacements.size()),
                               {Theme::small(), Theme::mute()});
        count.draw(p, {x + title.size().width() + 7, (kHeader - count.size().height()) / 2});
      }
    }
    const auto tabs = pills();
    if (!tabs.empty()) {
      // Reaches 3 beyond the pills on each side, the same border that pills() and relayout allow
      // for.
      QRectF strip(tabs.front().second.left() - 3, tabs.front().second.top() - 3,
                   tabs.back().second.right() - tabs.front().second.left() + 6, tabs.front().second.height() + 6);
      Theme::fillAndOutline(p, Theme::capsule(strip), Theme::well(), Theme::line());
      for (const auto& [page, r] : tabs) {
        const bool current = page == app_.page();
        if (current) Theme::fillAndOutline(p, Theme::capsule(r), Theme::tab(), Theme::edge());
        p.setFont(pillFont(current));
        p.setPen(current ? QColor(Qt::white) : Theme::mute());
        p.drawText(r, Qt::AlignCenter, tabLabel(page));
      }
    }
    p.setPen(QPen(Theme::line(), Theme::hairline));
    // The line is centred half its width below kHeader, so it lies just under the header and
    // relayout starts the pages after it.
    p.drawLine(QPointF(0, kHeader + Theme::hairline / 2), QPointF(width(), kHeader + Theme::hairline / 2));
  }
  if (!footer) return;
  p.setPen(QPen(Theme::line(), Theme::hairline));
  p.drawLine(QPointF(0, footerTop - Theme::hairline / 2), QPointF(width(), footerTop - Theme::hairline / 2));

  // Footer: the range menu (a child), the metrics, the engine status.
  p.fillRect(QRectF(0, footerTop, width(), kFooter), Theme::bar());
  // QRect::right() is one less than the true edge, hence the 1; the 10 is the gap. A button at 20
  // that is 60 wide gives 90. The two lambdas below share x and move it on, so the order of their
  // calls is the order on screen.
  double x = range_->geometry().right() + 1 + 10;
  const double mid = footerTop + kFooter / 2;
  const auto separator = [&] {
    Theme::TextBlock dot("\u00b7", {Theme::body(), Theme::faint()});
    dot.draw(p, {x, mid - dot.size().height() / 2});
    x += dot.size().width() + 10;
  };
  const auto metric = [&](const std::string& value, const char* unit) {
    Theme::TextBlock v(QString::fromStdString(value), {Theme::font(11.5, QFont::DemiBold), Theme::text(), 0, 0, true});
    Theme::TextBlock u(unit, {Theme::font(11.5), Theme::mute()});
    v.draw(p, {x, mid - v.size().height() / 2});
    u.draw(p, {x + v.size().width() + 3, mid - u.size().height() / 2});
    x += v.size().width() + 3 + u.size().width() + 10;
  };
  const Stats& s = app_.stats();
  separator();
  metric(std::to_string(s.wpm()), "WPM");
  separator();
  metric(groupedInteger(s.words), "words");
  separator();
  metric(shortDuration(s.saved()), "saved");

  const double right = width() - 20;
  // While a note is set it takes the place of both the engine's name and its dot.
  if (app_.copiedNote()) {
    Theme::TextBlock note(QString::fromStdString(*app_.copiedNote()), {Theme::font(11.5, QFont::Medium), Theme::green()});
    note.draw(p, {right - note.size().width(), mid - note.size().height() / 2});
  } else {
    Theme::TextBlock name(QString::fromStdString(engineName(app_.hasStudio(), app_.model())),
                          {Theme::font(11.5, QFont::Medium), Theme::dim()});
    name.draw(p, {right - name.size().width(), mid - name.size().height() / 2});
    const auto& e = app_.engineState();
    // Any state other than ready or failed shows amber.
    const QColor dot = e.kind == EngineState::ready ? Theme::green() : e.kind == EngineState::failed ? Theme::red() : Theme::amber();
    // Measured back from the name: a gap of 6, then the dot's radius of 3.25.
    const QPointF c(right - name.size().width() - 6 - 3.25, mid);
    // The glow: the dot's colour, softened; made again only when the colour changes.
    if (glow_.isNull() || glowColour_ != dot) {
      glowColour_ = dot;
      // The dot sits in the middle of a 40 by 40 image, which leaves 16.75 around it for the blur
      // to spread into.
      glow_ = QImage(40, 40, QImage::Format_ARGB32_Premultiplied);
      glow_.fill(Qt::transparent);
      {
        // This painter lives in its own block so that it has finished with the image before the
        // blur changes the pixels.
        QPainter g(&glow_);
        g.setRenderHint(QPainter::Antialiasing);
        QColor soft = dot;
        soft.setAlphaF(0.75f);
        g.setPen(Qt::NoPen);
        g.setBrush(soft);
        g.drawEllipse(QPointF(20, 20), 3.25, 3.25);
      }
      Theme::blur(glow_, 4);
    }
    // Half the image size is taken off so that the glow's centre falls on the dot, which is then
    // drawn sharp on top.
    p.drawImage(QPointF(c.x() - 20, c.y() - 20), glow_);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(c, 3.25, 3.25);
  }
}

}  // namespace murmelo::views
