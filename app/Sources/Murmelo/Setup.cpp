/*
 * Runs the onboarding window: one page at a time, with a progress bar, Back and a main button
 * around it. The free functions decide from plain values which page a step shows, when it is ready
 * and what the result line says. A press on a button only writes the new step to the AppModel. The
 * model's notice then reaches SetupView::changed(), which swaps the page, moves the bar, updates
 * the keys and starts or stops the microphone test. Pages use the view and its TalkModel, so they
 * have to be destroyed before either.
 */
#include "Setup.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "AppModel.h"
#include "Keys.h"
#include "Platform/Format.h"
#include "Platform/Session.h"
#include "Recorder.h"
#include "Texts.h"
#include "Theme.h"
#include "Wave+Talk.h"

namespace murmelo::setup {

const char* welcomeBody() { return texts::welcomeBody; }

// ---- pure pieces --------------------------------------------------------------------

PageKind pageFor(long long step) {
  // Any value other than 0, 1 or 2 leads to the last page, so a stored step that is out of range
  // still shows something.
  switch (step) {
    case 0: return PageKind::welcome;
    case 1: return PageKind::permissions;
    case 2: return PageKind::micTest;
    default: return PageKind::tryIt;
  }
}

// Gates the main button and fills the last part of the bar. The microphone is asked for again at
// step 2, so losing it there blocks the way on. At step 3 any text will do, whether spoken or
// typed.
bool ready(long long step, const Perms& perms, const std::string& box) {
  switch (step) {
    case 1: return perms.mic && perms.ax;
    case 2: return perms.mic;
    case 3: return !box.empty();
    default: return true;
  }
}

const char* mainLabel(long long step) {
  if (step == 0) return "Start setup";
  if (step >= 3) return "Finish setup";
  return "Continue";
}

bool showsProgress(long long step) { return step >= 1; }

// Steps 1, 2 and 3 give 0.25, 0.5 and 0.75, and text in the box at step 3 completes it to 1. A
// step of 5 would come to 1.25 and is held at 1.
double progressFraction(long long step, bool isReady) {
  if (!showsProgress(step)) return 0;
  if (step == 3 && isReady) return 1;
  // A step past the last one the view moves to keeps the bar inside its track.
  return std::clamp(static_cast<double>(step) * 0.25, 0.0, 1.0);
}

// Two things can change the usual text: typing goes through the desktop portal and is not yet
// allowed. Then the row announces the question, or, once a refusal has been recorded, shows the
// note about that.
std::string accessibilityDetail(bool ax) {
  // Said before the desktop's question comes: Allow brings it.
  if (!ax && platform::pasteThroughPortal())
    return platform::typingRefused().empty() ? texts::remoteDesktopAsk : texts::typingRefusedNote;
  return texts::pasteDetail(ax);
}

std::string defaultInput(const std::string& defaultName) { return texts::systemDefault(defaultName); }

// An unset or empty uid, and one whose device is not in the list, all show the system default. The
// stored choice itself is left alone, so the device's name returns when it is plugged in again.
std::string inputLabel(const std::vector<Mic>& devices, const std::optional<std::string>& uid,
                       const std::string& defaultName) {
  if (uid && !uid->empty())
    for (const auto& d : devices)
      if (d.uid == *uid) return d.name;
  return defaultInput(defaultName);
}

std::string writtenText(double wait) {
  return texts::writtenHere(platform::format::fixed(wait, 2));
}

// Looks for known phrases anywhere in the message. Case counts: "Connection timed out" matches,
// while a message that reads only "Timed out" does not.
bool unreachable(const std::string& error) {
  static const char* const signs[] = {"Could not resolve", "Couldn't resolve", "resolve host", "Couldn't connect",
                                      "Could not connect", "Failed to connect", "Connection refused",
                                      "Network is unreachable", "Timeout was reached", "timed out", "offline"};
  for (const char* sign : signs)
    if (error.find(sign) != std::string::npos) return true;
  return false;
}

// The order of the checks is the priority: written words, a running download, a failed one, the
// missing permission, then nothing. A new attempt therefore hides the error of the one before.
// Written words need both a last dictation and text in the box, so emptying the box brings the
// other lines back.
ResultLine resultLine(const ResultInputs& in) {
  if (in.last && !in.box.empty()) {
    if (platform::noGlobalKeys())
      return {ResultLine::written, writtenText(in.last->wait),
              texts::noGlobalKeysHowTo(platform::gnomeDesktop(), QSystemTrayIcon::isSystemTrayAvailable(),
                                       platform::toggleCommand())};
    return {ResultLine::written, writtenText(in.last->wait), texts::livesInTray(in.hold, in.tap)};
  }
  if (in.download)
    return {ResultLine::downloading,
            "Downloading voice model \u2014 " + std::to_string(wholePercent(*in.download)) + "% of " + in.size +
                ". Ready as soon as it finishes.",
            {}};
  if (in.downloadFailed) {
    const std::string what = unreachable(*in.downloadFailed)
                                 ? std::string(texts::modelUnreachable)
                                 : "The voice model didn't download (" + *in.downloadFailed + ").";
    // The last value sets `retry`. Only this result has it, and it is what makes the page offer a
    // button.
    return {ResultLine::failed, what, texts::modelByHand(in.modelFolder, in.modelId), true};
  }
  if (!in.ax) return {ResultLine::clipboard, texts::clipboardOnly(), {}};
  return {};
}

// Without a model nothing can be dictated yet, so the placeholder points to typing, which also
// makes the last step ready.
const char* boxPlaceholder(bool modelHere) {
  return modelHere ? "Say \u201cThis is my first recording with Voxaro.\u201d" : texts::typeToFinish;
}

// Hands out functions and not values, so that the page gets a fresh reading each time it asks.
Devices systemDevices() {
  return {[] { return mic::all(); }, [] { return mic::defaultName(); },
          [](std::function<void()> changed) { return mic::observe(std::move(changed)); }};
}

// ---- the wave's view of the model ---------------------------------------------------

namespace {

// Lets the wave follow the AppModel through the TalkModel interface. It stores nothing but a
// reference, so each getter reads the model's present value.
class SetupTalk final : public TalkModel {
 public:
  explicit SetupTalk(AppModel& app) : app_(app) {}
  // Converted by number, so both enums must keep their phases in the same order.
  TalkPhase phase() const override { return static_cast<TalkPhase>(static_cast<int>(app_.phase())); }
  double phaseAt() const override { return app_.phaseAt(); }
  std::optional<double> filmTime() const override { return app_.filmTime(); }
  float level() const override { return app_.level(); }
  std::vector<float> spectrum() const override { return app_.spectrum(); }
  bool panelOpen() const override { return app_.panelOpen(); }
  std::optional<double> asking() const override { return app_.asking(); }
  std::shared_ptr<void> subscribe(std::function<void(Field)> notice) override {
    return app_.subscribe([notice = std::move(notice)](const char* field) {
      // Translates the model's field names into the wave's enum. Fields missing from this table
      // are dropped, so a new one the wave should follow needs an entry here.
      static const std::pair<const char*, Field> names[] = {
          {fields::phase, Field::phase},       {fields::phaseAt, Field::phaseAt},
          {fields::filmTime, Field::filmTime}, {fields::level, Field::level},
          {fields::spectrum, Field::spectrum}, {fields::panelOpen, Field::panelOpen},
          {fields::asking, Field::asking}};
      for (const auto& [name, f] : names)
        if (std::string_view(field) == name) return notice(f);
    });
  }

