// The key layer behind the shell's interfaces.
#include "Murmelo/App+Adapters.h"
#include "Murmelo/Keys.h"
#include "Platform/X11HotKeys.h"
#include "Platform/X11KeyTap.h"
#include "Platform/X11Paste.h"

namespace murmelo::adapters {

namespace {

class KeysHotKeys final : public shell::HotKeys {
 public:
  KeysHotKeys() : keys_(std::make_unique<platform::X11HotKeys>()) {}
  bool registerKey(unsigned id, unsigned code, unsigned modifiers, std::function<void()> handler) override {
    return keys_.registerKey(id, code, modifiers, std::move(handler));
  }
  void unregisterKey(unsigned id) override { keys_.unregisterKey(id); }

 private:
  murmelo::HotKeys keys_;
};

class KeysHoldKey final : public shell::HoldKey {
 public:
  explicit KeysHoldKey(platform::MainQueue& main) : hold_(std::make_unique<platform::X11KeyTap>(), &main) {}
  void setCallbacks(Callbacks c) override {
    hold_.onDown = std::move(c.onDown);
    hold_.onUp = std::move(c.onUp);
    hold_.onCancel = std::move(c.onCancel);
    hold_.onChord = std::move(c.onChord);
    hold_.onTap = std::move(c.onTap);
  }
  HoldChoice choice() const override { return hold_.choice(); }
  void setChoice(HoldChoice c) override { hold_.setChoice(c); }
  bool start() override { return hold_.start(); }
  bool running() const override { return hold_.running(); }
  bool permitted() const override { return hold_.permitted(); }
  murmelo::HoldKey& machine() { return hold_; }

 private:
  murmelo::HoldKey hold_;
};

class KeysPaster final : public ports::Paster {
 public:
  PasteOutcome paste(const std::string& text, bool sending) override { return murmelo::Paster::paste(text, sending); }
};

class FrontAppAdapter final : public ports::FrontApp {
 public:
  std::string name() const override { return front_.name(); }

 private:
  platform::X11FrontApp front_;
};

}  // namespace

KeyLayer makeKeyLayer(platform::MainQueue& main, bool) {
  auto backend = std::make_shared<platform::X11Paste>();
  murmelo::Paster::use(backend.get());
  KeyLayer layer;
  layer.keys = std::make_unique<KeysHotKeys>();
  auto hold = std::make_unique<KeysHoldKey>(main);
  layer.machine = &hold->machine();
  layer.hold = std::move(hold);
  layer.paster = std::make_unique<KeysPaster>();
  layer.front = std::make_unique<FrontAppAdapter>();
  layer.keep = backend;
  return layer;
}

bool pastePermitted() { return murmelo::Paster::permitted(); }
void askPaste() { murmelo::Paster::ask(); }
std::string tapKeyLabel(const TapKey& key) { return murmelo::label(key); }

}  // namespace murmelo::adapters
