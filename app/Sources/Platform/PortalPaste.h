#pragma once

// The paste keystroke through the RemoteDesktop portal.

#include <functional>
#include <memory>
#include <string>

#include "PasteChord.h"
#include "X11Paste.h"

namespace platform {

class Handover;

// A keyboard-only session that the user allows once; the portal's restore
// token (persist mode 2, until revoked) is kept through
// `loadToken`/`storeToken`, so later starts need no question. Until the
// session runs, nothing is typed and the outcome is a copy.
class RemoteDesktopPaste final : public PasteBackend {
 public:
  struct Settings {
    std::function<std::string()> loadToken;
    std::function<void(const std::string&)> storeToken;
    // The chord for the window in front; Control+V when it is not known.
    std::function<PasteChord()> chord;
    // Puts the text where the window in front reads the clipboard and says
    // whether it got there; the toolkit's clipboard when null.
    std::shared_ptr<Handover> handover{};
  };
  // With a stored token the session is started at once.
  explicit RemoteDesktopPaste(Settings settings);
  ~RemoteDesktopPaste() override;
  RemoteDesktopPaste(const RemoteDesktopPaste&) = delete;
  RemoteDesktopPaste& operator=(const RemoteDesktopPaste&) = delete;

  void copy(const std::string& text, bool thisHostOnly) override;
  // Types the chord once the desktop holds the copied text (Shift+Insert with
  // the primary selection set too for xterm); else nothing.
  bool sendPaste(bool toSelf) override;
  // The session runs: the user allowed the keyboard.
  bool permitted() const override;
  // Starts the session (the desktop asks the user) unless one runs or is starting.
  void ask() override;
  // What the desktop answered when the session does not run, or what else
  // kept the keys back.
  std::string why() const override;
  // What the desktop answered, or that it has not answered yet.
  std::string whyNotPermitted() const override;

  // Told each time a start ends: whether the session runs now.
  std::function<void(bool running)> onStarted;
  // Why the last start ended without a session; empty while one runs or
  // before any start ended.
  std::string refusal() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
