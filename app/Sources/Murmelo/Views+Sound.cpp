/*
 * Puts two switches on a page, each in a painted card of its own. A click passes through the
 * switch's callback into the app model, and the subscription carries the model's value back to the
 * switch, so a change made elsewhere shows here too. Cards and labels are painted while the
 * switches are child widgets, so painting and resizing take their rectangles from the same
 * function to stay aligned.
 */
#include <QPainter>

#include "Views+Pages.h"

namespace murmelo::views {

SoundPage::SoundPage(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  sounds_ = new Switch(app_.sounds(), [this](bool on) { app_.setSounds(on); }, this);
  sounds_->setAccessibleName("Sound effects");
  music_ = new Switch(app_.pausesMusic(), [this](bool on) { app_.setPausesMusic(on); }, this);
  music_->setAccessibleName("Pause music while you talk");
  sub_ = app_.subscribe([this](const char* field) {
    const std::string f = field;
    if (f == fields::sounds) sounds_->setOn(app_.sounds());
    if (f == fields::pausesMusic) music_->setOn(app_.pausesMusic());
  });
}

namespace {
QRectF soundCard(double width, int index) {
  const double header = furniture::sectionHeaderHeight();
  // The step from card 0 to card 1 leaves room for the second section header, which paintEvent
  // draws at a.bottom() + 18.
  const double top = 18 + header + index * (54 + 18 + header);
  return {22, top, width - 44, 54};
}
}  // namespace

void SoundPage::resizeEvent(QResizeEvent*) {
  const QRectF a = soundCard(width(), 0), b = soundCard(width(), 1);
  sounds_->move(static_cast<int>(a.right() - 14 - 34), static_cast<int>(a.center().y() - 10));
  music_->move(static_cast<int>(b.right() - 14 - 34), static_cast<int>(b.center().y() - 10));
}

void SoundPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF a = soundCard(width(), 0), b = soundCard(width(), 1);
  furniture::sectionHeader(p, {22, 18}, "AUDIO FEEDBACK");
  furniture::card(p, a);
  furniture::rowLabel(p, a.left() + 14, a.center().y(), "Sound effects",
                      "Subtle chime when listening begins and when you release");
  furniture::sectionHeader(p, {22, a.bottom() + 18}, "RECORDING");
  furniture::card(p, b);
  furniture::rowLabel(p, b.left() + 14, b.center().y(), "Pause music while you talk",
                      "Resumes automatically when done; paused music stays off");
}

}  // namespace murmelo::views
