#pragma once

// The talk window: what it reads of the application model (a small
// view-model interface that the shell adapts AppModel to), the wave widget,
// the window's content `RecordingView` and its host `TalkHost`.

#include <QImage>
#include <QMouseEvent>
#include <QPoint>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Wave.h"

namespace platform {
class LayerPanel;
}

namespace murmelo {

// What the talk window and the wave show of the application model.
class TalkModel {
 public:
  enum class Field { phase, phaseAt, filmTime, level, spectrum, panelOpen, asking };
  virtual ~TalkModel() = default;
  virtual TalkPhase phase() const = 0;
  virtual double phaseAt() const = 0;                 // seconds since 2001, or film time
  virtual std::optional<double> filmTime() const = 0;
  virtual float level() const = 0;
  virtual std::vector<float> spectrum() const = 0;
  virtual bool panelOpen() const = 0;
  virtual std::optional<double> asking() const = 0;
  // `notice` runs after every set of a field, naming it; the subscription
  // lasts as long as the returned token is held.
  virtual std::shared_ptr<void> subscribe(std::function<void(Field)> notice) = 0;
};

// The writes the film makes on the model.
class TalkControl : public TalkModel {
 public:
  // Stamps phaseAt (the film clock while it runs, else the reference clock),
  // then sets the phase.
  virtual void setPhase(TalkPhase phase) = 0;
  virtual void setFilmTime(std::optional<double> t) = 0;
  virtual void setLevel(float level) = 0;
  virtual void setSpectrum(std::vector<float> spectrum) = 0;
};

// A plain store of the talk window's fields: for the film's own runs, for
// tests, and as the pattern the shell's adapter follows (store, then notice).
class TalkState final : public TalkControl {
 public:
  TalkPhase phase() const override { return phase_; }
  double phaseAt() const override { return phaseAt_; }
  std::optional<double> filmTime() const override { return filmTime_; }
  float level() const override { return level_; }
  std::vector<float> spectrum() const override { return spectrum_; }
  bool panelOpen() const override { return panelOpen_; }
  std::optional<double> asking() const override { return asking_; }
  std::shared_ptr<void> subscribe(std::function<void(Field)> notice) override;

  void setPhase(TalkPhase phase) override;
  void setFilmTime(std::optional<double> t) override;
  void setLevel(float level) override;
  void setSpectrum(std::vector<float> spectrum) override;
  void setPanelOpen(bool open);
  void setAsking(std::optional<double> seconds);

 private:
  void notify(Field f);

  TalkPhase phase_ = TalkPhase::idle;
  double phaseAt_ = 0;
  std::optional<double> filmTime_;
  float level_ = 0;
  std::vector<float> spectrum_ = std::vector<float>(32, 0.0f);
  bool panelOpen_ = false;
  std::optional<double> asking_;
  std::shared_ptr<std::map<int, std::function<void(Field)>>> watchers_ =
      std::make_shared<std::map<int, std::function<void(Field)>>>();
  int next_ = 0;
};

// One wave's motion and the frames drawn from it. The motion is made on the
// first frame and kept, so a wave keeps its state across takes.
class WaveFrames {
 public:
  WaveFrames(const TalkModel& model, bool window) : model_(model), window_(window) {}
  // The clock: the film time when set, else the reference clock.
  double now() const;
  // Advances the motion to now and returns the plan for `size`.
  WavePlan next(QSizeF size);
  const WaveMotion* motion() const { return motion_ ? &*motion_ : nullptr; }

 private:
  const TalkModel& model_;
  bool window_;
  std::optional<WaveMotion> motion_;
};

// The wave as a widget, in the plain style: the onboarding microphone test.
class Wave : public QWidget {
 public:
  Wave(TalkModel& model, bool window, QWidget* parent = nullptr);
  void setLive(bool live);
  bool live() const { return live_; }
  // Advances and draws one frame at `scale` pixels per point.
  QImage snapshot(double scale);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void schedule();

  TalkModel& model_;
  WaveFrames frames_;
  bool live_ = false;
  QTimer timer_;
  QImage last_;  // the last frame made
  std::shared_ptr<void> watch_;
};

// The still miniature wave (no motion, no clock).
class MiniDitherWave : public QWidget {
 public:
  explicit MiniDitherWave(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The talk window's content, 260 × 64 points: the wave, and while a long
// take waits for a second Escape, the plate with "esc" and the prompt.
class RecordingView : public QWidget {
 public:
  static constexpr int width = 260, height = 64;
  explicit RecordingView(TalkModel& model, QWidget* parent = nullptr);

  // Live when the panel is open or the phase is not idle.
  static bool liveFor(const TalkModel& model);
  bool live() const { return liveFor(model_); }
  // Whether frames are being produced (live, or a film runs).
  bool running() const { return timer_.isActive(); }
  const WaveMotion* motion() const { return frames_.motion(); }

  // Advances the wave and draws the whole content at `scale`.
  QImage snapshot(double scale);
  // The plan of one frame (advances the wave).
  WavePlan plan();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void changed(TalkModel::Field f);

  TalkModel& model_;
  WaveFrames frames_;
  QTimer timer_;
  std::shared_ptr<void> watch_;
};

// Moves a window by a press and drag on one of its widgets: the window
// manager does it when it can, else (no window manager, or an unmanaged
// window) the window follows the pointer.
class WindowDrag {
 public:
  // A left press: the drag begins. Answers whether it was a left press.
  bool press(QWidget* widget, QMouseEvent* event);
  // Whether the move belonged to a drag by hand.
  bool move(QWidget* widget, QMouseEvent* event);
  void release() { grab_.reset(); }

 private:
  std::optional<QPoint> grab_;  // press point relative to the window, while dragging by hand
};

// The talk panel's content view. Made without a parent it is the panel
// itself: frameless, above other windows, never taking focus (unmanaged
// under X11 and Xwayland; natively on Wayland a layer-shell surface where
// the compositor has that, the widget then only its model), translucent
// where a compositor runs. A press anywhere drags the panel; the content
// gets no clicks.
class TalkHost : public QWidget {
 public:
  explicit TalkHost(TalkModel& model, QWidget* parent = nullptr);
  ~TalkHost() override;
  RecordingView* content() const { return view_; }
  // Whether an X11 compositing manager runs (translucent windows show).
  static bool compositing();
  // The layer-shell surface the panel is shown as, natively on Wayland.
  const platform::LayerPanel* layer() const { return layer_.get(); }
  void setVisible(bool visible) override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void present();

  RecordingView* view_;
  WindowDrag drag_;
  std::unique_ptr<platform::LayerPanel> layer_;
  QTimer frames_;  // the layer surface's frames, while it shows
};

}  // namespace murmelo
