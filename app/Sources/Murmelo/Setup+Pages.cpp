// The four onboarding pages and the hold-key picker they share with the Keys page.

#include <QApplication>
#include <QFocusEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "Engine+Catalogue.h"
#include "Keys.h"
#include "Setup.h"
#include "Store.h"
#include "Texts.h"
#include "Theme.h"
#include "Views+Icon.h"
#include "Wave+Talk.h"
#include "Wave.h"

namespace murmelo::setup {

namespace {

constexpr double kPageWidth = 360;

// The disc behind a granted row's icon: the theme's green at 12 % opacity, so the solid green
// glyph drawn over it still stands out.
QColor greenTint() {
  QColor c = Theme::green();
  c.setAlphaF(0.12f);
  return c;
}

// Every page follows the model except the two fields only the wave draws.
bool drawnByWave(const char* field) {
  // Compared as text through string_view. Comparing the two char pointers would only work if equal
  // literals happened to share an address.
  const std::string_view f = field;
  return f == fields::level || f == fields::spectrum;
}

// The page heading: title, subtitle, 6 apart, 22 below. Returns its height.
double heading(QPainter* p, const QString& title, const QString& subtitle, double width) {
  // Called twice for the same page: relayout() passes a null painter and uses only the returned
  // height, paintEvent() passes a real one. Keeping both in one function makes the content below
  // start where the drawn subtitle ends. The subtitle wraps at `width`, so the height depends on
  // the page's width.
  Theme::TextBlock t(title, {Theme::font(22, QFont::DemiBold), Qt::white, -0.4});
  Theme::TextBlock s(subtitle, {Theme::font(13.2), Theme::dim(), 0, 2.5}, width);
  if (p) {
    t.draw(*p, {0, 0});
    s.draw(*p, {0, t.size().height() + 6});
  }
  return t.size().height() + 6 + s.size().height() + 22;
}

// A label with the checkmark glyph before its title.
QSizeF allowedSize() {
  // The glyph's 11.5, a gap of 4, then the word. allowedLabel() uses the same offsets, and
  // detailWidth() reserves this width, so a change here must be made in all of them together.
  const QFontMetricsF m(Theme::font(11.5, QFont::DemiBold));
  return {11.5 + 4 + m.horizontalAdvance("Allowed"), m.height()};
}

// `topLeft` is the corner of the box measured by allowedSize(). drawText() with a point expects
// the baseline, hence the ascent added to the top. The painter is saved and restored so that the
// green pen and small font do not leak into the caller's next drawing.
void allowedLabel(QPainter& p, QPointF topLeft) {
  const QFont f = Theme::font(11.5, QFont::DemiBold);
  const QFontMetricsF m(f);
  Theme::drawGlyph(p, "checkmark", {topLeft.x() + 11.5 / 2, topLeft.y() + m.height() / 2}, 11.5, Theme::green(),
                   QFont::DemiBold);
  p.save();
  p.setFont(f);
  p.setPen(Theme::green());
  p.drawText(QPointF(topLeft.x() + 11.5 + 4, topLeft.y() + m.ascent()), "Allowed");
  p.restore();
}

}  // namespace

// ---- welcome ----------------------------------------------------------------------------

namespace {
const char* const kWelcomeTitle = "Welcome to Voxaro";
// Runs during static initialisation, before there is a QApplication, so welcomeBody() may hand
// back constant text only.
const char* const kWelcomeBody = welcomeBody();
const char* const kWelcomeCaption = "Takes under a minute";
}  // namespace

WelcomePage::WelcomePage(QWidget* parent) : SetupPage(parent) { setAttribute(Qt::WA_TranslucentBackground); }

// Stacks the page from top to bottom, each piece centred on the width. `y` is the running top
// edge: the icon starts at 40 and is 116 high, so with the gap of 18 the title starts at 174. From
// there on the positions depend on measured text heights, and the body wraps at 20 less than the
// page's width.
void WelcomePage::relayout() {
  areas_.clear();
  const double w = width();
  double y = 26 + 14;
  areas_["icon"] = QRectF((w - 116) / 2, y, 116, 116);
  y += 116 + 18;
  Theme::TextBlock title(kWelcomeTitle, {Theme::font(23, QFont::DemiBold), Qt::white, -0.5});
  areas_["title"] = QRectF((w - title.size().width()) / 2, y, title.size().width(), title.size().height());
  y += title.size().height() + 14;
  Theme::TextBlock body(kWelcomeBody, {Theme::font(13.5), Theme::dim(), 0, 2.5}, w - 20);
  areas_["body"] = QRectF((w - body.size().width()) / 2, y, body.size().width(), body.size().height());
  y += body.size().height() + 20;
  areas_["wave"] = QRectF((w - 210) / 2, y, 210, 34);
  y += 34 + 14;
  Theme::TextBlock caption(kWelcomeCaption, {Theme::small(), Theme::faint()});
  areas_["caption"] = QRectF((w - caption.size().width()) / 2, y, caption.size().width(), caption.size().height());
}

// Rebuilds the rects first, so the drawing fits the present width. The names used with areas_ must
// match those written by relayout(): a misspelt one would quietly add an empty rect and draw at
// the origin.
void WelcomePage::paintEvent(QPaintEvent*) {
  relayout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF iconRect = areas_["icon"];
  const QIcon appIcon = QApplication::windowIcon();
  // Without a window icon set on the application, the icon is drawn by code. QIcon paints into
  // whole coordinates only, so its rect is rounded outwards.
  if (!appIcon.isNull())
    appIcon.paint(&p, iconRect.toAlignedRect());
  else
    views::drawAppIcon(p, iconRect);

  Theme::TextBlock title(kWelcomeTitle, {Theme::font(23, QFont::DemiBold, this), Qt::white, -0.5});
  title.draw(p, areas_["title"].topLeft());
  Theme::TextBlock body(kWelcomeBody, {Theme::font(13.5, QFont::Normal, this), Theme::dim(), 0, 2.5}, width() - 20);
  body.draw(p, areas_["body"].topLeft(), Qt::AlignHCenter);

  // The still miniature wave, at 0.85.
  const QRectF waveRect = areas_["wave"];
  const double scale = devicePixelRatioF();
  // The image is allocated in device pixels: 210 by 34 at a scale of 2 gives 420 by 68. Rounding
  // up keeps the last column and row at fractional scales, and the pixel ratio set next makes
  // drawImage() show it at its logical size.
  QImage wave(static_cast<int>(std::ceil(waveRect.width() * scale)), static_cast<int>(std::ceil(waveRect.height() * scale)),
              QImage::Format_ARGB32_Premultiplied);
  wave.setDevicePixelRatio(scale);
  // A new QImage holds undefined pixels, so it is cleared before the wave is painted into it.
  wave.fill(Qt::transparent);
  paintPlan(planMiniWave(waveRect.size()), wave);
  // The painter's opacity applies to everything drawn afterwards. It goes back to 1 below, or the
  // caption would be faded too.
  p.setOpacity(0.85);
  p.drawImage(waveRect.topLeft(), wave);
  p.setOpacity(1);

  Theme::TextBlock caption(kWelcomeCaption, {Theme::small(), Theme::faint()});
  caption.draw(p, areas_["caption"].topLeft());
}

// ---- permissions ------------------------------------------------------------------------

namespace {

// What one permission row shows. `next` marks the row to act on now, which gets the brighter card
// and the white button. `allowName` is the key of the row's button in areas_, and also tells
// relayout() which action the button has.
struct RowSpec {
  const char* icon;
  bool on;
  const char* title;
  std::string detail;
  bool next;
  const char* allowName;
};

// At most one row is `next`. With neither permission it is the microphone, with only the
// microphone it is the second row, and with both it is none. If the second is granted but the
// microphone is not, the microphone row is still the one marked.
std::vector<RowSpec> rowSpecs(const Perms& perms) {
  return {{"mic.fill", perms.mic, "Microphone", "To hear you while you talk.", !perms.mic, "allow mic"},
          {"accessibility", perms.ax, texts::pasteName(), accessibilityDetail(perms.ax), perms.mic && !perms.ax,
           "allow ax"}};
}

// Built on the first call and not at load, since a QFont needs the application object to exist.
const QFont& allowFont() {
  static const QFont f = Theme::font(11.5, QFont::DemiBold);
  return f;
}

// The row's width for its texts: padding, icon, the spacer's least and the trailing item.
double detailWidth(double rowWidth, bool on) {
  // The 26 is the padding of 13 on both sides, 34 the icon's disc, 12 * 3 the gaps and 8 the least
  // spacer. A row 360 wide leaves 256 minus the trailing item. relayout() and paintEvent() both
  // wrap the detail at this width; if they differed, the text would not fit the row's height.
  const double trailing = on ? allowedSize().width() : Theme::capsuleSize("Allow", allowFont(), 13, 5.5).width();
  return rowWidth - 26 - 34 - 12 * 3 - 8 - trailing;
}

}  // namespace

PermissionsPage::PermissionsPage(AppModel& app, std::function<void()> askAccessibility, QWidget* parent)
    : SetupPage(parent), app_(app), askAccessibility_(std::move(askAccessibility)) {
  setAttribute(Qt::WA_TranslucentBackground);
  // A change of permissions alters the heading, the row texts and the buttons, so the rects are
  // rebuilt at once and not just at the next paint. That way clicks are matched against the
  // present rows.
  sub_ = app_.subscribe([this](const char* field) {
    if (drawnByWave(field)) return;
    relayout();
    update();
  });
}

// Rebuilds the drawn rects and the clickable areas together. Both are cleared first, so a row that
// has just been granted loses its button and its click area in the same pass.
void PermissionsPage::relayout() {
  areas_.clear();
  hits_.clear();
  const double w = width();
  double y = heading(nullptr, texts::permissionsHeading(app_.perms().mic), texts::keepsEveryWord, w);
  for (const auto& entry : rowSpecs(app_.perms())) {
    Theme::TextBlock title(entry.title, {Theme::font(13.5, QFont::DemiBold), Theme::text()});
    Theme::TextBlock detail(QString::fromStdString(entry.detail), {Theme::small(), Theme::mute()},
                            detailWidth(w, entry.on));
    const double textH = title.size().height() + 2 + detail.size().height();
    const QSizeF allow = Theme::capsuleSize("Allow", allowFont(), 13, 5.5);
    // The tallest of disc, texts and trailing item decides the height, plus 13 above and below. If
    // the disc is tallest the row is 34 + 26 = 60 high, and the next one starts 70 below its top.
    const double inner = std::max({34.0, textH, entry.on ? allowedSize().height() : allow.height()});
    const QRectF row(0, y, w, inner + 26);
    areas_[std::string("row ") + entry.title] = row;
    if (!entry.on) {
      const QRectF b(row.right() - 13 - allow.width(), row.center().y() - allow.height() / 2, allow.width(),
                     allow.height());
      areas_[entry.allowName] = b;
      if (std::string_view(entry.allowName) == "allow mic")
        hits_.push_back({b, [this] { app_.askMic(); }, QStringLiteral("Allow the microphone")});
      else
        hits_.push_back({b,
                         [this] {
                           // The callback may be empty, and calling an empty std::function throws.
                           if (askAccessibility_) askAccessibility_();
                         },
                         QStringLiteral("Allow ") + QString::fromUtf8(entry.title).toLower()});
    }
    y = row.bottom() + 10;
  }
}

std::vector<PermissionsPage::Row> PermissionsPage::rows() const {
  // The rects must fit the present width and permissions, so this const getter lays the page out
  // first, which rewrites areas_ and hits_. relayout() stores a "row " entry for every spec, so
  // the at() below finds each one.
  const_cast<PermissionsPage*>(this)->relayout();
  std::vector<Row> out;
  for (const auto& entry : rowSpecs(app_.perms()))
    out.push_back({entry.title, entry.detail, entry.on, entry.next, areas_.at(std::string("row ") + entry.title)});
  return out;
}

// Draws into the rects that relayout() has just stored. Text heights are measured again here with
// the same widths and gaps, so any change to a margin or font has to be made in both methods.
void PermissionsPage::paintEvent(QPaintEvent*) {
  relayout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  heading(&p, texts::permissionsHeading(app_.perms().mic), texts::keepsEveryWord, w);
  for (const auto& entry : rowSpecs(app_.perms())) {
    const QRectF row = areas_[std::string("row ") + entry.title];
    // The outline is 0.9 wide and centred on its path. Insetting by half of that, 0.45, keeps the
    // whole stroke inside the row.
    Theme::fillAndOutline(p, Theme::continuousRect(row.adjusted(0.45, 0.45, -0.45, -0.45), 13),
                          entry.next ? Theme::raised() : Theme::card(), entry.next ? Theme::edge() : Theme::line(), 0.9);
    // The disc's centre: 13 of padding plus its radius of 17. The texts start at 13 + 34 + 12 = 59
    // from the row's left edge.
    const QPointF c(row.left() + 13 + 17, row.center().y());
    p.setPen(Qt::NoPen);
    p.setBrush(entry.on ? greenTint() : Theme::raised());
    p.drawEllipse(c, 17, 17);
    Theme::drawGlyph(p, entry.icon, c, 14, entry.on ? Theme::green() : Theme::text(), QFont::DemiBold);

    Theme::TextBlock title(entry.title, {Theme::font(13.5, QFont::DemiBold, this), Theme::text()});
    Theme::TextBlock detail(QString::fromStdString(entry.detail), {Theme::small(), Theme::mute()},
                            detailWidth(w, entry.on));
    // Title and detail are centred as one block, with the gap of 2 between them that relayout()
    // counted into the row's height.
    const double textH = title.size().height() + 2 + detail.size().height();
    const double tx = row.left() + 13 + 34 + 12;
    title.draw(p, {tx, row.center().y() - textH / 2});
    detail.draw(p, {tx, row.center().y() - textH / 2 + title.size().height() + 2});

    // Follows the same test as relayout(), which stores a rect under `allowName` only while the
    // permission is missing.
    if (entry.on) {
      const QSizeF s = allowedSize();
      allowedLabel(p, {row.right() - 13 - s.width(), row.center().y() - s.height() / 2});
    } else {
      Theme::capsuleButton(p, areas_[entry.allowName], "Allow", allowFont(), entry.next ? Theme::white() : Theme::raised(),
                    entry.next ? Theme::hex(0x09090B) : Theme::text());
    }
  }
}

// ---- microphone test ----------------------------------------------------------------------

namespace {

const char* const kMicTitle = "Test your microphone";
const char* const kMicSubtitle = "Speak normally and watch the spectral horizon move. Pick another input if needed.";

const QFont& pickerFont() {
  static const QFont f = Theme::font(12, QFont::DemiBold);
  return f;
}

// The white capsule over the quiet wave while the microphone is not allowed.
class AllowMicButton final : public QWidget {
 public:
  // The widget is exactly as large as its label's capsule, rounded up so that its edge is not cut.
  // The page relies on this fixed size to centre the button in the box. Focus comes by Tab only,
  // so a click does not take the keyboard from elsewhere.
  AllowMicButton(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    setAttribute(Qt::WA_TranslucentBackground);
    const QSizeF s = Theme::capsuleSize(text, pickerFont(), 14, 7);
    setFixedSize(static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height())));
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(text);
  }
  static constexpr const char* text = "Allow Microphone";

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    Theme::capsuleButton(p, QRectF(rect()), text, Theme::font(12, QFont::DemiBold, this), Qt::white, Theme::hex(0x09090B));
    if (hasFocus()) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(views::furniture::focusRing(), 2));
      p.setBrush(Qt::NoBrush);
      // Half of the ring's pen width of 2, so that the stroke is not clipped at the widget's edge.
      const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
      p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Returning without calling the base class leaves the event accepted. Passed on, Return would
    // climb to the SetupView, where it presses the main button. Other keys do go on to the base
    // class.
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      app_.askMic();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  void mousePressEvent(QMouseEvent* e) override {
    // Tests the rounded shape and not the bounding rect, so a press in the empty corners does
    // nothing.
    if (Theme::capsule(QRectF(rect())).contains(e->position())) app_.askMic();
  }

 private:
  AppModel& app_;
};

}  // namespace