 private:
  AppModel& app_;
};

constexpr double kPadX = 28, kTop = 44, kBottom = 28, kBarHeight = 3.5, kBarGap = 26, kButtonHeight = 38,
                 kButtonGap = 14;

// backRect() measures with this font and paintEvent() draws with it; two different fonts would put
// the label outside its click area.
QFont backFont() { return Theme::font(13.5, QFont::Medium); }

}  // namespace

// ---- SetupView ------------------------------------------------------------------------

SetupView::SetupView(AppModel& app, std::function<void()> done, std::function<void()> askAccessibility,
                     QWidget* parent)
    : SetupView(app, std::move(done), std::move(askAccessibility), systemDevices(), parent) {}

// The bar takes its target at once, so the window opens without a slide. Both keys are made before
// showPage(), which ends in placeKeys() and uses them. The subscription comes last, so that no
// notice finds the view half built.
SetupView::SetupView(AppModel& app, std::function<void()> done, std::function<void()> askAccessibility,
                     Devices devices, QWidget* parent)
    : QWidget(parent),
      app_(app),
      done_(std::move(done)),
      askAccessibility_(std::move(askAccessibility)),
      devices_(std::move(devices)),
      talk_(std::make_unique<SetupTalk>(app)),
      step_(app.setupStep()),
      kind_(pageFor(app.setupStep())) {
  setFixedSize(kWidth, kHeight);
  setFocusPolicy(Qt::ClickFocus);
  setFont(Theme::body());
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Theme::bg());
  pal.setColor(QPalette::WindowText, Theme::text());
  setPalette(pal);

