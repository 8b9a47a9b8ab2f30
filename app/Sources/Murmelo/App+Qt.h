#pragma once

// The shell's real parts on Qt and the desktop: the windows, the tray icon
// and menu, the ask command's launcher, the audio files of file runs, and the
// talk window's view of the model.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "Murmelo/App.h"
#include "Murmelo/Wave+Talk.h"
#include "Platform/SerialQueue.h"

class QMenu;
class QSystemTrayIcon;

namespace murmelo {

// The talk window's fields, read from the application model.
class AppTalk final : public TalkControl {
 public:
  explicit AppTalk(AppModel& model);
  TalkPhase phase() const override;
  double phaseAt() const override { return model_.phaseAt(); }
  std::optional<double> filmTime() const override { return model_.filmTime(); }
  float level() const override { return model_.level(); }
  std::vector<float> spectrum() const override { return model_.spectrum(); }
  bool panelOpen() const override { return model_.panelOpen(); }
  std::optional<double> asking() const override { return model_.asking(); }
  std::shared_ptr<void> subscribe(std::function<void(Field)> notice) override;
  void setPhase(TalkPhase phase) override;
  void setFilmTime(std::optional<double> t) override { model_.setFilmTime(t); }
  void setLevel(float level) override { model_.setLevel(level); }
  void setSpectrum(std::vector<float> spectrum) override { model_.setSpectrum(std::move(spectrum)); }

 private:
  AppModel& model_;
};

// The Edit menu's items: the editing keys of every text field, each sent to
// the focused field's slot of that name. Control stands where the other
// platform has Command, as desktops write it:
//   Undo Ctrl+Z, Redo Ctrl+Shift+Z, Cut Ctrl+X, Copy Ctrl+C, Paste Ctrl+V, Select All Ctrl+A.
struct EditKey {
  const char* title;
  const char* slot;   // "undo", "redo", "cut", "copy", "paste", "selectAll"
  const char* chord;  // in QKeySequence's portable text
};
extern const EditKey kEditKeys[6];

// The key the talk window's frame is kept under.
inline constexpr char kTalkFrameKey[] = "NSWindow Frame talk window";

class QtWindows final : public QObject, public shell::Windows {
 public:
  // What fills the settings and setup windows; a placeholder without it.
  struct Content {
    std::function<QWidget*(QWidget* window)> settings;
    std::function<QWidget*(QWidget* window, std::function<void()> done)> setup;
  };
  QtWindows(TalkModel& talk, platform::Defaults& defaults, Content content = {});
  ~QtWindows() override;
  void darkAppearance() override;
  void make(std::function<void()> setupDone, std::function<void(double, double)> panelMoved) override;
  void makeEditKeys() override;
  void showSettings() override;
  void showSetup() override;
  void hideSetup() override;
  bool settingsVisible() const override;
  bool setupVisible() const override;
  bool panelVisible() const override;
  void showPanel() override;
  void hidePanel() override;
  bool applySavedFrame() override;
  std::optional<std::string> savedFrame() const override;
  shell::Frame panelFrame() const override;
  std::vector<shell::Frame> screens() const override;
  std::optional<shell::Frame> mainScreen() const override;
  void movePanel(double x, double y) override;

  QWidget* settings() const { return settings_; }
  QWidget* setup() const { return setup_; }
  QWidget* panel() const { return panel_; }
  QMenu* editMenu() const { return edit_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void saveFrame();
  TalkModel& talk_;
  platform::Defaults& defaults_;
  Content content_;
  QPointer<QWidget> settings_, setup_;
  QPointer<TalkHost> panel_;
  std::unique_ptr<QMenu> edit_;
  std::function<void(double, double)> panelMoved_;
  bool placing_ = false;
};

class QtTray final : public QObject, public shell::Tray {
 public:
  QtTray();
  ~QtTray() override;
  void make(std::function<std::vector<appmenu::Entry>()> opening,
            std::function<void(const appmenu::Entry&)> chose) override;
  void setTint(appmenu::Tint tint) override;
  void say(const std::string& text) override;
  // Makes the items afresh: as the menu opens (and once when it is made,
  // for trays that read it before they say it opens).
  void refresh();
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }
  appmenu::Tint shownTint() const { return tint_; }

 private:
  void fill(QMenu* menu, const std::vector<appmenu::Entry>& entries);
  void popUp();
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::function<std::vector<appmenu::Entry>()> opening_;
  std::function<void(const appmenu::Entry&)> chose_;
  appmenu::Tint tint_ = appmenu::Tint::none;
};

// The waveform symbol, in the colour of the tint (for none a grey that shows
// on light and dark panels alike).
QImage waveformIcon(appmenu::Tint tint, int pixels);
// The tray's image. For none the symbolic icon "voxaro-symbolic", which
// trays that take icons by name find in the icon theme and draw in their
// panel's own colour (its pixels, the grey waveform, serve the others); for
// a colour the waveform in that colour.
QIcon trayIcon(appmenu::Tint tint);
inline constexpr const char* kTrayIconName = "voxaro-symbolic";
// The microphone symbol of the menu's microphone item, light as a template.
QImage micIcon(int pixels);

class PosixLauncher final : public shell::Launcher {
 public:
  std::optional<std::string> run(const std::string& path, std::function<void(int)> ended) override;
};

// Decodes on a queue of its own, one file at a time.
class SpeechAudioFiles final : public shell::AudioFiles {
 public:
  SpeechAudioFiles();
  ~SpeechAudioFiles() override;
  void decode(const std::string& path, std::function<void(Decoded)> done) override;

 private:
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace murmelo
