#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "Platform/Format.h"
#include "Texts.h"
#include "Theme.h"
#include "Views.h"

namespace murmelo::views {

namespace {

constexpr double kInsetX = 12, kBottom = 16, kRowPadX = 14, kRowPadY = 12, kRowGap = 14, kLineGap = 5;

QFont textFont() { return Theme::font(13.8); }
QFont metaFont() { return Theme::font(11.2); }
QFont chipFont() { return Theme::font(11.2, QFont::DemiBold); }

QSizeF chipSize() {
  QFontMetricsF m(chipFont());
  return {m.horizontalAdvance(texts::copyChip) + 22, m.height() + 11};
}

// The row's text laid out in its width, with the search words marked.
struct LaidText {
  std::unique_ptr<QTextLayout> layout;
  double height = 0;
};

LaidText layOut(const QString& text, const std::string& query, double width, bool selected) {
  LaidText out;
  out.layout = std::make_unique<QTextLayout>(text, textFont());
  QList<QTextLayout::FormatRange> formats;
  const std::u16string t = text.toStdU16String();
  const std::u16string q = QString::fromStdString(query).toStdU16String();
  for (auto [b, e] : highlightRanges(t, q)) {
    QTextLayout::FormatRange f;
    f.start = b;
    f.length = e - b;
    f.format.setBackground(Theme::mark());
    f.format.setForeground(Theme::hex(0x09090B));
    formats.push_back(f);
  }
  out.layout->setFormats(formats);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  out.layout->setTextOption(option);
  out.layout->beginLayout();
  double y = 0;
  const double spacing = 3;
  for (;;) {
    QTextLine line = out.layout->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(10.0, width));
    line.setPosition({0, y});
    y += line.height() + spacing;
  }
  out.layout->endLayout();
  out.height = std::max(0.0, y - spacing);
  (void)selected;
  return out;
}

}  // namespace

