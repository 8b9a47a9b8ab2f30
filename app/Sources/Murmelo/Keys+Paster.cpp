
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Keys.h"

namespace murmelo::Paster {

namespace {

std::atomic<platform::PasteBackend*> backend{nullptr};
std::string lastWhy;  // main thread

// The process's own command line, as the kernel keeps it: the toolkit may
// have taken words out of argv by the time this is first asked.
std::vector<std::string> commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

bool testMode(bool micVariablePresent, const std::vector<std::string>& args) {
  return micVariablePresent || std::find(args.begin(), args.end(), "--shoot") != args.end();
}

bool test() {
  static const bool value = testMode(std::getenv("MURMELO_MIC") != nullptr, commandLine());
  return value;
}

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
  if (!sending) return PasteOutcome::copied;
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