// Wave and button are sibling widgets over the same box, so the button is raised to stay on top.
// readDevices() has to run before the first layout, because the width of the picker comes from
// title_. The wave refers to `talk`, which must outlive this page.
MicTestPage::MicTestPage(AppModel& app, TalkModel& talk, const Devices& devices, QWidget* parent)
    : SetupPage(parent), app_(app), devices_(devices) {
  setAttribute(Qt::WA_TranslucentBackground);
  menu_ = new QMenu(this);
  QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { fillMenu(); });
  wave_ = new Wave(talk, false, this);
  // The wave covers the box without taking part in mouse handling: presses over it reach the page
  // instead.
  wave_->setAttribute(Qt::WA_TransparentForMouseEvents);
  wave_->setLive(app_.testing());
  allow_ = new AllowMicButton(app_, this);
  allow_->setVisible(!app_.perms().mic);
  allow_->raise();
  readDevices();
  if (devices_.observe)
    devicesChanged_ = devices_.observe([this] {
      readDevices();
      relayout();
      update();
    });
  // The state is brought up to date before the layout that reads it: readDevices() renews title_,
  // which relayout() measures, and the permission decides whether the button has a rect.
  sub_ = app_.subscribe([this](const char* field) {
    if (drawnByWave(field)) return;
    const std::string_view f = field;
    if (f == fields::testing) wave_->setLive(app_.testing());
    if (f == fields::perms) allow_->setVisible(!app_.perms().mic);
    if (f == fields::micUID) readDevices();
    relayout();
    update();
  });
}

