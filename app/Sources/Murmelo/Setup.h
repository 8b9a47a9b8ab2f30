#pragma once

// The onboarding window's content: welcome, permissions, a microphone test
// with the live wave, and a first dictation into a text box. The view keeps
// no state of its own beyond the text box's focus; the step, the box's text
// and everything shown live in the application model.

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppModel.h"
#include "Views+Pages.h"
#include "Wave+Talk.h"
#include "Values.h"

class QMenu;
class QPlainTextEdit;
class QVariantAnimation;

namespace murmelo {
class Wave;
class TalkModel;
}  // namespace murmelo

namespace murmelo::setup {

// ---- pure pieces --------------------------------------------------------------------

enum class PageKind { welcome, permissions, micTest, tryIt };
PageKind pageFor(long long step);

// Whether the step may be left forward.
bool ready(long long step, const Perms& perms, const std::string& box);
// "Start setup", "Continue", "Finish setup".
const char* mainLabel(long long step);
// The progress bar's fill, 0 to 1 (hidden at steps below 1).
bool showsProgress(long long step);
double progressFraction(long long step, bool ready);

// The welcome page's sentence under the title.
const char* welcomeBody();
// The Accessibility row's detail.
std::string accessibilityDetail(bool ax);

// The input picker: the default entry, and the label for the chosen UID.
std::string defaultInput(const std::string& defaultName);
std::string inputLabel(const std::vector<Mic>& devices, const std::optional<std::string>& uid,
                       const std::string& defaultName);

// The line under the try-it box: the first case that applies.
struct ResultInputs {
  std::optional<Result> last;
  std::string box;
  std::optional<double> download;          // the chosen model's running download
  std::optional<std::string> downloadFailed;  // its last failure
  std::string size;                        // the chosen model's download size
  bool modelHere = true;                   // the chosen model is on this computer
  std::string modelId;                     // its identifier, for "voxaro --download"
  std::string modelFolder;                 // where its folder goes
  bool ax = false;
  HoldChoice hold = HoldChoice::rightCommand;
  TapKey tap;
};
struct ResultLine {
  enum Kind { none, written, downloading, failed, clipboard } kind = none;
  std::string text;    // the line (the first of two for `written`)
  std::string second;  // `written`: where Voxaro lives; `failed`: what to do about it
  bool retry = false;  // a "Try again" button goes with it (a failed download)
  bool operator==(const ResultLine&) const = default;
};
ResultLine resultLine(const ResultInputs& in);
// The try-it box's placeholder: what to say, or, with no model here, that a
// typed word finishes the setup.
const char* boxPlaceholder(bool modelHere);
// Whether a download's error says that the model's server could not be reached.
bool unreachable(const std::string& error);
// "Written in 0.21s, on this computer".
std::string writtenText(double wait);

// ---- the views ------------------------------------------------------------------------

// Where the input devices come from; the microphone component by default.
struct Devices {
  std::function<std::vector<Mic>()> all;
  std::function<std::string()> defaultName;
  // Runs the function on the main queue after each change of the list, while the token is held.
  std::function<std::shared_ptr<void>(std::function<void()>)> observe;
};
Devices systemDevices();

// The row of chips that picks the key held to talk, shared with the Keys page.
using views::HoldPicker;

// A painted page of the setup window, following the model while it is shown.
class SetupPage : public views::furniture::PaintedPage {
 public:
  using PaintedPage::PaintedPage;
  // Stops following the model (a page on its way out).
  void detach() { sub_.reset(); }

 protected:
  AppModel::Subscription sub_;
};

class WelcomePage;
class PermissionsPage;
class MicTestPage;
class TryItPage;

class SetupView : public QWidget {
 public:
  static constexpr int kWidth = 416, kHeight = 536;

  SetupView(AppModel& app, std::function<void()> done, std::function<void()> askAccessibility,
            QWidget* parent = nullptr);
  // The same with the input list taken from `devices` instead of the sound server.
  SetupView(AppModel& app, std::function<void()> done, std::function<void()> askAccessibility, Devices devices,
            QWidget* parent = nullptr);
  ~SetupView() override;