  animation_ = new QVariantAnimation(this);
  animation_->setDuration(250);
  QEasingCurve easeOut(QEasingCurve::BezierSpline);
  // An ease-out curve: it starts at full speed and slows down towards the end.
  easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  animation_->setEasingCurve(easeOut);
  QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    shown_ = v.toDouble();
    update();
  });
  shown_ = progressTarget();

  backKey_ = new views::furniture::FocusButton(QStringLiteral("Back"), [this] { tapBack(); }, this);
  mainKey_ = new views::furniture::FocusButton(mainLabel(step_), [this] { tapMain(); }, this);
  showPage();
  sub_ = app_.subscribe([this](const char* field) { changed(field); });
}

// Brings the keyboard and screen reader controls in line with the step, the readiness and the
// page. It has to run after each change to one of these, or Tab would reach a Back that is no
// longer drawn, or a main button that cannot act.
void SetupView::placeKeys() {
  const bool back = backRect().has_value();
  backKey_->setVisible(back);
  if (back) backKey_->place(*backRect(), 4);
  mainKey_->place(mainButtonRect());
  const QString label = QString::fromUtf8(mainLabel(app_.setupStep()));
  if (mainKey_->text() != label) {
    mainKey_->setText(label);
    mainKey_->setAccessibleName(label);
  }
  // Not ready, the main button cannot be pressed: neither by Tab nor by a reader.
  mainKey_->setEnabled(ready());
  // The page's controls first, in their own order, then Back and the main button.
  if (auto* painted = dynamic_cast<views::furniture::PaintedPage*>(page_)) painted->refreshFocusButtons();
  // Qt's focus chain is a ring, so the walk starts after the view and stops on coming back to it.
  // The page's widgets keep their order. With controls a and b, the links set below are a to b, b
  // to Back and Back to the main button.
  std::vector<QWidget*> chain;
  if (page_)
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain())
      if (page_->isAncestorOf(w)) chain.push_back(w);
  chain.push_back(backKey_);
  chain.push_back(mainKey_);
  for (size_t k = 1; k < chain.size(); ++k) QWidget::setTabOrder(chain[k - 1], chain[k]);
}

SetupView::~SetupView() {
  // The pages reach back into the view (focus, the wave's model): they go
  // while everything they use is still here.
  sub_.reset();
  // SetupPage has no meta-object of its own: findChildren alone would take
  // every child widget for a page.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (auto* page = dynamic_cast<SetupPage*>(child)) {
      // The direct children can include a page that showPage() has replaced but whose deferred
      // deletion has not run yet. That one has to go here as well.
      page->detach();
      delete page;
    }
  page_ = nullptr;
}

// Only an open microphone page is rebuilt. Otherwise the new devices are used when that page is
// next made.
void SetupView::setDevices(Devices devices) {
  devices_ = std::move(devices);
  if (kind_ == PageKind::micTest) showPage();
}

bool SetupView::ready() const { return setup::ready(app_.setupStep(), app_.perms(), app_.setupBox()); }

double SetupView::progressTarget() const { return progressFraction(app_.setupStep(), ready()); }

bool SetupView::progressAnimating() const { return animation_->state() == QAbstractAnimation::Running; }

// Jumps to the end of a running slide. shown_ is then set from the target itself, so it does not
// depend on the animation's last value.
void SetupView::finishProgress() {
  if (!progressAnimating()) return;
  animation_->setCurrentTime(animation_->duration());
  animation_->stop();
  shown_ = progressTarget();
  update();
}

// With the bar showing, pages start at 44 + 3.5 + 26 = 73.5; on the welcome page they start at 44.
double SetupView::pageTop() const { return showsProgress(app_.setupStep()) ? kTop + kBarHeight + kBarGap : kTop; }

std::optional<QRectF> SetupView::progressRect() const {
  if (!showsProgress(app_.setupStep())) return std::nullopt;
  return QRectF(kPadX, kTop, kWidth - 2 * kPadX, kBarHeight);
}

std::optional<QRectF> SetupView::backRect() const {
  if (app_.setupStep() < 1) return std::nullopt;
  const QFontMetricsF m(backFont());
  // Centres the word on the middle of the main button, which is higher than the text.
  const double y = kHeight - kBottom - kButtonHeight / 2 - m.height() / 2;
  return QRectF(kPadX, y, m.horizontalAdvance("Back"), m.height());
}

// Takes the width that Back leaves over. On step 0 it starts at 28; with a Back 30 wide it starts
// at 28 + 30 + 14 = 72. The right edge stays put.
QRectF SetupView::mainButtonRect() const {
  double left = kPadX;
  if (auto back = backRect()) left = back->right() + kButtonGap;
  return {left, kHeight - kBottom - kButtonHeight, kWidth - kPadX - left, kButtonHeight};
}