// Any of the device functions may be empty: the list is then empty and the default's name is
// "none". The label is worked out here, so it changes only when this is called: on a change of
// devices or of the chosen input, and when the menu opens.
void MicTestPage::readDevices() {
  list_ = devices_.all ? devices_.all() : std::vector<Mic>{};
  defaultName_ = devices_.defaultName ? devices_.defaultName() : std::string("none");
  title_ = inputLabel(list_, app_.micUID(), defaultName_);
}

// Runs each time the menu is about to show, so inputs plugged in since the last time are listed.
// The first entry stands for the system default and passes no uid. The layout is renewed as well,
// since the fresh reading may have changed the label.
void MicTestPage::fillMenu() {
  readDevices();
  menu_->clear();
  menu_->addAction(QString::fromStdString(defaultInput(defaultName_)), this, [this] { choose(std::nullopt); });
  for (const auto& d : list_) {
    // The uid is captured by value: `d` refers into list_, which the next reading replaces while
    // the action still exists.
    QAction* a = menu_->addAction(QString::fromStdString(d.name), this, [this, uid = d.uid] { choose(uid); });
    a->setData(QString::fromStdString(d.uid));
  }
  relayout();
  update();
}

// No uid means the system default. The choice is stored before the test restarts, so that the new
// run begins with it. Picking the same input again restarts the test as well.
void MicTestPage::choose(std::optional<std::string> uid) {
  app_.setMicUID(std::move(uid));
  // Whatever was picked, the test starts over on it.
  app_.stopTest();
  app_.startTest();
}

