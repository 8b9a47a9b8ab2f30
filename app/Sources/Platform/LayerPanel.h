#pragma once

// A panel for a program that runs natively on Wayland, on the compositors
// that offer the layer-shell protocol (wlroots ones such as sway, and KWin):
// a surface above the windows, placed by its top-left margins, that never
// takes the keyboard. A plain toplevel window would get the focus from the
// window the user types into. It has a Wayland connection of its own; the
// owner hands it each frame as an image and moves it.

#include <QImage>
#include <QPoint>
#include <QSize>
#include <functional>
#include <memory>

namespace platform {

class LayerPanel {
 public:
  // `display`: the Wayland display's name or path, null for $WAYLAND_DISPLAY.
  explicit LayerPanel(QSize size, const char* display = nullptr);
  ~LayerPanel();
  LayerPanel(const LayerPanel&) = delete;
  LayerPanel& operator=(const LayerPanel&) = delete;

  // Whether the compositor offers the protocol (asked on a short connection).
  static bool offered(const char* display = nullptr);
  // Whether the connection and the protocol are there.
  bool usable() const;

  // Shows the panel with its top-left corner at `at` on the compositor's
  // current output; hides it.
  void show(QPoint at);
  void hide();
  bool visible() const;
  // Whether the compositor has configured it and has a frame to show.
  bool mapped() const;
  void move(QPoint at);
  // Draws the next frame (an image of the panel's size in points; its
  // device pixel ratio gives the scale).
  void present(const QImage& frame);

  // A drag by hand: called with the new top-left corner on every move of the
  // pointer while the left button is held on the panel.
  std::function<void(QPoint)> onDrag;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