// Checks readiness itself, because Return and mouse presses arrive here without passing the
// disabled key widget. The last step calls the callback and does not raise the step further.
void SetupView::tapMain() {
  if (!ready()) return;
  const long long step = app_.setupStep();
  if (step > 2) {
    if (done_) done_();
    return;
  }
  app_.setSetupStep(step + 1);
}

void SetupView::tapBack() {
  if (app_.setupStep() > 0) app_.setSetupStep(app_.setupStep() - 1);
}

// The flag is set even if the box's page is not showing. showPage() reads it later and gives the
// editor the focus once that page exists.
void SetupView::focusBox() {
  boxFocused_ = true;
  if (auto* page = dynamic_cast<TryItPage*>(page_)) page->editor()->setFocus(Qt::OtherFocusReason);
  update();
  if (page_) page_->update();
}

void SetupView::setBoxFocused(bool focused) {
  if (boxFocused_ == focused) return;
  boxFocused_ = focused;
  if (page_) page_->update();
}

void SetupView::changed(const char* field) {
  const std::string_view f = field;
  // The wave follows these itself; nothing here depends on them.
  if (f == fields::level || f == fields::spectrum) return;
  if (f == fields::setupStep) {
    // step_ remembers the step last handled. The model already holds the new one, so this is the
    // only source for where the bar comes from.
    const long long before = step_, now = app_.setupStep();
    if (now == before) return;
    step_ = now;
    if (pageFor(now) != kind_) showPage();
    // The bar slides between steps; it appears in place when it was hidden.
    const double target = progressTarget();
    // Stopped first, so a new slide begins where the bar stands. Halted at 0.4 on its way to 0.5,
    // it goes on from 0.4 to 0.75.
    animation_->stop();
    if (showsProgress(before) && showsProgress(now) && shown_ != target) {
      animation_->setStartValue(shown_);
      animation_->setEndValue(target);
      animation_->start();
    } else {
      shown_ = target;
    }
    placePage();
    placeKeys();
    update();
    // Comes after the page swap, because focusBox() needs the new page's editor.
    stepChanged(now);
    return;
  }
  if (f == fields::perms || f == fields::setupBox) {
    placeKeys();
    // Readiness alone moves the bar without a slide.
    const double target = progressTarget();
    // A slide already under way is given the new end and keeps running. Otherwise the bar jumps,
    // for example from 0.75 to 1 when the first text lands in the box.
    if (progressAnimating())
      animation_->setEndValue(target);
    else
      shown_ = target;
    update();
  }
}

// The test runs on step 2 only: going either way from there stops it.
void SetupView::stepChanged(long long step) {
  if (step == 2) {
    app_.startTest();
    return;
  }
  app_.stopTest();
  if (step == 3) focusBox();
}

// The old page is detached first and deleted later, since this call may come from one of its own
// event handlers. Until the event loop removes it, it is hidden and its wave is switched off.
void SetupView::showPage() {
  if (page_) {
    if (auto* old = dynamic_cast<SetupPage*>(page_)) old->detach();
    if (auto* old = dynamic_cast<MicTestPage*>(page_)) old->wave()->setLive(false);
    page_->hide();
    page_->deleteLater();
    page_ = nullptr;
  }
  kind_ = pageFor(app_.setupStep());
  switch (kind_) {
    case PageKind::welcome: page_ = new WelcomePage(this); break;
    case PageKind::permissions: page_ = new PermissionsPage(app_, askAccessibility_, this); break;
    case PageKind::micTest: page_ = new MicTestPage(app_, *talk_, devices_, this); break;
    case PageKind::tryIt: page_ = new TryItPage(app_, *this, this); break;
  }
  placePage();
  page_->show();
  placeKeys();
  if (kind_ == PageKind::tryIt && boxFocused_)
    static_cast<TryItPage*>(page_)->editor()->setFocus(Qt::OtherFocusReason);
}

void SetupView::placePage() {
  if (!page_) return;
  // The page fills the space between its top and the main button, never with a negative height.
  const QRectF r(kPadX, pageTop(), kWidth - 2 * kPadX, std::max(0.0, mainButtonRect().top() - pageTop()));
  // Whole points keep the pages' own drawing on the view's grid.
  page_->setGeometry(static_cast<int>(r.left()), static_cast<int>(std::floor(r.top())), static_cast<int>(r.width()),
                     static_cast<int>(std::floor(r.height())));
}