void MicTestPage::relayout() {
  areas_.clear();
  hits_.clear();
  const double w = width();
  double y = heading(nullptr, kMicTitle, kMicSubtitle, w);
  const QFontMetricsF m(pickerFont());
  // Glyph 12, gap 5, then the label: a label 100 wide gives a picker 117 wide. paintEvent() starts
  // the text at the same 17. The height is at least 16, even if the font is lower.
  const QRectF picker(0, y, 12 + 5 + m.horizontalAdvance(QString::fromStdString(title_)), std::max(16.0, m.height()));
  areas_["picker"] = picker;
  hits_.push_back({picker,
                   [this] {
                     // Looked up at the time of the click, because the label, and with it the
                     // picker, may have changed width since this handler was made.
                     const QRectF r = areas_["picker"];
                     menu_->popup(mapToGlobal(QPointF(r.left(), r.bottom() + 4).toPoint()));
                   },
                   QStringLiteral("Input: ") + QString::fromStdString(title_), 4});
  y = picker.bottom() + 14;
  const QRectF box(0, y, w, 192);
  areas_["box"] = box;
  if (!app_.perms().mic) {
    const QSizeF s = allow_->size();
    areas_["allow mic"] = QRectF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(),
                                 s.height());
  }
}

// relayout() only computes rects. The two child widgets are moved here, on a resize, with the
// button centred on the box and rounded to whole coordinates. Anything that makes the box move
// without a resize would need to place them again.
void MicTestPage::resizeEvent(QResizeEvent*) {
  relayout();
  const QRectF box = areas_["box"];
  wave_->setGeometry(box.toAlignedRect());
  const QSize s = allow_->size();
  allow_->move(static_cast<int>(std::round(box.center().x() - s.width() / 2.0)),
               static_cast<int>(std::round(box.center().y() - s.height() / 2.0)));
}

