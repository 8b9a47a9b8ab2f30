#include "Wave+Talk.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <cmath>

#include "Platform/Clock.h"
#include "Platform/LayerPanel.h"

namespace murmelo {

// ---- TalkState --------------------------------------------------------------

std::shared_ptr<void> TalkState::subscribe(std::function<void(Field)> notice) {
  const int id = next_++;
  (*watchers_)[id] = std::move(notice);
  std::weak_ptr<std::map<int, std::function<void(Field)>>> weak = watchers_;
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto w = weak.lock()) w->erase(id);
  });
}

void TalkState::notify(Field f) {
  // A copy: a watcher may end its own or another subscription while it runs.
  auto watchers = *watchers_;
  for (auto& [id, fn] : watchers)
    if (watchers_->count(id) && fn) fn(f);
}

void TalkState::setPhase(TalkPhase phase) {
  phaseAt_ = filmTime_ ? *filmTime_ : platform::clock().now();
  notify(Field::phaseAt);
  phase_ = phase;
  notify(Field::phase);
}

void TalkState::setFilmTime(std::optional<double> t) {
  filmTime_ = t;
  notify(Field::filmTime);
}

void TalkState::setLevel(float level) {
  level_ = level;
  notify(Field::level);
}

void TalkState::setSpectrum(std::vector<float> spectrum) {
  spectrum_ = std::move(spectrum);
  notify(Field::spectrum);
}

void TalkState::setPanelOpen(bool open) {
  panelOpen_ = open;
  notify(Field::panelOpen);
}

void TalkState::setAsking(std::optional<double> seconds) {
  asking_ = seconds;
  notify(Field::asking);
}

// ---- frames -----------------------------------------------------------------

double WaveFrames::now() const {
  if (auto t = model_.filmTime()) return *t;
  return platform::clock().now();
}

WavePlan WaveFrames::next(QSizeF size) {
  if (!motion_) motion_.emplace();
  const double t = now();
  motion_->advance(t, model_.level(), model_.spectrum(), window_ ? model_.phase() : TalkPhase::recording,
                   model_.phaseAt());
  return planWave(*motion_, size, t, window_);
}

namespace {

constexpr int frameInterval = 16;  // ms, about one display refresh

double usableScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1; }

// The canvas's size in pixels, without making one.
QSize canvasSize(QSizeF points, double scale) {
  scale = usableScale(scale);
  return {std::max(1, static_cast<int>(std::lround(points.width() * scale))),
          std::max(1, static_cast<int>(std::lround(points.height() * scale)))};
}

QImage canvas(QSizeF points, double scale) {
  scale = usableScale(scale);
  QImage img(canvasSize(points, scale), QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(scale);
  img.fill(Qt::transparent);
  return img;
}

}  // namespace

// ---- Wave -------------------------------------------------------------------

Wave::Wave(TalkModel& model, bool window, QWidget* parent) : QWidget(parent), model_(model), frames_(model, window) {
  setAttribute(Qt::WA_TranslucentBackground);
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(frameInterval);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  watch_ = model_.subscribe([this](TalkModel::Field f) {
    if (f == TalkModel::Field::filmTime) schedule();
    update();
  });
}

void Wave::setLive(bool live) {
  live_ = live;
  schedule();
}

void Wave::schedule() {
  const bool run = live_ || model_.filmTime().has_value();
  if (run && !timer_.isActive()) timer_.start();
  if (!run && timer_.isActive()) timer_.stop();
}

QImage Wave::snapshot(double scale) {
  QImage img = canvas(size(), scale);
  paintPlan(frames_.next(size()), img);
  return img;
}

void Wave::paintEvent(QPaintEvent*) {
  // Frames are made only while the wave runs; paused, a repaint (a notice,
  // an expose) shows the last frame as it was drawn.
  const double scale = devicePixelRatioF();
  const bool resized = last_.isNull() || last_.size() != canvasSize(size(), scale);
  if (timer_.isActive() || resized) last_ = snapshot(scale);
  QPainter p(this);
  p.drawImage(QPointF(0, 0), last_);
}

// ---- MiniDitherWave ---------------------------------------------------------