void SetupView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Escape reaches the view when nothing inside holds the keyboard.
  if (!window()->focusWidget()) setFocus(Qt::OtherFocusReason);
}

void SetupView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    // Hides the window and nothing else: the step, a running test and the box stay.
    window()->hide();
    e->accept();
    return;
  }
  // Return goes to the main button wherever the focus is (the text box keeps
  // its own Return for a new line).
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Does nothing while the step is not ready, but the key counts as handled either way.
    tapMain();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void SetupView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  const QPointF at = e->position();
  // The buttons are tested against the same rects that paintEvent() draws, the main one by its
  // rounded shape. Only presses that miss both go on to dragging the window.
  if (Theme::capsule(mainButtonRect()).contains(at)) return tapMain();
  if (auto back = backRect(); back && back->contains(at)) return tapBack();
  // Elsewhere the background moves the window.
  drag_.press(this, e);
}

void SetupView::mouseMoveEvent(QMouseEvent* e) {
  if (!drag_.move(this, e)) QWidget::mouseMoveEvent(e);
}

void SetupView::mouseReleaseEvent(QMouseEvent* e) {
  drag_.release();
  QWidget::mouseReleaseEvent(e);
}

void SetupView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF all(0, 0, kWidth, kHeight);
  QLinearGradient bg(0, 0, 0, kHeight);
  bg.setColorAt(0, Theme::hex(0x161619));
  bg.setColorAt(1, Theme::hex(0x0F0F11));
  p.fillRect(all, bg);

  // A highlight one unit high along the top edge: invisible for the first 12 % of the width,
  // rising to 0.48 white in the middle and falling off in the same way.
  QLinearGradient top(0, 0, kWidth, 0);
  top.setColorAt(0, Qt::transparent);
  top.setColorAt(0.12, QColor::fromRgbF(1, 1, 1, 0));
  top.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0.48f));
  top.setColorAt(0.88, QColor::fromRgbF(1, 1, 1, 0));
  top.setColorAt(1, Qt::transparent);
  p.fillRect(QRectF(0, 0, kWidth, 1), top);

  if (auto bar = progressRect()) {
    p.setPen(Qt::NoPen);
    p.fillPath(Theme::capsule(*bar), Theme::raised());
    const double w = bar->width() * std::clamp(shown_, 0.0, 1.0);
    if (w > 0) {
      const QRectF fill(bar->left(), bar->top(), w, bar->height());
      // The glow: the fill blurred, white at 0.45.
      const double scale = devicePixelRatioF();
      const double margin = 10;
      // A margin of 10 on every side gives the blur room to spread. A fill 100 wide at a scale of
      // 2 needs 240 by 47 pixels.
      QImage glow(static_cast<int>(std::ceil((w + 2 * margin) * scale)),
                  static_cast<int>(std::ceil((bar->height() + 2 * margin) * scale)), QImage::Format_ARGB32_Premultiplied);
      glow.fill(Qt::transparent);
      {
        // The inner block ends this painter before blur() works on the image's pixels.
        QPainter g(&glow);
        g.setRenderHint(QPainter::Antialiasing);
        g.scale(scale, scale);
        g.fillPath(Theme::capsule(QRectF(margin, margin, w, bar->height())), QColor::fromRgbF(1, 1, 1, 0.45f));
      }
      // The image is in device pixels, so the radius grows with the scale and the glow looks
      // equally wide on every screen.
      Theme::blur(glow, 2 * scale);
      glow.setDevicePixelRatio(scale);
      p.drawImage(QPointF(fill.left() - margin, fill.top() - margin), glow);
      p.fillPath(Theme::capsule(fill), Qt::white);
    }
  }

  if (auto back = backRect()) {
    p.setFont(backFont());
    p.setPen(Theme::dim());
    p.drawText(*back, Qt::AlignLeft | Qt::AlignVCenter, "Back");
  }
  const QRectF main = mainButtonRect();
  // The same test that tapMain() makes, so the button looks filled exactly when a press would do
  // something.
  const bool on = ready();
  const QPainterPath shape = Theme::capsule(main.adjusted(0.375, 0.375, -0.375, -0.375));
  if (on)
    p.fillPath(shape, Qt::white);
  else
    Theme::fillAndOutline(p, shape, Theme::raised(), Theme::line());
  p.setFont(Theme::font(13.5, QFont::DemiBold));
  p.setPen(on ? Theme::hex(0x09090B) : Theme::mute());
  p.drawText(main, Qt::AlignCenter, mainLabel(app_.setupStep()));
}

}  // namespace murmelo::setup