void MicTestPage::paintEvent(QPaintEvent*) {
  relayout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  heading(&p, kMicTitle, kMicSubtitle, width());
  const QRectF picker = areas_["picker"];
  Theme::drawGlyph(p, "mic", {picker.left() + 6, picker.center().y()}, 12, Qt::white, QFont::DemiBold);
  p.setFont(Theme::font(12, QFont::DemiBold, this));
  p.setPen(Qt::white);
  p.drawText(QRectF(picker.left() + 17, picker.top(), picker.width() - 17, picker.height()),
             Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(title_));
  // Only the well is drawn here. Qt paints child widgets after their parent, so wave and button
  // appear on top of it.
  const QRectF box = areas_["box"];
  Theme::fillAndOutline(p, Theme::continuousRect(box.adjusted(0.45, 0.45, -0.45, -0.45), 16), Theme::well(),
                        Theme::line(), 0.9);
}

// ---- try it -------------------------------------------------------------------------------

namespace {

const char* const kTryTitle = "Try it";
const char* const kTryBody = "Hold your key and talk, then let go. Your words land below.";

// The editor inside the well: no frame, no background of its own, text 5 in
// from the sides as the placeholder expects.
class BoxEditor final : public QPlainTextEdit {
 public:
  // The editor must let the well beneath show through. It consists of two widgets, the frame and
  // the viewport that holds the text, so both have their background filling turned off and both
  // get the transparent palette.
  explicit BoxEditor(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFont(Theme::body());
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Window, Qt::transparent);
    pal.setColor(QPalette::Text, Theme::text());
    pal.setColor(QPalette::Highlight, Theme::tab());
    pal.setColor(QPalette::HighlightedText, Theme::text());
    setPalette(pal);
    viewport()->setPalette(pal);
    // With no document margin, the text's position comes from two numbers: resizeEvent() insets
    // the editor by 10 and the viewport margin adds 5 at the sides. The text therefore starts 15
    // in and 10 down, exactly where paintEvent() draws the placeholder.
    document()->setDocumentMargin(0);
    setViewportMargins(5, 0, 5, 0);
    setTabChangesFocus(false);
  }
};

