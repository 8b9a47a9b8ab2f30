#pragma once

// The settings pages besides History: Vocabulary, Models (tab "Engine"),
// Keys and Sound, with the Keys page's hold-key picker and shortcut recorder.

#include <QWidget>
#include <optional>

#include "Views+Furniture.h"
#include "Views.h"

class QLineEdit;
class QScrollArea;

namespace murmelo::views {

// The row of chips that chooses the key held to talk: Right Super, Right
// Alt, Right Ctrl. A click stores the choice, also when it is already chosen.
class HoldPicker : public QWidget {
 public:
  explicit HoldPicker(AppModel& app, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // Each chip's rectangle, in order Right Super, Right Alt, Right Ctrl.
  std::vector<std::pair<HoldChoice, QRectF>> chips() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  AppModel& app_;
  AppModel::Subscription sub_;
};

class VocabularyPage : public QWidget {
 public:
  explicit VocabularyPage(AppModel& app, QWidget* parent = nullptr);
  ~VocabularyPage() override;
  QLineEdit* entry() const { return entry_; }
  // Return (false) or Command-Return (true) in the entry field.
  void add(bool replace);
  void rebuild();
  // Rows as shown: first text, second text (empty for words and projects), removable.
  struct RowInfo {
    std::string a, b;
    bool removable;
    QRectF rect;
  };
  std::vector<RowInfo> rows() const;
  void removeRow(size_t index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class List;
  AppModel& app_;
  AppModel::Subscription sub_;
  QLineEdit* entry_;
  QScrollArea* scroll_;
  List* list_;
};

class ModelsPage : public furniture::PaintedPage {
 public:
  ModelsPage(AppModel& app, ModelFacts facts, QWidget* parent = nullptr);
  // Each card's model and its click rectangle (the gap below included).
  std::vector<std::pair<VoiceModel, QRectF>> cards() const;
  void relayout() override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void relayoutCards();
  double cardHeight(VoiceModel m, double width) const;
  double descriptionWidth(VoiceModel m, double width) const;
  double sizeWidth(VoiceModel m) const;
  double chipWidth() const;

  AppModel& app_;
  ModelFacts facts_;
  double footY_ = 0;
  AppModel::Subscription sub_;
  std::vector<std::pair<VoiceModel, QRectF>> cards_;
};

class KeysPage : public furniture::PaintedPage {
 public:
  KeysPage(AppModel& app, std::function<void()> askAccessibility, QWidget* parent = nullptr);
  ~KeysPage() override;
  bool recording() const { return recording_; }
  void startRecording();
  void stopRecording();
  Switch* loginSwitch() const { return login_; }
  HoldPicker* holdPicker() const { return picker_; }
  void relayout() override;
  // Named areas: "hold rightOption", "shortcut", "reset", "allow mic", "allow ax".

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* e) override;

 private:
  AppModel& app_;
  std::function<void()> askAccessibility_;
  AppModel::Subscription sub_;
  Switch* login_;
  HoldPicker* picker_;
  bool recording_ = false;
  bool monitoring_ = false;
  size_t tabOrdered_ = 0;  // the focus buttons the login switch was last put after
};

class SoundPage : public QWidget {
 public:
  explicit SoundPage(AppModel& app, QWidget* parent = nullptr);
  Switch* soundsSwitch() const { return sounds_; }
  Switch* musicSwitch() const { return music_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  AppModel& app_;
  AppModel::Subscription sub_;
  Switch* sounds_;
  Switch* music_;
};

}  // namespace murmelo::views