  // Replaces the source of the input list (tests; the default asks the sound server).
  void setDevices(Devices devices);
  const Devices& devices() const { return devices_; }

  QSize sizeHint() const override { return {kWidth, kHeight}; }

  // What is shown, for the shell's checks and the tests.
  PageKind pageKind() const { return kind_; }
  QWidget* page() const { return page_; }
  bool ready() const;
  bool boxFocused() const { return boxFocused_; }
  QRectF mainButtonRect() const;
  std::optional<QRectF> backRect() const;
  std::optional<QRectF> progressRect() const;
  double progressTarget() const;
  double progressShown() const { return shown_; }
  bool progressAnimating() const;
  // Ends a running progress animation at once.
  void finishProgress();

  // The buttons' actions, as a click runs them.
  void tapMain();
  void tapBack();

  // Sets the focus flag and gives the text box the keyboard focus when it is shown.
  void focusBox();
  void setBoxFocused(bool focused);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void changed(const char* field);
  void stepChanged(long long step);
  void showPage();
  void placePage();
  double pageTop() const;

  AppModel& app_;
  std::function<void()> done_;
  std::function<void()> askAccessibility_;
  Devices devices_;
  std::unique_ptr<TalkModel> talk_;
  AppModel::Subscription sub_;
  long long step_;
  PageKind kind_;
  QWidget* page_ = nullptr;
  bool boxFocused_ = false;
  double shown_ = 0;
  QVariantAnimation* animation_;
  WindowDrag drag_;  // the window moves by its background
  // The keyboard's buttons over the painted Back and main buttons.
  views::furniture::FocusButton* backKey_ = nullptr;
  views::furniture::FocusButton* mainKey_ = nullptr;
  void placeKeys();
};

class WelcomePage : public SetupPage {
 public:
  explicit WelcomePage(QWidget* parent = nullptr);
  void relayout() override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class PermissionsPage : public SetupPage {
 public:
  PermissionsPage(AppModel& app, std::function<void()> askAccessibility, QWidget* parent = nullptr);
  void relayout() override;
  // Each row as shown.
  struct Row {
    std::string title, detail;
    bool on, next;
    QRectF rect;
  };
  std::vector<Row> rows() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  AppModel& app_;
  std::function<void()> askAccessibility_;
};

class MicTestPage : public SetupPage {
 public:
  MicTestPage(AppModel& app, TalkModel& talk, const Devices& devices, QWidget* parent = nullptr);
  void relayout() override;
  QMenu* menu() const { return menu_; }
  // Builds the input menu from a fresh device list (as opening it does).
  void fillMenu();
  // The picker's label as shown.
  const std::string& inputTitle() const { return title_; }
  Wave* wave() const { return wave_; }
  QWidget* allowButton() const { return allow_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void readDevices();
  void choose(std::optional<std::string> uid);

  AppModel& app_;
  const Devices& devices_;
  std::vector<Mic> list_;
  std::string defaultName_;
  std::string title_;
  QMenu* menu_;
  Wave* wave_;
  QWidget* allow_;
  std::shared_ptr<void> devicesChanged_;
};

class TryItPage : public SetupPage {
 public:
  TryItPage(AppModel& app, SetupView& view, QWidget* parent = nullptr);
  ~TryItPage() override;
  void relayout() override;
  QPlainTextEdit* editor() const { return editor_; }
  HoldPicker* picker() const { return picker_; }
  // The chips' keyboard buttons, in the picker's order.
  std::vector<views::furniture::FocusButton*> chipKeys() const {
    std::vector<views::furniture::FocusButton*> out;
    for (const auto& [c, b] : chips_) out.push_back(b);
    return out;
  }
  bool placeholderShown() const;
  ResultLine result() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void pull();

  AppModel& app_;
  SetupView& view_;
  HoldPicker* picker_;
  std::vector<std::pair<HoldChoice, views::furniture::FocusButton*>> chips_;
  QPlainTextEdit* editor_;
  bool pulling_ = false;
};

}  // namespace murmelo::setup

namespace murmelo {
using setup::SetupView;
}
