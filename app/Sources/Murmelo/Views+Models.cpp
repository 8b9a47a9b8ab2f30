/*
 * Shows the offered speech models as clickable cards and keeps the click and tooltip areas in step
 * with the painting. relayoutCards rebuilds cards_, hits_ and footY_ from the page width and the
 * model's current texts; paintEvent runs it first, draws from the result and fills tips_ as it
 * goes. The measuring helpers repeat the fonts and gaps used in the painting, so the two have to
 * change together. A change in the app model only schedules a repaint, and the new layout follows
 * from that.
 */
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Texts.h"
#include "Views+Pages.h"

namespace murmelo::views {

namespace {

constexpr double kMarginX = 22, kTop = 18, kPadX = 14, kPadY = 12, kGap = 11;

const char* const kFootnote = texts::modelsFootnote;

}  // namespace

double ringFraction(double progress) {
  // std::max and std::clamp would pass a NaN through to the integer cast in paintEvent, so
  // non-finite values become 0 first.
  if (!std::isfinite(progress)) progress = 0;
  // The floor keeps a sliver of arc visible at the start: 0 gives 0.02, about 7 degrees, while 1.5
  // is cut to 1.0.
  return std::clamp(std::max(progress, 0.02), 0.0, 1.0);
}

std::string downloadTip(const std::string& name, const std::string& tag, const std::string& size) {
  return "Download " + name + " " + tag + ", " + size;
}

ModelsPage::ModelsPage(AppModel& app, ModelFacts facts, QWidget* parent)
    : PaintedPage(parent), app_(app), facts_(std::move(facts)) {
  // Without tracking, Qt sends move events only while a button is held, so hovering would go
  // unnoticed.
  setMouseTracking(true);
  sub_ = app_.subscribe([this](const char* field) {
    const std::string f = field;
    // Nothing drawn here depends on these two fields, so their changes cost no repaint.
    if (f == fields::level || f == fields::spectrum) return;
    update();
  });
}

std::vector<std::pair<VoiceModel, QRectF>> ModelsPage::cards() const {
  // Lays out afresh so that callers get rectangles for the present width and models even before a
  // paint.
  const_cast<ModelsPage*>(this)->relayoutCards();
  return cards_;
}

void ModelsPage::relayout() { relayoutCards(); }

void ModelsPage::relayoutCards() {
  // The loop below appends, so the old entries have to go first. tips_ stays empty until
  // paintEvent adds to it.
  cards_.clear();
  hits_.clear();
  tips_.clear();
  const double w = width() - 2 * kMarginX;
  double y = kTop + furniture::sectionHeaderHeight(10);
  const std::vector<VoiceModel> offered = facts_.offered ? facts_.offered() : std::vector<VoiceModel>{};
  for (VoiceModel m : offered) {
    const double h = cardHeight(m, w);
    // The click area takes in the 8 pixel gap below the card, so neighbouring areas meet without a
    // dead strip. paintEvent takes the 8 off again.
    QRectF click(kMarginX, y, w, h + 8);
    cards_.emplace_back(m, click);
    hits_.push_back({click, [this, m] { app_.pick(m); }, QStringLiteral("Use ") + QString::fromStdString(facts_.name ? facts_.name(m) : ""),
                     14});
    y += h + 8;
  }
  // The top of the footnote, already past the last gap; with no models offered it is simply where
  // the first card would start.
  footY_ = y;
}

// What is left for the description after the paddings, mark, icon, gaps and right side. With w 600
// and a size text 50 wide, an unselected card leaves 600 - 28 - 17 - 22 - 33 - 81 = 419. The 20
// for the download mark is counted even when none is drawn, so its coming and going does not
// rewrap the text.
double ModelsPage::descriptionWidth(VoiceModel m, double w) const {
  const bool selected = app_.model() == m;
  double right = sizeWidth(m) + kGap + 20;
  if (selected) right += chipWidth() + kGap;
  return std::max(60.0, w - 2 * kPadX - 17 - kGap - 22 - kGap - kGap - right);
}

// Has to agree with the column height in paintEvent: a name of 17 and a description of 15 give 17
// + 2 + 15 = 34, and 58 with the padding. The description is measured at its wrapped width, so
// selecting a model can make its card taller.
double ModelsPage::cardHeight(VoiceModel m, double w) const {
  Theme::TextBlock name(QString::fromStdString(facts_.name ? facts_.name(m) : ""), {Theme::font(13.5, QFont::Medium)});
  Theme::TextBlock line(QString::fromStdString(app_.line(m)), {Theme::small()}, descriptionWidth(m, w));
  const double column = name.size().height() + 2 + line.size().height();
  return std::max(column, 20.0) + 2 * kPadY;
}

double ModelsPage::sizeWidth(VoiceModel m) const {
  Theme::TextBlock t(QString::fromStdString(facts_.size ? facts_.size(m) : ""), {Theme::font(12.5), Theme::dim(), 0, 0, true});
  return t.size().width();
}

double ModelsPage::chipWidth() const {
  QFontMetricsF f(Theme::font(11, QFont::DemiBold));
  // The 16 is the label's inset of 8 on both sides, as painted.
  return f.horizontalAdvance(QString::fromStdString(app_.engineLabel())) + 16;
}

void ModelsPage::paintEvent(QPaintEvent*) {
  // The subscription calls only update(), so heights and click areas may be out of date by now.
  // This also empties tips_, which would otherwise grow with each paint.
  relayoutCards();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Header.
  Theme::TextBlock left("ON-DEVICE SPEECH MODELS", {Theme::caps(), Theme::faint(), 0.8});
  Theme::TextBlock right("SIZE", {Theme::caps(), Theme::faint(), 0.8});
  left.draw(p, {kMarginX + 6, kTop});
  right.draw(p, {width() - kMarginX - 6 - right.size().width(), kTop});

  for (const auto& [m, click] : cards_) {
    const bool selected = app_.model() == m;
    const QRectF card(click.left(), click.top(), click.width(), click.height() - 8);
    // The inset is half the 0.9 outline width, which keeps the stroke inside the card.
    Theme::fillAndOutline(p, Theme::continuousRect(card.adjusted(0.45, 0.45, -0.45, -0.45), 14),
                          selected ? Theme::raised() : Theme::card(), selected ? Theme::edge() : Theme::line(), 0.9);
    const double mid = card.center().y();
    double x = card.left() + kPadX;
    // Selection mark.
    const QRectF mark(x + 0.625, mid - 8.5 + 0.625, 17 - 1.25, 17 - 1.25);
    p.setPen(QPen(selected ? Theme::green() : Theme::faint(), 1.25));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(mark);
    if (selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(Theme::green());
      p.drawEllipse(mark);
      Theme::drawGlyph(p, "checkmark", mark.center(), 8.5, Theme::hex(0x09090B), QFont::Black);
    }
    x += 17 + kGap;
    // Maker's icon.
    const QImage icon = Theme::icon(m == VoiceModel::whisperTurbo ? "openai" : "cohere", 22, devicePixelRatioF());
    p.drawImage(QRectF(x, mid - 11, 22, 22), icon);
    x += 22 + kGap;
    // Name, chip, description.
    const double dw = descriptionWidth(m, card.width());
    Theme::TextBlock name(QString::fromStdString(facts_.name ? facts_.name(m) : ""),
                          {Theme::font(13.5, QFont::Medium), Theme::text()});
    const bool failed = app_.downloadFailed().count(m) > 0;
    Theme::TextBlock line(QString::fromStdString(app_.line(m)), {Theme::small(), failed ? Theme::amber() : Theme::mute()}, dw);
    const double column = name.size().height() + 2 + line.size().height();
    const double top = mid - column / 2;
    name.draw(p, {x, top});
    Theme::TextBlock tag(QString::fromStdString(facts_.tag ? facts_.tag(m) : ""), {Theme::font(10, QFont::DemiBold), Theme::dim()});
    const QRectF chip(x + name.size().width() + 6, top + (name.size().height() - tag.size().height() - 3) / 2,
                      tag.size().width() + 11, tag.size().height() + 3);
    Theme::fillAndOutline(p, Theme::continuousRect(chip, 4.5), Theme::raised(), Theme::line());
    tag.draw(p, {chip.left() + 5.5, chip.top() + 1.5});
    line.draw(p, {x, top + name.size().height() + 2});

    // Right side, from the edge inwards: download state, size, engine chip.
    double r = card.right() - kPadX;
    // A running download wins over the downloaded check. A model that is already there draws
    // nothing and leaves r at the edge, so its size text moves right.
    const auto downloading = app_.downloads().find(m);
    if (downloading != app_.downloads().end()) {
      const QRectF ring(r - 20 + 1, mid - 10 + 1, 18, 18);
      p.setBrush(Qt::NoBrush);
      QPen base(Theme::line(), 2);
      base.setCapStyle(Qt::FlatCap);
      p.setPen(base);
      p.drawEllipse(ring);
      QPen arc(Qt::white, 2);
      arc.setCapStyle(Qt::RoundCap);
      p.setPen(arc);
      // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at 90
      // * 16 puts the start at the top and the minus sign runs it clockwise: a quarter done is
      // -1440.
      p.drawArc(ring, 90 * 16, -static_cast<int>(std::round(ringFraction(downloading->second) * 360 * 16)));
      r -= 20 + kGap;
    } else if (!(facts_.isDownloaded && facts_.isDownloaded(m))) {
      const QRectF arrow(r - 20, mid - 10, 20, 20);
      Theme::drawGlyph(p, "arrow.down.circle", arrow.center(), 18, Theme::dim(), QFont::Light);
      tips_.emplace_back(arrow, QString::fromStdString(downloadTip(facts_.name ? facts_.name(m) : "",
                                                                   facts_.tag ? facts_.tag(m) : "",
                                                                   facts_.size ? facts_.size(m) : "")));
      r -= 20 + kGap;
    }
    Theme::TextBlock size(QString::fromStdString(facts_.size ? facts_.size(m) : ""), {Theme::font(12.5), Theme::dim(), 0, 0, true});
    size.draw(p, {r - size.size().width(), mid - size.size().height() / 2});
    r -= size.size().width() + kGap;
    if (selected) {
      const QColor c = app_.engineReady() ? Theme::green() : Theme::amber();
      Theme::TextBlock label(QString::fromStdString(app_.engineLabel()), {Theme::font(11, QFont::DemiBold), c});
      const QRectF chipRect(r - label.size().width() - 16, mid - label.size().height() / 2 - 3, label.size().width() + 16,
                            label.size().height() + 6);
      QColor fill = c;
      // Only the copy is made faint; the label keeps the full colour.
      fill.setAlphaF(0.12f);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawPath(Theme::capsule(chipRect));
      label.draw(p, {chipRect.left() + 8, chipRect.top() + 3});
    }
  }
  Theme::TextBlock foot(kFootnote, {Theme::small(), Theme::mute()}, width() - 2 * kMarginX - 8);
  foot.draw(p, {kMarginX + 4, footY_ + 8});
}

}  // namespace murmelo::views
