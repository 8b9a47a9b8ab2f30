#pragma once

// Where the copied text has to be before the paste chord is sent: the
// clipboard that the window in front reads. A Wayland program may set the
// Wayland clipboard only while it has the keyboard focus, which a program
// that pastes into another window does not have; the compositor takes an
// Xwayland program's clipboard over only when it chooses to (at once, a
// second later, or while an X window has the focus, by compositor).

#include <memory>
#include <string>

namespace platform {

class Handover {
 public:
  virtual ~Handover() = default;
  // Replaces the clipboard with the plain text.
  virtual void copy(const std::string& text, bool thisHostOnly) = 0;
  // Whether the window in front can read the last copied text now; may wait
  // a bounded time for the desktop to take it over.
  virtual bool arrived() = 0;
  // Puts the text on the primary selection too, which xterm's Shift+Insert
  // pastes; the toolkit's primary selection unless the handover has its own.
  virtual void copyPrimary(const std::string& text);
};

// The toolkit's clipboard, which X11 programs read from us directly.
// `reachesFront` false: a native Wayland program's, which the compositor
// takes only from the window with the focus, never ours when we paste.
class ToolkitClipboard final : public Handover {
 public:
  explicit ToolkitClipboard(bool reachesFront = true) : reachesFront_(reachesFront) {}
  void copy(const std::string& text, bool thisHostOnly) override;
  bool arrived() override { return reachesFront_; }

 private:
  bool reachesFront_;
};

// The compositor's own clipboard, set through zwlr_data_control_v1 (wlroots
// compositors, KWin), whatever window has the focus. The compositor hands
// it to Xwayland programs itself; the toolkit's X clipboard is left alone,
// since two owners of one clipboard, ours and the compositor's copy of it,
// take it from each other and leave it empty. The text is served from the
// main thread's event loop until another program copies.
class DataControlClipboard final : public Handover {
 public:
  // `display`: the Wayland display's name or path, null for $WAYLAND_DISPLAY.
  explicit DataControlClipboard(const char* display = nullptr);
  ~DataControlClipboard() override;
  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;

  // The compositor offers the protocol and the connection is up.
  bool usable() const;
  void copy(const std::string& text, bool thisHostOnly) override;
  // The compositor took the selection and still holds ours.
  bool arrived() override;
  // Through the protocol's primary selection where the compositor offers
  // version 2 of it, else the toolkit's.
  void copyPrimary(const std::string& text) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A program that runs through Xwayland where the compositor has no
// data-control: the toolkit's X clipboard, which has reached the Wayland
// side once the compositor asked our X selection for its contents (that is
// how it takes an X clipboard over). `arrived` waits for that request, up to
// `seconds`, running the event loop meanwhile so that the toolkit answers it;
// after `copyPrimary`, for the primary selection's request too, which the
// compositor makes on its own, before the clipboard's or after it.
class XwaylandHandover final : public Handover {
 public:
  explicit XwaylandHandover(double seconds = 3.0);
  ~XwaylandHandover() override;
  XwaylandHandover(const XwaylandHandover&) = delete;
  XwaylandHandover& operator=(const XwaylandHandover&) = delete;

  void copy(const std::string& text, bool thisHostOnly) override;
  bool arrived() override;
  void copyPrimary(const std::string& text) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The handover this session needs: data-control where the compositor offers
// it, the Xwayland wait for a program through Xwayland, else the toolkit's.
std::shared_ptr<Handover> sessionHandover();

}  // namespace platform