// The list itself, drawn in one widget inside the scroll area.
class HistoryPage::Content : public QWidget {
 public:
  explicit Content(HistoryPage& page) : QWidget(nullptr), page_(page) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
  }

  struct Row {
    Dictation d;
    QRectF body;      // the rounded rectangle
    double dividerY;  // < 0: none
    bool selected = false;
  };
  struct Header {
    QString caption;
    QString count;  // only in the first section
    double y;
  };

  void relayout(double width) {
    rows_.clear();
    headers_.clear();
    AppModel& app = page_.app_;
    const auto days = app.days();
    const auto selected = selectedId(page_.hovered_, app.results());
    double y = 0;
    const double w = width - 2 * kInsetX;
    QFontMetricsF caps(Theme::caps());
    if (days.empty()) {
      empty_ = true;
      setFixedHeight(std::max(200, static_cast<int>(110 + 80)));
      return;
    }
    empty_ = false;
    for (size_t i = 0; i < days.size(); ++i) {
      y += i == 0 ? 12 : 18;
      Header h;
      h.caption = QString::fromStdString(days[i].label).toUpper();
      if (i == 0) h.count = QString::fromStdString(countText(app.query(), app.results().size(), app.total()));
      h.y = y;
      headers_.push_back(h);
      y += caps.height() + 7;
      const auto& ds = days[i].dictations;
      for (size_t j = 0; j < ds.size(); ++j) {
        Row r;
        r.d = ds[j];
        r.selected = selected && ds[j].id == selected;
        const bool aboveSelected = j > 0 && selected && ds[j - 1].id == selected;
        const bool divider = j > 0 && !r.selected && !aboveSelected;
        r.dividerY = -1;
        if (divider) {
          r.dividerY = y + Theme::hairline / 2;
          y += Theme::hairline;
        }
        const double right = chipSize().width();
        const double textWidth = w - 2 * kRowPadX - kRowGap - right;
        LaidText laid = layOut(QString::fromStdString(r.d.text), app.query(), textWidth, r.selected);
        QFontMetricsF meta(metaFont());
        const double column = laid.height + kLineGap + meta.height();
        const double bodyHeight = std::max(column, chipSize().height()) + 2 * kRowPadY;
        r.body = QRectF(kInsetX, y, w, bodyHeight);
        y += bodyHeight;
        rows_.push_back(std::move(r));
      }
    }
    y += kBottom;
    setFixedHeight(static_cast<int>(std::ceil(y)));
  }

  std::optional<long long> idAt(QPointF p) const {
    for (const auto& r : rows_)
      if (r.body.contains(p)) return r.d.id;
    return std::nullopt;
  }

  const std::vector<Row>& rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    AppModel& app = page_.app_;
    if (empty_) {
      auto [first, second] = emptyTexts(app.query(), app.holdKey());
      Theme::TextBlock a(QString::fromStdString(first), {Theme::font(14, QFont::Medium), Theme::dim()});
      Theme::TextBlock b(QString::fromStdString(second), {Theme::small(), Theme::faint()});
      a.draw(p, {(width() - a.size().width()) / 2, 110});
      b.draw(p, {(width() - b.size().width()) / 2, 110 + a.size().height() + 8});
      return;
    }
    for (const auto& h : headers_) {
      Theme::TextBlock caption(h.caption, {Theme::caps(), Theme::faint(), 0.8});
      caption.draw(p, {kInsetX + 14, h.y});
      if (!h.count.isEmpty()) {
        Theme::TextBlock count(h.count, {Theme::caps(), Theme::faint(), 0.8, 0, true});
        count.draw(p, {width() - kInsetX - 14 - count.size().width(), h.y});
      }
    }
    QFontMetricsF meta(metaFont());
    for (const auto& r : rows_) {
      if (r.dividerY >= 0) {
        p.setPen(QPen(Theme::rule(), Theme::hairline));
        p.drawLine(QPointF(r.body.left() + 14, r.dividerY), QPointF(r.body.right() - 14, r.dividerY));
      }
      if (r.selected)
        Theme::fillAndOutline(p, Theme::continuousRect(r.body.adjusted(0.375, 0.375, -0.375, -0.375), 13),
                              Theme::hex(0x1C1C20), Theme::edge());
      const double right = chipSize().width();
      const double textWidth = r.body.width() - 2 * kRowPadX - kRowGap - right;
      LaidText laid = layOut(QString::fromStdString(r.d.text), app.query(), textWidth, r.selected);
      const double column = laid.height + kLineGap + meta.height();
      const double top = r.body.top() + (r.body.height() - column) / 2;
      p.setPen(r.selected ? Theme::text() : Theme::dim());
      laid.layout->draw(&p, {r.body.left() + kRowPadX, top});
      // The metadata row.
      double x = r.body.left() + kRowPadX;
      const double my = top + laid.height + kLineGap;
      const auto piece = [&](const QString& s, const QColor& c, bool digits) {
        Theme::TextBlock t(s, {metaFont(), c, 0, 0, digits});
        t.draw(p, {x, my});
        x += t.size().width() + 6;
      };
      piece(QString::fromStdString(r.d.app), Theme::mute(), false);
      piece("\u00b7", Theme::faint(), false);
      piece(QString::fromStdString(platform::format::fixed(r.d.talk, 1) + "s spoken"), Theme::mute(), true);
      piece("\u00b7", Theme::faint(), false);
      piece(QString::fromStdString(platform::format::fixed(r.d.wait, 2) + "s local"),
            r.selected ? Theme::green() : Theme::mute(), true);
      // The chip or the time.
      if (r.selected) {
        const QSizeF cs = chipSize();
        QRectF chip(r.body.right() - kRowPadX - cs.width(), r.body.center().y() - cs.height() / 2, cs.width(), cs.height());
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(Theme::capsule(chip));
        p.setFont(chipFont());
        p.setPen(Theme::hex(0x09090B));
        p.drawText(chip, Qt::AlignCenter, texts::copyChip);
      } else {
        Theme::TextBlock t(QString::fromStdString(timeLabel(r.d.at)), {metaFont(), Theme::faint(), 0, 0, true});
        t.draw(p, {r.body.right() - kRowPadX - t.size().width(), r.body.center().y() - t.size().height() / 2});
      }
    }
  }

  void mouseMoveEvent(QMouseEvent* e) override { hover(idAt(e->position())); }
  void leaveEvent(QEvent*) override { hover(std::nullopt); }
  void mousePressEvent(QMouseEvent* e) override {
    auto id = idAt(e->position());
    if (!id) return;
    for (const auto& r : rows_)
      if (r.d.id == id) {
        page_.app_.copy(r.d);
        return;
      }
  }

 private:
  void hover(std::optional<long long> id) {
    // Leaving a row clears the hover only if it is still that row's.
    if (id == page_.hovered_) return;
    page_.hovered_ = id;
    relayout(width());
    update();
  }

  HistoryPage& page_;
  std::vector<Row> rows_;
  std::vector<Header> headers_;
  bool empty_ = true;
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
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll_);
}

HistoryPage::~HistoryPage() = default;

void HistoryPage::rebuild() {
  // The scroll bars are hidden, so the list is as wide as the page.
  const int w = std::max(100, width());
  content_->setFixedWidth(w);
  content_->relayout(w);
  content_->update();
}

void HistoryPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  rebuild();
}

std::vector<std::pair<long long, QRectF>> HistoryPage::rowRects() const {
  std::vector<std::pair<long long, QRectF>> out;
  for (const auto& r : content_->rows()) out.emplace_back(r.d.id.value_or(-1), r.body);
  return out;
}

}  // namespace murmelo::views
