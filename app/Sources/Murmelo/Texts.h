#pragma once

// The few on-screen texts worded for this desktop, where the program's usual
// wording would name keys or places that do not exist here. Everything else
// the program shows or logs stands as it is.

namespace murmelo::texts {

// The paste key is Ctrl+V here.
inline constexpr const char* copiedNote = "Copied; Ctrl+V pastes it again.";
// The history row's chip names the copy key of this desktop.
inline constexpr const char* copyChip = "Copy Ctrl+C";
// The vocabulary entry's replace key: Ctrl+Return.
inline constexpr const char* replaceKeys = "Ctrl\u23ce";
// The models run on this computer's processor, not on a GPU framework.
inline constexpr const char* modelsFootnote =
    "Every model runs 100% locally on this computer's processor and is SHA-256 verified before loading. Zero audio "
    "leaves your Mac.";
// A login item never waits for approval here; should one, the desktop's own place is named.
inline constexpr const char* loginApproval = "Enable Voxaro in your desktop's startup applications";

}  // namespace murmelo::texts