constexpr double kBoxHeight = 186;

}  // namespace

// Joins the hold-key picker, the editor and the result line to the model. The editor and the
// model's box mirror each other: typing writes to the model, and a change in the model, such as
// arriving words, comes back through pull().
TryItPage::TryItPage(AppModel& app, SetupView& view, QWidget* parent) : SetupPage(parent), app_(app), view_(view) {
  setAttribute(Qt::WA_TranslucentBackground);
  picker_ = new HoldPicker(app_, this);
  // The chips for the keyboard and screen readers, before the box in the Tab order.
  for (const auto& [choice, rect] : picker_->chips()) {
    // A copy for the lambda, which lives on after the loop's reference is gone.
    const HoldChoice c = choice;
    auto* chip = new views::furniture::FocusButton(QStringLiteral("Hold ") + QString::fromUtf8(texts::holdKey(c)) +
                                                       QStringLiteral(" to talk"),
                                                   [this, c] { app_.setHoldKey(c); }, this);
    chip->setCheckable(true);
    chip->setChecked(app_.holdKey() == c);
    chips_.emplace_back(c, chip);
  }
  editor_ = new BoxEditor(this);
  editor_->setAccessibleName(QStringLiteral("Your first dictation"));
  editor_->installEventFilter(this);
  // Takes over text already in the model before textChanged is connected, so this first fill is
  // not written back.
  pull();
  QObject::connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (!pulling_) app_.setSetupBox(editor_->toPlainText().toStdString());
  });
  sub_ = app_.subscribe([this](const char* field) {
    if (drawnByWave(field)) return;
    if (std::string_view(field) == fields::setupBox) pull();
    if (std::string_view(field) == fields::holdKey)
      for (auto& [c, chip] : chips_) chip->setChecked(app_.holdKey() == c);
    relayout();
    update();
  });
}

