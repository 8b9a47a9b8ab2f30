#include <QGlyphRun>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <unordered_map>

#include "Platform/Format.h"
#include "Texts.h"
#include "Theme.h"
#include "Views.h"

namespace murmelo::views {

namespace {

constexpr double kInsetX = 12, kBottom = 16, kRowPadX = 14, kRowPadY = 12, kRowGap = 14, kLineGap = 5;

// The fonts and the sizes that follow from them: made once, as the fonts
// are fixed for the run.
struct Measures {
  QFont text = Theme::font(13.8), meta = Theme::font(11.2), chip = Theme::font(11.2, QFont::DemiBold);
  QSizeF chipSize;
  double timeWidth;  // "HH:mm" in equal digits is as wide at any hour
  double metaHeight, capsHeight, lineHeight, charWidth;
  Measures() {
    const QFontMetricsF c(chip), t(text);
    chipSize = {c.horizontalAdvance(texts::copyChip) + 22, c.height() + 11};
    timeWidth = Theme::TextBlock("00:00", {meta, Theme::faint(), 0, 0, true}).size().width();
    metaHeight = QFontMetricsF(meta).height();
    capsHeight = QFontMetricsF(Theme::caps()).height();
    lineHeight = t.height();
    charWidth = std::max(1.0, t.averageCharWidth());
  }
};
const Measures& measures() {
  static const Measures m;
  return m;
}

QFont textFont() { return measures().text; }
QFont metaFont() { return measures().meta; }
QFont chipFont() { return measures().chip; }
QSizeF chipSize() { return measures().chipSize; }

// The width the row's text gets beside the chip or the time label.
double textWidthIn(double bodyWidth, bool selected) {
  return bodyWidth - 2 * kRowPadX - kRowGap - (selected ? measures().chipSize.width() : measures().timeWidth);
}

// The text broken into lines in `width`, 3 apart.
std::unique_ptr<QTextLayout> layOut(const QString& text, double width, double* height, bool keep) {
  auto layout = std::make_unique<QTextLayout>(text, textFont());
  // A layout that is painted again and again keeps its shaped glyphs.
  layout->setCacheEnabled(keep);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->beginLayout();
  double y = 0;
  const double spacing = 3;
  for (;;) {
    QTextLine line = layout->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(10.0, width));
    line.setPosition({0, y});
    y += line.height() + spacing;
  }
  layout->endLayout();
  *height = std::max(0.0, y - spacing);
  return layout;
}

// The search words' marks in a laid-out text: their backgrounds and their
// glyphs, cut from the layout. Marks colour the text and never change its
// lines, so the layout is the plain one and marks are drawn over it.
struct Marks {
  std::vector<QRectF> backgrounds;
  QList<QGlyphRun> glyphs;
};
Marks marksOf(const QTextLayout& layout, const std::string& query) {
  Marks out;
  if (query.empty()) return out;
  const auto ranges = highlightRanges(layout.text().toStdU16String(), QString::fromStdString(query).toStdU16String());
  for (auto [b, e] : ranges) {
    for (int i = 0; i < layout.lineCount(); ++i) {
      const QTextLine line = layout.lineAt(i);
      const int from = std::max(b, line.textStart()), to = std::min(e, line.textStart() + line.textLength());
      if (from >= to) continue;
      const double x0 = line.cursorToX(from), x1 = line.cursorToX(to);
      out.backgrounds.emplace_back(std::min(x0, x1), line.y(), std::abs(x1 - x0), line.height());
    }
    out.glyphs += layout.glyphRuns(b, e - b);
  }
  return out;
}

// The copy chip with its white glow, drawn once per pixel density.
const QImage& chipImage(double scale) {
  static std::map<double, QImage> made;
  auto it = made.find(scale);
  if (it != made.end()) return it->second;
  const QSizeF cs = chipSize();
  const double glow = 8;
  const QSizeF whole(cs.width() + 4 * glow, cs.height() + 4 * glow);
  QImage image = Theme::blank(whole, scale);
  const QRectF chip(2 * glow, 2 * glow, cs.width(), cs.height());
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1, 1, 1, 0.14f));
    p.drawPath(Theme::capsule(chip));
  }
  Theme::blur(image, glow * scale);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(Theme::capsule(chip));
    p.setFont(chipFont());
    p.setPen(Theme::hex(0x09090B));
    p.drawText(chip, Qt::AlignCenter, texts::copyChip);
  }
  return made.emplace(scale, std::move(image)).first->second;
}

}  // namespace

