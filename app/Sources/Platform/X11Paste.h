#pragma once

// Text to the cursor of the application in front, and that application's
// name.

#include <memory>
#include <string>

namespace platform {

class PasteBackend {
 public:
  virtual ~PasteBackend() = default;
  // Replaces the clipboard with the plain text. `thisHostOnly` keeps it from
  // clipboard sharing with other machines, where the desktop has any.
  virtual void copy(const std::string& text, bool thisHostOnly) = 0;
  // Types the paste keystroke: to the program's own focused widget when
  // `toSelf`, else into the window in front. Whether it was sent somewhere
  // that can take it.
  virtual bool sendPaste(bool toSelf) = 0;
  // Whether the program may type into other applications.
  virtual bool permitted() const = 0;
  // Why the last sendPaste sent nothing, as a clause for the user ("no
  // window had the keyboard focus, so no paste key was sent"); empty when
  // it did or the backend cannot tell.
  virtual std::string why() const { return {}; }
  // Why the program may not type now (permitted() is false), as the same
  // kind of clause; empty where the backend cannot tell.
  virtual std::string whyNotPermitted() const { return {}; }
  // Asks the user for that permission where the desktop has such a question.
  virtual void ask() = 0;
};

// The Qt clipboard and XTest Control+V (Control+Shift+V when the window in
// front is a terminal emulator, Shift+Insert with PRIMARY set as well for
// xterm, PasteChord.h), sent once the user has let go of every key (up to
// 2 s; the shortcut's grab would otherwise keep the chord from the window)
// and the event loop has served the clipboard to the clients that asked
// about it; the user's keys are never pressed or released for them. V is
// the key that types it in any group of the layout, else a spare key code
// bound to it. Nothing is typed while a window of the program's own has the
// focus. sendPaste runs the event loop while it waits. Needs a
// QGuiApplication.
class X11Paste final : public PasteBackend {
 public:
  X11Paste();
  ~X11Paste() override;
  X11Paste(const X11Paste&) = delete;
  X11Paste& operator=(const X11Paste&) = delete;

  void copy(const std::string& text, bool thisHostOnly) override;
  bool sendPaste(bool toSelf) override;
  bool permitted() const override;
  void ask() override;
  std::string why() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether one of the program's own windows has the keyboard focus: a paste
// key would then land in it. Needs a QGuiApplication (false without).
bool ownWindowFocused();
// Whether what has the focus there is a field that takes text (the setup's
// try-it box, say), where the program pastes into itself.
bool ownTextFieldFocused();
// The clause that says so.
extern const char* const ownWindowFocusedWhy;

// An X display with XTEST answers and the session is not a Wayland one
// (where a synthetic key would reach only X clients).
bool x11PastePermitted();

class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // The name of the application in front; empty when there is none.
  virtual std::string name() const = 0;
};

// _NET_ACTIVE_WINDOW's WM_CLASS class (else its instance name, else the
// name of the process in _NET_WM_PID).
class X11FrontApp final : public FrontApp {
 public:
  X11FrontApp();
  ~X11FrontApp() override;
  X11FrontApp(const X11FrontApp&) = delete;
  X11FrontApp& operator=(const X11FrontApp&) = delete;
  std::string name() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
