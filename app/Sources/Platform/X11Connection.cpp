// Qt first: Xlib's macros (None, KeyPress, Bool …) break Qt's headers.
#include <QCoreApplication>
#include <QSocketNotifier>

#include "X11Connection.h"

#include <X11/XKBlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::x11 {

namespace {

// X errors of our connections. Xlib's own handler ends the process on any
// error, so one handler for the whole process keeps them as values; the
// connections' traps pick theirs up. Errors of connections nobody traps
// (the toolkit's, where it uses Xlib) are ignored, as the toolkit does.
struct Recorded {
  Display* display;
  unsigned long serial;
  int code;
};
std::mutex recordedMutex;
std::vector<Recorded> recorded;

int recordError(Display* display, XErrorEvent* error) {
  std::lock_guard lock(recordedMutex);
  if (recorded.size() > 256) recorded.erase(recorded.begin(), recorded.begin() + 128);
  recorded.push_back({display, error->serial, error->error_code});
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(recordError); });
}

bool nonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool waylandSession() {
  if (nonEmpty("WAYLAND_DISPLAY")) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::strcmp(type, "wayland") == 0;
}

std::unique_ptr<Connection> Connection::open() {
  if (waylandSession() || !nonEmpty("DISPLAY")) return nullptr;
  installErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {}

Connection::~Connection() {
  delete notifier_;
  {
    std::lock_guard lock(recordedMutex);
    std::erase_if(recorded, [this](const Recorded& r) { return r.display == display_; });
  }
  XCloseDisplay(display_);
}

void Connection::watch(std::function<void(XEvent&)> onEvent) {
  onEvent_ = std::move(onEvent);
  if (!notifier_ && QCoreApplication::instance()) {
    notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { drain(); });
  }
  drain();
}

void Connection::drain() {
  if (draining_) return;  // a watcher that calls into Xlib comes back here
  draining_ = true;
  // XPending reads what the socket holds, so nothing is left for a notifier
  // that would never fire again.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (onEvent_) onEvent_(event);
  }
  draining_ = false;
}

Connection::Trap::Trap(Connection& connection) : connection_(connection), first_(NextRequest(connection.display_)) {
  // The toolkit sets a handler of its own when it opens its display, which
  // may come after ours: take the errors back for the trapped requests.
  XSetErrorHandler(recordError);
}

Connection::Trap::~Trap() = default;

std::vector<int> Connection::Trap::errors() {
  XSync(connection_.display_, False);
  std::vector<int> codes;
  {
    std::lock_guard lock(recordedMutex);
    std::erase_if(recorded, [&](const Recorded& r) {
      if (r.display != connection_.display_ || r.serial < first_) return false;
      codes.push_back(r.code);
      return true;
    });
  }
  first_ = NextRequest(connection_.display_);
  return codes;
}

uint64_t ServerTime::widen(uint32_t t) {
  if (!seen_) {
    seen_ = true;
    last_ = t;
    return t;
  }
  const auto ahead = static_cast<int32_t>(t - last_);
  if (ahead >= 0) {
    if (t < last_) lap_ += uint64_t{1} << 32;
    last_ = t;
    return lap_ + t;
  }
  // Older than the newest: from before a wrap when it reads larger.
  if (t > last_ && lap_ > 0) return lap_ - (uint64_t{1} << 32) + t;
  return lap_ + t;
}

// ---- keys ---------------------------------------------------------------------