// The editor is a child widget, deleted by the base destructor after this class's part is gone.
// Without the filter, its last focus events cannot reach eventFilter() at that point.
TryItPage::~TryItPage() { editor_->removeEventFilter(this); }

void TryItPage::pull() {
  const QString text = QString::fromStdString(app_.setupBox());
  // Typed text comes back here by way of the model's notice. Returning when nothing differs keeps
  // the cursor in place; otherwise every letter typed in the middle would send it to the end.
  if (editor_->toPlainText() == text) return;
  // Keeps the textChanged handler from writing the text back to the model while the model is its
  // source.
  pulling_ = true;
  editor_->setPlainText(text);
  editor_->moveCursor(QTextCursor::End);
  pulling_ = false;
}

bool TryItPage::placeholderShown() const { return app_.setupBox().empty(); }

// Collects a snapshot of the model for resultLine(), which does the choosing. A voice model
// without an entry in the download maps leaves that optional unset. The snapshot is made anew on
// every call, so layout and painting both follow the present state.
ResultLine TryItPage::result() const {
  ResultInputs in;
  in.last = app_.last();
  in.box = app_.setupBox();
  const VoiceModel m = app_.model();
  if (auto it = app_.downloads().find(m); it != app_.downloads().end()) in.download = it->second;
  if (auto it = app_.downloadFailed().find(m); it != app_.downloadFailed().end()) in.downloadFailed = it->second;
  in.size = catalogue::of(m).size;
  in.modelHere = app_.hasStudio() || app_.isHere(m);
  in.modelId = rawValue(m);
  in.modelFolder = (Paths::models() / rawValue(m)).string();
  in.ax = app_.perms().ax;
  in.hold = app_.holdKey();
  in.tap = app_.tapKey();
  return resultLine(in);
}

// Only observes: it tells the view about the editor's focus and then lets the event take its
// normal course.
bool TryItPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_) {
    if (event->type() == QEvent::FocusIn) {
      view_.setBoxFocused(true);
    } else if (event->type() == QEvent::FocusOut) {
      // The box keeps the window's focus while another window is in front.
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) view_.setBoxFocused(false);
    }
  }
  return SetupPage::eventFilter(watched, event);
}

// Lays out from the top down, with the picker at its widget's real size. The result line gets what
// is left below the box, never less than zero. Only a result with `retry` set adds a button and
// its click area.
void TryItPage::relayout() {
  areas_.clear();
  hits_.clear();
  const double w = width();
  Theme::TextBlock title(kTryTitle, {Theme::font(22, QFont::DemiBold), Qt::white, -0.4});
  Theme::TextBlock body(kTryBody, {Theme::body(), Theme::dim()}, w);
  double y = 0;
  areas_["title"] = QRectF(0, y, title.size().width(), title.size().height());
  y += title.size().height() + 6;
  areas_["body"] = QRectF(0, y, body.size().width(), body.size().height());
  y += body.size().height() + 6 + 5;
  areas_["picker"] = QRectF(QPointF(0, y), QSizeF(picker_->size()));
  y += picker_->height() + 16;
  areas_["box"] = QRectF(0, y, w, kBoxHeight);
  y += kBoxHeight + 10;
  areas_["result"] = QRectF(0, y, w, std::max(0.0, height() - y));

  // After a failed download, "Try again" at the line's right starts it anew.
  const ResultLine line = result();
  if (line.retry) {
    const QFontMetricsF m(Theme::font(11.5, QFont::DemiBold));
    const double bw = m.horizontalAdvance(texts::tryAgain) + 26, bh = m.height() + 11;
    const QRectF button(w - bw, y, bw, bh);
    areas_["retry"] = button;
    hits_.push_back({button, [this] { app_.pick(app_.model()); }, QString::fromUtf8(texts::tryAgain)});
    // Where the line and what to do about it end, for the checks.
    const double first =
        Theme::TextBlock(QString::fromStdString(line.text), {Theme::small(), Theme::amber()}, w - bw - 10).size().height();
    // The second text starts under whichever ends lower, the first text or the button. If y is
    // 300, the text 30 high and the button 25, that is 330 against 325, so it starts at 335.
    // paintEvent() repeats this rule when it draws.
    const double below = std::max(y + first, button.bottom()) + 5;
    const double second =
        Theme::TextBlock(QString::fromStdString(line.second), {Theme::small(), Theme::dim()}, w).size().height();
    areas_["result text"] = QRectF(0, y, w, below + second - y);
  }
}