// The list, drawn in one widget inside the scroll area. Rows are measured
// as they come within a screen of the visible part, and painted only when
// visible; their line breaks and painted layouts are kept per text and
// width, so a keystroke, a hover or a scroll shapes only the rows that are
// new to the eye.
class HistoryPage::Content : public QWidget {
 public:
  explicit Content(HistoryPage& page) : QWidget(nullptr), page_(page) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
  }

  struct Row {
    const Dictation* d;
    QRectF body;      // the rounded rectangle
    double dividerY;  // < 0: none
    bool selected = false;
  };
  struct Header {
    QString caption;
    QString count;  // only in the first section
    double y;
  };

  // The model's list changed: read it again, when it can be seen.
  void stale() {
    stale_ = true;
    if (!page_.isVisible()) return;
    if (scheduled_) return;
    scheduled_ = true;
    // The notices of one change come together (query, results, total):
    // one layout after the last of them.
    QMetaObject::invokeMethod(
        this, [this] { ensure(); }, Qt::QueuedConnection);
  }

  // Lays out what is stale, now.
  void ensure() {
    scheduled_ = false;
    if (stale_) load();
  }

  void load() {
    stale_ = false;
    AppModel& app = page_.app_;
    days_ = app.days();
    query_ = app.query();
    count_ = QString::fromStdString(countText(app.query(), app.results().size(), app.total()));
    newest_ = app.results().empty() ? std::nullopt : app.results().front().id;
    emptyTexts_ = emptyTexts(app.query(), app.holdKey());
    place();
    update();
  }

  // Places the sections and rows for the selection, the width and the part
  // in view; rows further down than a screen below it get an estimate.
  void place() {
    rows_.clear();
    headers_.clear();
    ++page_.work_.placements;
    if (days_.empty()) {
      setFixedHeight(std::max(200, static_cast<int>(110 + 80)));
      return;
    }
    const auto selected = page_.hovered_ ? page_.hovered_ : newest_;
    const double w = width() - 2 * kInsetX;
    const double reach = page_.visibleBottom() + page_.visibleHeight();
    measuredTo_ = -1;
    const Measures& m = measures();
    double y = 0;
    for (size_t i = 0; i < days_.size(); ++i) {
      y += i == 0 ? 12 : 18;
      headers_.push_back({QString::fromStdString(days_[i].label).toUpper(), i == 0 ? count_ : QString(), y});
      y += m.capsHeight + 7;
      const auto& ds = days_[i].dictations;
      for (size_t j = 0; j < ds.size(); ++j) {
        Row r{&ds[j], {}, -1, selected && ds[j].id == selected};
        const bool aboveSelected = j > 0 && selected && ds[j - 1].id == selected;
        if (j > 0 && !r.selected && !aboveSelected) {
          r.dividerY = y + Theme::hairline / 2;
          y += Theme::hairline;
        }
        double textHeight;
        if (!measure(ds[j].text, textWidthIn(w, r.selected), y < reach, &textHeight) && measuredTo_ < 0) measuredTo_ = y;
        const double column = textHeight + kLineGap + m.metaHeight;
        const double bodyHeight = std::max(column, m.chipSize.height()) + 2 * kRowPadY;
        r.body = QRectF(kInsetX, y, w, bodyHeight);
        y += bodyHeight;
        rows_.push_back(r);
      }
    }
    y += kBottom;
    const int h = static_cast<int>(std::ceil(y));
    if (h != height()) setFixedHeight(h);
  }

  // The view moved: rows that come near are measured.
  void scrolled() {
    if (!stale_ && measuredTo_ >= 0 && page_.visibleBottom() + page_.visibleHeight() > measuredTo_) place();
  }

  std::optional<long long> idAt(QPointF p) const {
    for (const auto& r : rows_)
      if (r.body.contains(p)) return r.d->id;
    return std::nullopt;
  }

  const std::vector<Row>& rows() const { return rows_; }

  void hover(std::optional<long long> id) {
    // Leaving a row clears the hover only if it is still that row's.
    if (id == page_.hovered_) return;
    page_.hovered_ = id;
    if (stale_) return;
    place();
    update();
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    if (stale_) load();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (days_.empty()) {
      const auto& [first, second] = emptyTexts_;
      Theme::TextBlock a(QString::fromStdString(first), {Theme::font(14, QFont::Medium), Theme::dim()});
      Theme::TextBlock b(QString::fromStdString(second), {Theme::small(), Theme::faint()});
      a.draw(p, {(width() - a.size().width()) / 2, 110});
      b.draw(p, {(width() - b.size().width()) / 2, 110 + a.size().height() + 8});
      return;
    }
    const QRectF shown = e->rect();
    for (const auto& h : headers_) {
      if (h.y > shown.bottom() || h.y + 20 < shown.top()) continue;
      Theme::TextBlock caption(h.caption, {Theme::caps(), Theme::faint(), 0.8});
      caption.draw(p, {kInsetX + 14, h.y});
      if (!h.count.isEmpty()) {
        Theme::TextBlock count(h.count, {Theme::caps(), Theme::faint(), 0.8, 0, true});
        count.draw(p, {width() - kInsetX - 14 - count.size().width(), h.y});
      }
    }
    const double metaHeight = measures().metaHeight;
    const double chipWidth = chipSize().width();
    for (const auto& r : rows_) {
      if (r.body.bottom() < shown.top() - 1 || r.body.top() > shown.bottom() + 1) continue;
      if (r.dividerY >= 0) {
        p.setPen(QPen(Theme::rule(), Theme::hairline));
        p.drawLine(QPointF(r.body.left() + 14, r.dividerY), QPointF(r.body.right() - 14, r.dividerY));
      }
      if (r.selected)
        Theme::fillAndOutline(p, Theme::continuousRect(r.body.adjusted(0.375, 0.375, -0.375, -0.375), 13),
                              Theme::hex(0x1C1C20), Theme::edge());
      const Painted& laid = painted(r.d->text, textWidthIn(r.body.width(), r.selected));
      const double textHeight = laid.height;
      const double column = textHeight + kLineGap + metaHeight;
      const double top = r.body.top() + (r.body.height() - column) / 2;
      const QPointF at(r.body.left() + kRowPadX, top);
      p.setPen(r.selected ? Theme::text() : Theme::dim());
      laid.layout->draw(&p, at);
      if (!laid.marks.backgrounds.empty()) {
        // The marked words: dark on the mark colour, over the plain text.
        for (const QRectF& m : laid.marks.backgrounds) p.fillRect(m.translated(at), Theme::mark());
        p.setPen(Theme::hex(0x09090B));
        for (const QGlyphRun& g : laid.marks.glyphs) p.drawGlyphRun(at, g);
      }
      // The metadata row, and the chip or the time.
      p.drawImage(QPointF(r.body.left() + kRowPadX, top + textHeight + kLineGap), metaImage(*r.d, r.selected));
      if (r.selected) {
        const QImage& chip = chipImage(devicePixelRatioF());
        const QSizeF whole = chip.deviceIndependentSize();
        const QPointF centre(r.body.right() - kRowPadX - chipWidth / 2, r.body.center().y());
        p.drawImage(QPointF(centre.x() - whole.width() / 2, centre.y() - whole.height() / 2), chip);
      } else {
        const QImage& time = timeImage(timeLabel(r.d->at));
        const QSizeF ts = time.deviceIndependentSize();
        p.drawImage(QPointF(r.body.right() - kRowPadX - ts.width(), r.body.center().y() - ts.height() / 2), time);
      }
    }
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    page_.pointer_ = e->position() - QPointF(0, page_.visibleTop());
    hover(idAt(e->position()));
  }
  void leaveEvent(QEvent*) override {
    page_.pointer_.reset();
    hover(std::nullopt);
  }
  void mousePressEvent(QMouseEvent* e) override {
    auto id = idAt(e->position());
    if (!id) return;
    for (const auto& r : rows_)
      if (r.d->id == id) {
        page_.app_.copy(*r.d);
        return;
      }
  }

 private:
  struct Painted {
    double width = 0;
    double height = 0;
    std::unique_ptr<QTextLayout> layout;
    std::optional<std::string> marked;  // the search that `marks` are of
    Marks marks;
  };

  // The text's height in `width`: known, measured now when `measure`, else
  // estimated from its length (answering false).
  bool measure(const std::string& text, double width, bool now, double* out) {
    auto& known = heights_[text];
    for (const auto& [kw, kh] : known)
      if (kw == width) {
        *out = kh;
        return true;
      }
    if (!now) {
      const Measures& m = measures();
      const double perLine = std::max(1.0, std::floor(std::max(10.0, width) / m.charWidth));
      const double lines = std::max(1.0, std::ceil(static_cast<double>(text.size()) / perLine));
      *out = lines * m.lineHeight + (lines - 1) * 3;
      return false;
    }
    ++page_.work_.measured;
    double h = 0;
    layOut(QString::fromStdString(text), width, &h, false);
    if (known.size() >= 4) known.clear();
    known.emplace_back(width, h);
    *out = h;
    return true;
  }

  // The text's layout for painting, with the marks of the current search.
  const Painted& painted(const std::string& text, double width) {
    auto it = layouts_.find(text);
    if (it == layouts_.end() || it->second.width != width) {
      ++page_.work_.painted;
      if (layouts_.size() > 256) layouts_.clear();
      Painted made;
      made.width = width;
      made.layout = layOut(QString::fromStdString(text), width, &made.height, true);
      made.marked = std::nullopt;
      it = layouts_.insert_or_assign(text, std::move(made)).first;
    }
    Painted& laid = it->second;
    if (laid.marked != query_) {
      laid.marks = marksOf(*laid.layout, query_);
      laid.marked = query_;
    }
    return laid;
  }

  // The metadata row, drawn once per dictation and selection.
  const QImage& metaImage(const Dictation& d, bool selected) {
    const std::string key = std::to_string(d.id.value_or(-1)) + (selected ? "s" : "u") + d.app + "\n" +
                            platform::format::fixed(d.talk, 1) + " " + platform::format::fixed(d.wait, 2);
    auto it = metas_.find(key);
    if (it != metas_.end()) return it->second;
    if (metas_.size() > 128) metas_.clear();
    const QString app = QString::fromStdString(d.app);
    const QString talk = QString::fromStdString(platform::format::fixed(d.talk, 1) + "s spoken");
    const QString wait = QString::fromStdString(platform::format::fixed(d.wait, 2) + "s local");
    const std::vector<Theme::TextBlock> pieces = {
        Theme::TextBlock(app, {metaFont(), Theme::mute()}),
        Theme::TextBlock("\u00b7", {metaFont(), Theme::faint()}),
        Theme::TextBlock(talk, {metaFont(), Theme::mute(), 0, 0, true}),
        Theme::TextBlock("\u00b7", {metaFont(), Theme::faint()}),
        Theme::TextBlock(wait, {metaFont(), selected ? Theme::green() : Theme::mute(), 0, 0, true}),
    };
    double w = 0, h = 0;
    for (const auto& t : pieces) {
      w += t.size().width() + 6;
      h = std::max(h, t.size().height());
    }
    QImage& image = metas_[key] = blank(QSizeF(w, h));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    double x = 0;
    for (const auto& t : pieces) {
      t.draw(p, {x, 0});
      x += t.size().width() + 6;
    }
    return image;
  }

  const QImage& timeImage(const std::string& label) {
    auto it = times_.find(label);
    if (it != times_.end()) return it->second;
    Theme::TextBlock t(QString::fromStdString(label), {metaFont(), Theme::faint(), 0, 0, true});
    QImage& image = times_[label] = blank(t.size());
    QPainter p(&image);
    t.draw(p, {0, 0});
    return image;
  }

  QImage blank(QSizeF size) const { return Theme::blank(size, devicePixelRatioF()); }


  HistoryPage& page_;
  std::vector<DayGroup> days_;
  std::string query_;
  QString count_;
  std::optional<long long> newest_;
  std::pair<std::string, std::string> emptyTexts_;
  std::vector<Row> rows_;
  std::vector<Header> headers_;
  double measuredTo_ = -1;  // the top of the first estimated row; < 0: all measured
  bool stale_ = true;
  bool scheduled_ = false;
  std::unordered_map<std::string, std::vector<std::pair<double, double>>> heights_;
  std::unordered_map<std::string, Painted> layouts_;
  std::unordered_map<std::string, QImage> metas_;
  std::map<std::string, QImage> times_;  // at most 1440
};

