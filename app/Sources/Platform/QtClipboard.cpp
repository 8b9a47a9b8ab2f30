/*
 * Passes the text straight to x11::qtCopy and keeps no state itself.
 */
#include "QtClipboard.h"

#include "X11Connection.h"

namespace platform {

void QtClipboard::copy(const std::string& text) { x11::qtCopy(text); }

}  // namespace platform
