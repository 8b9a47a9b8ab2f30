#pragma once

// The clipboard behind the model's port: the toolkit's, which X11 and
// Xwayland share with every other program.

#include "Murmelo/AppModel+Ports.h"

namespace platform {

// The Qt clipboard (main thread).
class QtClipboard final : public murmelo::ports::Clipboard {
 public:
  void copy(const std::string& text) override;
};

}  // namespace platform