namespace {

struct KeyName {
  int64_t code;
  unsigned long keysym;
};

// By place on a US keyboard; a code's first row is the keysym that stands
// for it. The keypad lists its Num Lock off meaning after its digit.
constexpr KeyName keyTable[] = {
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
    {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
    {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9},
    {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
    {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
    {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {48, XK_ISO_Left_Tab},
    {49, XK_space}, {50, XK_grave}, {51, XK_BackSpace}, {53, XK_Escape},
    {54, XK_Super_R}, {55, XK_Super_L}, {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L},
    {58, XK_Meta_L}, {59, XK_Control_L}, {60, XK_Shift_R}, {61, XK_Alt_R}, {61, XK_ISO_Level3_Shift},
    {63, XK_Control_R},
    {64, XK_F17}, {65, XK_KP_Decimal}, {65, XK_KP_Delete}, {67, XK_KP_Multiply}, {69, XK_KP_Add},
    {71, XK_Num_Lock}, {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume}, {74, XF86XK_AudioMute},
    {75, XK_KP_Divide}, {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {79, XK_F18}, {80, XK_F19}, {81, XK_KP_Equal},
    {82, XK_KP_0}, {82, XK_KP_Insert}, {83, XK_KP_1}, {83, XK_KP_End}, {84, XK_KP_2}, {84, XK_KP_Down},
    {85, XK_KP_3}, {85, XK_KP_Next}, {86, XK_KP_4}, {86, XK_KP_Left}, {87, XK_KP_5}, {87, XK_KP_Begin},
    {88, XK_KP_6}, {88, XK_KP_Right}, {89, XK_KP_7}, {89, XK_KP_Home}, {90, XK_F20}, {91, XK_KP_8},
    {91, XK_KP_Up}, {92, XK_KP_9}, {92, XK_KP_Prior},
    {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9}, {103, XK_F11},
    {105, XK_F13}, {106, XK_F16}, {107, XK_F14}, {109, XK_F10}, {111, XK_F12}, {113, XK_F15},
    {114, XK_Insert}, {114, XK_Help}, {115, XK_Home}, {116, XK_Prior}, {117, XK_Delete}, {118, XK_F4},
    {119, XK_End}, {120, XK_F2}, {121, XK_Next}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right},
    {125, XK_Down}, {126, XK_Up},
};

}  // namespace

std::optional<int64_t> virtualKey(unsigned long keysym) {
  // Letters count whatever their case.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& k : keyTable)
    if (k.keysym == keysym) return k.code;
  return std::nullopt;
}

unsigned long keysymOf(int64_t virtualKey) {
  for (const auto& k : keyTable)
    if (k.code == virtualKey) return k.keysym;
  return 0;
}

bool isModifierKey(int64_t virtualKey) { return virtualKey >= 54 && virtualKey <= 63 && virtualKey != 62; }

uint64_t modifierBits(int64_t virtualKey) {
  switch (virtualKey) {
    case 54: return 0x100000 | 0x10;
    case 55: return 0x100000 | 0x8;
    case 56: return 0x20000 | 0x2;
    case 60: return 0x20000 | 0x4;
    case 59: return 0x40000 | 0x1;
    case 58: return 0x80000 | 0x20;
    case 61: return 0x80000 | 0x40;
    case 63: return 0x800000;
    default: return 0;  // Caps Lock is a toggle; its state is not a held key
  }
}

std::vector<unsigned long> modifierKeysyms() {
  std::vector<unsigned long> keysyms;
  for (const auto& k : keyTable)
    if (modifierBits(k.code)) keysyms.push_back(k.keysym);
  return keysyms;
}

unsigned long plainKeysym(Display* display, unsigned keycode) {
  return XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
}

ModifierMasks modifierMasks(Display* display) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return masks;
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode super = XKeysymToKeycode(display, XK_Super_L);
  const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  bool foundAlt = false, foundSuper = false, foundNum = false;
  for (int mod = 3; mod < 8; ++mod) {  // Mod1 … Mod5
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
      if (!kc) continue;
      if (kc == alt && !foundAlt) masks.alt = 1u << mod, foundAlt = true;
      if (kc == super && !foundSuper) masks.super = 1u << mod, foundSuper = true;
      if (kc == numLock && !foundNum) masks.numLock = 1u << mod, foundNum = true;
    }
  }
  XFreeModifiermap(map);
  return masks;
}

std::string keysymText(unsigned long keysym) {
  unsigned long cp = 0;
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
    cp = keysym;
  else if (keysym >= 0x01000100 && keysym <= 0x0110ffff)
    cp = keysym - 0x01000000;
  else
    return {};
  if (cp >= 0xd800 && cp <= 0xdfff) return {};
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace platform::x11
