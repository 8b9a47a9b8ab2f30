
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Keys.h"
#include "Platform/TestMode.h"

namespace murmelo::Paster {

namespace {

std::atomic<platform::PasteBackend*> backend{nullptr};
std::string lastWhy;  // main thread

}  // namespace

bool test() { return platform::testMode(); }

void use(platform::PasteBackend* b) { backend.store(b); }

bool permitted() {
  auto* b = backend.load();
  return b && b->permitted();
}

void ask() {
  if (auto* b = backend.load()) b->ask();
}

PasteOutcome paste(const std::string& text, bool sending) {
  lastWhy.clear();
  auto* b = backend.load();
  if (!b) return PasteOutcome::copied;
  b->copy(text, test());
  if (!sending) {
    lastWhy = b->whyNotPermitted();
    return PasteOutcome::copied;
  }
  // Outside test mode the keystroke is for another program; with our own
  // window focused it would land in ours, on every desktop. A text field of
  // ours (the setup's try-it box) is where the user dictates to: it gets the
  // text the way test mode delivers it, with no key sent to the desktop.
  if (!test() && platform::ownWindowFocused()) {
    if (platform::ownTextFieldFocused() && b->sendPaste(true)) return PasteOutcome::pasted;
    lastWhy = platform::ownWindowFocusedWhy;
    return PasteOutcome::copied;
  }
  if (b->sendPaste(test())) return PasteOutcome::pasted;
  lastWhy = b->why();
  return PasteOutcome::copied;
}

std::string why() { return lastWhy; }

}  // namespace murmelo::Paster