HistoryPage::HistoryPage(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(false);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet("background: transparent;");
  content_ = new Content(*this);
  scroll_->setWidget(content_);
  // A dictation pasted but not kept must not pass unnoticed: the page says
  // what the history could not do, until it is mended.
  note_ = new QLabel(this);
  note_->setWordWrap(true);
  note_->setTextFormat(Qt::PlainText);
  note_->setFont(Theme::small());
  note_->setContentsMargins(static_cast<int>(kInsetX) + 14, 6, static_cast<int>(kInsetX) + 14, 6);
  note_->setStyleSheet("color: " + Theme::amber().name() + "; background: transparent;");
  const auto showNote = [this] {
    note_->setText(QString::fromStdString(app_.historyNote().value_or("")));
    note_->setVisible(app_.historyNote().has_value());
  };
  showNote();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(note_);
  layout->addWidget(scroll_);
  QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, content_, [this] {
    content_->scrolled();
    // The wheel moves the rows under a pointer that stays put: the row
    // now under it is the hovered one.
    if (pointer_) content_->hover(content_->idAt(*pointer_ + QPointF(0, visibleTop())));
  });
  sub_ = app_.subscribe([this, showNote](const char* field) {
    const std::string_view f = field;
    if (f == fields::historyNote) showNote();
    if (f == fields::results || f == fields::total || f == fields::query || f == fields::holdKey) content_->stale();
  });
}