// Chips are matched to the picker's rects by index, so chips() must keep the order it had in the
// constructor. The picker is moved first, because its position shifts the rects into the page's
// coordinates.
void TryItPage::resizeEvent(QResizeEvent*) {
  relayout();
  picker_->move(areas_["picker"].topLeft().toPoint());
  const auto rects = picker_->chips();
  for (size_t k = 0; k < chips_.size() && k < rects.size(); ++k)
    chips_[k].second->place(rects[k].second.translated(picker_->pos()), 6);
  const QRectF box = areas_["box"];
  editor_->setGeometry(box.adjusted(10, 10, -10, -10).toAlignedRect());
}

void TryItPage::paintEvent(QPaintEvent*) {
  relayout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  Theme::TextBlock(kTryTitle, {Theme::font(22, QFont::DemiBold, this), Qt::white, -0.4}).draw(p, areas_["title"].topLeft());
  Theme::TextBlock(kTryBody, {Theme::body(), Theme::dim()}, w).draw(p, areas_["body"].topLeft());

  const QRectF box = areas_["box"];
  // Asks the view and not the editor, so the edge stays bright while another window is in front,
  // in line with what eventFilter() reports.
  const bool focused = view_.boxFocused();
  Theme::fillAndOutline(p, Theme::continuousRect(box.adjusted(0.55, 0.55, -0.55, -0.55), 13), Theme::well(),
                        focused ? Theme::edge() : Theme::line(), 1.1);
  if (placeholderShown())
    Theme::TextBlock(boxPlaceholder(app_.hasStudio() || app_.isHere(app_.model())), {Theme::body(), Theme::faint()},
                     w - 30)
        .draw(p, {box.left() + 15, box.top() + 10});

  const ResultLine line = result();
  const QPointF at = areas_["result"].topLeft();
  switch (line.kind) {
    case ResultLine::none: break;
    case ResultLine::written: {
      const QFont f = Theme::font(11.5, QFont::DemiBold, this);
      const QFontMetricsF m(f);
      Theme::drawGlyph(p, "checkmark", {at.x() + 11.5 / 2, at.y() + m.height() / 2}, 11.5, Theme::green(),
                       QFont::DemiBold);
      Theme::TextBlock first(QString::fromStdString(line.text), {f, Theme::green()});
      first.draw(p, {at.x() + 11.5 + 4, at.y()});
      Theme::TextBlock second(QString::fromStdString(line.second), {Theme::small(), Theme::dim()}, w);
      second.draw(p, {at.x(), at.y() + first.size().height() + 5});
      break;
    }
    case ResultLine::downloading:
    case ResultLine::failed:
    case ResultLine::clipboard: {
      const QColor colour = line.kind == ResultLine::failed ? Theme::amber()
                            : line.kind == ResultLine::clipboard ? Theme::mute() : Theme::dim();
      // Beside the retry button, when there is one.
      const auto retry = areas_.find("retry");
      // With a button the first text wraps 10 before its left edge, the same width that relayout()
      // measured; without one it has the full width.
      const double room = retry == areas_.end() ? w : retry->second.left() - 10;
      Theme::TextBlock first(QString::fromStdString(line.text), {Theme::small(), colour}, room);
      first.draw(p, at);
      if (!line.second.empty()) {
        double y = at.y() + first.size().height() + 5;
        if (retry != areas_.end()) y = std::max(y, retry->second.bottom() + 5);
        Theme::TextBlock(QString::fromStdString(line.second), {Theme::small(), Theme::dim()}, w).draw(p, {at.x(), y});
      }
      break;
    }
  }
  // Only the look of the button is drawn here. Its click is handled through the entry relayout()
  // put in hits_, with the same rect.
  if (auto it = areas_.find("retry"); it != areas_.end()) {
    const QRectF b = it->second;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(b, b.height() / 2, b.height() / 2);
    p.setFont(Theme::font(11.5, QFont::DemiBold, this));
    p.setPen(QColor(0x09, 0x09, 0x0B));
    p.drawText(b, Qt::AlignCenter, texts::tryAgain);
  }
}

}  // namespace murmelo::setup
