// The key layer behind the shell's interfaces.
#include "Murmelo/App+Adapters.h"
#include "Murmelo/Keys.h"
#include "Platform/Clipboard.h"
#include "Platform/Defaults.h"
#include "Platform/Portal.h"
#include "Platform/Session.h"
#include "Platform/VirtualKeyboard.h"
#include "Platform/WaylandFrontApp.h"
#include "Platform/X11HotKeys.h"
#include "Platform/X11KeyTap.h"
#include "Platform/X11Paste.h"

namespace murmelo::adapters {

namespace {

// Owns the HotKeys object, which in turn owns the grabber, so the same wrapper serves both the X11
// and the portal grabber.
class KeysHotKeys final : public shell::HotKeys {
 public:
  explicit KeysHotKeys(std::unique_ptr<platform::HotKeyGrabber> grabber) : keys_(std::move(grabber)) {}
  bool registerKey(unsigned id, unsigned code, unsigned modifiers, std::function<void()> handler) override {
    return keys_.registerKey(id, code, modifiers, std::move(handler));
  }
  void unregisterKey(unsigned id) override { keys_.unregisterKey(id); }

 private:
  murmelo::HotKeys keys_;
};

class KeysHoldKey final : public shell::HoldKey {
 public:
  KeysHoldKey(std::unique_ptr<platform::KeyTap> tap, platform::MainQueue& main) : hold_(std::move(tap), &main) {}
  void setCallbacks(Callbacks c) override {
    // All five are replaced together: a callback left empty in `c` also clears the one set before.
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
  // Points into this object, so the reference is good only as long as the wrapper lives.
  murmelo::HoldKey& machine() { return hold_; }

 private:
  murmelo::HoldKey hold_;
};

// Has no state of its own. It goes through the static Paster, whose backend makeKeyLayer installs
// with Paster::use.
class KeysPaster final : public ports::Paster {
 public:
  PasteOutcome paste(const std::string& text, bool sending) override { return murmelo::Paster::paste(text, sending); }
  std::string why() const override { return murmelo::Paster::why(); }
};

class FrontAppAdapter final : public ports::FrontApp {
 public:
  explicit FrontAppAdapter(std::shared_ptr<platform::FrontApp> front) : front_(std::move(front)) {}
  std::string name() const override { return front_->name(); }

 private:
  std::shared_ptr<platform::FrontApp> front_;
};

// Where the compositor lists its windows and none is active, no key would
// reach a window: the text is only copied, and the outcome says why.
class FrontCheckedPaste final : public platform::PasteBackend {
 public:
  // Both parts are shared: makeKeyLayer also gives the same front object to the layer's FrontApp,
  // so the paste check and the reported name draw on one source.
  FrontCheckedPaste(std::shared_ptr<platform::PasteBackend> inner, std::shared_ptr<platform::WaylandFrontApp> front)
      : inner_(std::move(inner)), front_(std::move(front)) {}
  void copy(const std::string& text, bool thisHostOnly) override { inner_->copy(text, thisHostOnly); }
  bool sendPaste(bool toSelf) override {
    // Cleared on every attempt, or the reason of an earlier refusal would hide the inner backend's
    // answer. For example, a paste with no active window sets the text; the next one, with a
    // window active, empties it and why() reports from the inner backend again.
    why_.clear();
    // A paste to this program itself skips the focus check.
    if (!toSelf && front_->noneActive()) {
      why_ = "no window had the keyboard focus, so no paste key was sent";
      return false;
    }
    return inner_->sendPaste(toSelf);
  }
  bool permitted() const override { return inner_->permitted(); }
  std::string why() const override { return why_.empty() ? inner_->why() : why_; }
  std::string whyNotPermitted() const override { return inner_->whyNotPermitted(); }
  void ask() override { inner_->ask(); }