HistoryPage::~HistoryPage() = default;

double HistoryPage::visibleTop() const { return scroll_->verticalScrollBar()->value(); }
double HistoryPage::visibleHeight() const { return std::max(1, scroll_->viewport()->height()); }
double HistoryPage::visibleBottom() const { return visibleTop() + visibleHeight(); }

void HistoryPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The scroll bars are hidden, so the list is as wide as the page.
  const int w = std::max(100, width());
  if (content_->width() != w) {
    content_->setFixedWidth(w);
    content_->place();
  }
}

void HistoryPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  content_->ensure();
}

void HistoryPage::hideEvent(QHideEvent* e) {
  // Coming back starts at the top with no row under the pointer: the newest
  // is selected and in view. A minimised window keeps it.
  if (!e->spontaneous()) {
    hovered_.reset();
    pointer_.reset();
    scroll_->verticalScrollBar()->setValue(0);
  }
  content_->stale();
  QWidget::hideEvent(e);
}

std::vector<std::pair<long long, QRectF>> HistoryPage::rowRects() const {
  content_->ensure();
  std::vector<std::pair<long long, QRectF>> out;
  for (const auto& r : content_->rows()) out.emplace_back(r.d->id.value_or(-1), r.body);
  return out;
}

QWidget* HistoryPage::list() const { return content_; }
QScrollArea* HistoryPage::scrollArea() const { return scroll_; }

}  // namespace murmelo::views
