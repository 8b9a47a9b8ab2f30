#pragma once

// Which keystroke pastes in the window in front. Most programs paste with
// Control+V; terminal emulators give Control+V to the program running inside
// them (a literal ^V in a shell) and paste with Control+Shift+V instead.
// Stock xterm binds neither: it pastes the PRIMARY selection with Shift+Insert.

#include <string_view>

namespace platform {

enum class PasteChord { controlV, controlShiftV, shiftInsert };

// The chord for an application known by its X11 WM_CLASS (class or instance
// name) or its Wayland app id, in any case. Empty or unknown names get
// Control+V. Shift+Insert pastes PRIMARY, which the paste must then set too.
PasteChord pasteChordFor(std::string_view application);

// The chord for the paste on Wayland, where the desktop may not name the
// window in front (KWin and mutter tell no client which window is active):
// an unnamed window gets Shift+Insert, with PRIMARY set to the text as well.
// Every toolkit pastes the clipboard with it (GTK, Qt, Chromium, Firefox),
// terminals paste PRIMARY with it (xterm, Konsole, VTE), where Control+V
// would type a literal ^V; and Shift and Insert are keys of every layout,
// which V is not (a Russian layout has none).
PasteChord waylandPasteChordFor(std::string_view application);

}  // namespace platform