MiniDitherWave::MiniDitherWave(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void MiniDitherWave::paintEvent(QPaintEvent*) {
  QImage img = canvas(size(), devicePixelRatioF());
  paintPlan(planMiniWave(size()), img);
  QPainter p(this);
  p.drawImage(QPointF(0, 0), img);
}

// ---- RecordingView ----------------------------------------------------------

RecordingView::RecordingView(TalkModel& model, QWidget* parent)
    : QWidget(parent), model_(model), frames_(model, true) {
  setFixedSize(width, height);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(frameInterval);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  watch_ = model_.subscribe([this](TalkModel::Field f) { changed(f); });
  changed(TalkModel::Field::phase);
}

bool RecordingView::liveFor(const TalkModel& model) {
  if (model.panelOpen()) return true;
  return model.phase() != TalkPhase::idle;
}

void RecordingView::changed(TalkModel::Field) {
  const bool run = live() || model_.filmTime().has_value();
  if (run && !timer_.isActive()) timer_.start();
  if (!run && timer_.isActive()) timer_.stop();
  update();
}

WavePlan RecordingView::plan() {
  const QSizeF size(width, height);
  WavePlan plan = frames_.next(size);
  if (auto asking = model_.asking()) {
    WavePlan ask = planAsking(*asking, size, themeMeasure());
    plan.insert(plan.end(), std::make_move_iterator(ask.begin()), std::make_move_iterator(ask.end()));
  }
  return plan;
}

QImage RecordingView::snapshot(double scale) {
  QImage img = canvas(QSizeF(width, height), scale);
  paintPlan(plan(), img);
  return img;
}

void RecordingView::paintEvent(QPaintEvent*) {
  // The content replaces what lies behind it, so a photograph of the panel is
  // clear outside the plate; without a compositor those pixels show black.
  QPainter p(this);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(QPointF(0, 0), snapshot(devicePixelRatioF()));
}

// ---- TalkHost ---------------------------------------------------------------

TalkHost::TalkHost(TalkModel& model, QWidget* parent) : QWidget(parent), view_(new RecordingView(model, this)) {
  setFixedSize(RecordingView::width, RecordingView::height);
  setFocusPolicy(Qt::NoFocus);
  view_->move(0, 0);
  if (!parent) {
    // Window managers focus a managed window when it maps, whatever it asks
    // for; an unmanaged one (override-redirect) no window manager touches,
    // so the program the user dictates into keeps the keyboard.
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) flags |= Qt::X11BypassWindowManagerHint;
    setWindowFlags(flags);
    // Natively on Wayland a toplevel is focused when it maps; a layer
    // surface never takes the keyboard. The widget stays the model of the
    // panel (its place, its content) and is itself never put on screen.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && platform::LayerPanel::offered()) {
      auto layer = std::make_unique<platform::LayerPanel>(QSize(RecordingView::width, RecordingView::height));
      if (layer->usable()) {
        layer_ = std::move(layer);
        setAttribute(Qt::WA_DontShowOnScreen);
        layer_->onDrag = [this](QPoint at) { move(at); };
        frames_.setTimerType(Qt::PreciseTimer);
        frames_.setInterval(frameInterval);
        QObject::connect(&frames_, &QTimer::timeout, this, [this] { present(); });
      }
    }
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Voxaro"));
    // Without a compositor the window stays opaque and its clear corners show black.
    if (compositing()) setAttribute(Qt::WA_TranslucentBackground);
  } else {
    setAttribute(Qt::WA_TranslucentBackground);
  }
}

TalkHost::~TalkHost() = default;

void TalkHost::setVisible(bool visible) {
  QWidget::setVisible(visible);
  if (!layer_) return;
  if (visible) {
    layer_->show(pos());
    present();
    frames_.start();
  } else {
    frames_.stop();
    layer_->hide();
  }
}

void TalkHost::present() {
  if (layer_ && layer_->visible()) layer_->present(view_->snapshot(devicePixelRatioF()));
}

void TalkHost::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (layer_) layer_->move(pos());
}

void TalkHost::mousePressEvent(QMouseEvent* event) {
  // Every press drags the panel; nothing else reacts to it.
  event->accept();
  drag_.press(this, event);
}

void TalkHost::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  drag_.move(this, event);
}

void TalkHost::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  drag_.release();
}

// ---- WindowDrag -------------------------------------------------------------

bool WindowDrag::press(QWidget* widget, QMouseEvent* event) {
  grab_.reset();
  if (event->button() != Qt::LeftButton) return false;
  QWidget* win = widget->window();
  // No window manager moves an unmanaged window: it follows the pointer.
  const bool unmanaged = win->windowFlags() & Qt::X11BypassWindowManagerHint;
  if (QWindow* handle = win->windowHandle(); !unmanaged && handle && handle->startSystemMove()) return true;
  grab_ = event->globalPosition().toPoint() - win->frameGeometry().topLeft();
  return true;
}

bool WindowDrag::move(QWidget* widget, QMouseEvent* event) {
  if (!grab_ || !(event->buttons() & Qt::LeftButton)) return false;
  widget->window()->move(event->globalPosition().toPoint() - *grab_);
  return true;
}

}  // namespace murmelo
