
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
  auto* b = backend.load();
  if (!b) return PasteOutcome::copied;
  b->copy(text, test());
  if (!sending) return PasteOutcome::copied;
  return b->sendPaste(test()) ? PasteOutcome::pasted : PasteOutcome::copied;
}

}  // namespace murmelo::Paster