 private:
  std::shared_ptr<platform::PasteBackend> inner_;
  std::shared_ptr<platform::WaylandFrontApp> front_;
  std::string why_;
};

// The portal's restore token for the paste keyboard, so the desktop asks once.
constexpr const char* kRestoreToken = "remoteDesktopRestoreToken";

// Weak, so that this global doesn't keep the portal alive after the key layer has gone. It stays
// empty when the keys come from X11.
std::weak_ptr<platform::GlobalShortcutsPortal> shortcutsPortal;

}  // namespace

KeyLayer makeKeyLayer(platform::MainQueue& main, bool) {
  const platform::SessionChoice session = platform::chooseSession(platform::detectSession());
  platform::setActiveSession(session);
  KeyLayer layer;
  layer.pasteAsksConsent = session.paste == platform::PastePath::remoteDesktopPortal;
  layer.pasteImpossible = session.paste == platform::PastePath::copyOnly;
  // Holds objects of different types as shared_ptr<void>; each still runs its own destructor when
  // the list is released.
  auto keep = std::make_shared<std::vector<std::shared_ptr<void>>>();

  // The window in front: X11's, else the compositor's list of windows where it has one.
  std::shared_ptr<platform::FrontApp> front;
  // The same object as `front` but with its concrete type, because the focus check needs
  // noneActive(). It stays null on the X11 path, which is tested further down.
  std::shared_ptr<platform::WaylandFrontApp> waylandFront;
  if (session.paste == platform::PastePath::x11) {
    front = std::make_shared<platform::X11FrontApp>();
  } else {
    waylandFront = std::make_shared<platform::WaylandFrontApp>();
    front = waylandFront;
  }
  // For the Wayland paths only: X11Paste finds its own.
  auto chord = [front] { return platform::waylandPasteChordFor(front->name()); };

  std::shared_ptr<platform::PasteBackend> backend;
  switch (session.paste) {
    case platform::PastePath::remoteDesktopPortal: {
      // The token is read from and written to the defaults by callbacks, so the backend gets the
      // stored value of the moment. The chord callback likewise looks up the front window's name
      // when it is called, not here.
      auto paste = std::make_shared<platform::RemoteDesktopPaste>(platform::RemoteDesktopPaste::Settings{
          [] { return platform::defaults().string(kRestoreToken).value_or(""); },
          [](const std::string& token) { platform::defaults().setString(kRestoreToken, token); }, chord,
          platform::sessionHandover()});
      // What the desktop answered goes into the log and onto the Keys page.
      paste->onStarted = [weak = std::weak_ptr<platform::RemoteDesktopPaste>(paste)](bool) {
        if (auto p = weak.lock()) platform::setTypingRefused(p->refusal());
      };
      // Started now, so the desktop's question (where it asks one) comes
      // before the first take's paste, not instead of it; at the first
      // start, once the setup window has said what to allow (its Allow).
      if (platform::defaults().boolean("setupDone").value_or(false)) paste->ask();
      backend = paste;
      break;
    }
    case platform::PastePath::virtualKeyboard:
      backend = std::make_shared<platform::VirtualKeyboard>(nullptr, chord, platform::sessionHandover());
      break;
    case platform::PastePath::x11:
    case platform::PastePath::copyOnly: backend = std::make_shared<platform::X11Paste>(); break;
  }
  // Wraps the portal and virtual keyboard backends only: X11 has no `waylandFront`, and copyOnly
  // is left out by the test. This must come before Paster::use, which would otherwise be given the
  // unwrapped backend.
  if (waylandFront && session.paste != platform::PastePath::copyOnly)
    backend = std::make_shared<FrontCheckedPaste>(backend, waylandFront);
  // Paster receives a bare pointer; the list entry added next is what owns the backend. The layer
  // must therefore be kept for as long as anything pastes.
  murmelo::Paster::use(backend.get());
  keep->push_back(backend);

  std::unique_ptr<platform::HotKeyGrabber> grabber;
  std::unique_ptr<platform::KeyTap> tap;
  // Breaks a circle: the portal tap needs the hold key machine's choice, but the machine is built
  // from the tap. The tap captures this shared, still empty function, and it is filled in once the
  // machine exists.
  auto holdChoice = std::make_shared<std::function<HoldChoice()>>();
  if (session.keys == platform::KeysPath::globalShortcutsPortal) {
    auto portal = std::make_shared<platform::GlobalShortcutsPortal>();
    portal->onBound = [](bool bound, const std::map<std::string, std::string>& triggers) {
      // An id the desktop gave no trigger for yields an empty string instead of failing.
      auto trigger = [&](const std::string& id) {
        auto it = triggers.find(id);
        return it == triggers.end() ? std::string() : it->second;
      };
      platform::setPortalTriggers(trigger("hold"), trigger("tap-1"));
      platform::setPortalKeysBound(bound);
    };
    grabber = std::make_unique<platform::PortalHotKeys>(portal);
    // Asks for the choice on every call, so a hold key changed later is followed. Until the
    // function is filled in, rightCommand stands in.
    tap = std::make_unique<platform::PortalKeyTap>(portal, [holdChoice] {
      const HoldChoice c = *holdChoice ? (*holdChoice)() : HoldChoice::rightCommand;
      const auto code = static_cast<uint32_t>(murmelo::keyCode(c));
      return platform::PortalKeyTap::HoldKeyCode{murmelo::keyCode(c), murmelo::deviceBits(c),
                                                 platform::portalTrigger(code, 0)};
    });
    // The grabber and the tap were given this same portal object. The entry here keeps it alive
    // with the layer, which in turn lets the weak global be locked.
    keep->push_back(portal);
    shortcutsPortal = portal;
  } else {
    // Outside X11 these refuse every grab and listen to nothing.
    grabber = std::make_unique<platform::X11HotKeys>();
    tap = std::make_unique<platform::X11KeyTap>();
  }
  layer.keys = std::make_unique<KeysHotKeys>(std::move(grabber));
  auto hold = std::make_unique<KeysHoldKey>(std::move(tap), main);
  // Taken before `hold` is moved away. Moving the unique_ptr doesn't move the object, so the
  // pointer stays valid as long as layer.hold owns it, and the choice function relies on that too.
  layer.machine = &hold->machine();
  *holdChoice = [machine = layer.machine] { return machine->choice(); };
  layer.hold = std::move(hold);
  layer.paster = std::make_unique<KeysPaster>();
  layer.front = std::make_unique<FrontAppAdapter>(front);
  layer.keep = keep;
  return layer;
}

// False when no portal was made or it has already been released, as well as when the portal itself
// says its keys can't be used.
bool portalKeysUsable() {
  auto portal = shortcutsPortal.lock();
  return portal && portal->usable();
}

// This and the next two go to the backend's static front, Paster, so they speak for the session
// path chosen in makeKeyLayer.
bool pastePermitted() { return murmelo::Paster::permitted(); }
void askPaste() { murmelo::Paster::ask(); }
std::string pasteWhy() { return murmelo::Paster::why(); }
std::string tapKeyLabel(const TapKey& key) { return murmelo::label(key); }

}  // namespace murmelo::adapters
