// The login item on this desktop: an XDG autostart entry.

#include <system_error>

#include "AppModel+Services.h"
#include "Platform/Files.h"

namespace murmelo {

namespace {

// One Exec argument, quoted as desktop entries want it: inside double quotes
// '"', '`', '$' and '\' take a backslash, and the string level doubles every
// backslash again; '%' is written "%%".
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

bool hasControl(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

XdgLoginItem::XdgLoginItem(std::filesystem::path file, std::filesystem::path program)
    : file_(std::move(file)), program_(std::move(program)) {
  if (file_.empty()) file_ = platform::configHome() / "autostart" / "voxaro.desktop";
  if (program_.empty()) {
    std::error_code ec;
    program_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
}

std::string XdgLoginItem::entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Voxaro\n"
         "Comment=Dictation at the cursor\n"
         "Exec=" +
         execArgument(program.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

ports::LoginStatus XdgLoginItem::status() const {
  auto text = platform::readFile(file_, 64u << 10);
  if (!text) return ports::LoginStatus::notRegistered;
  // Desktops switch an entry off by marking it rather than deleting it.
  for (const char* off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"})
    if (("\n" + *text).find(off) != std::string::npos) return ports::LoginStatus::notRegistered;
  return ports::LoginStatus::enabled;
}

std::optional<std::string> XdgLoginItem::enable() {
  if (program_.empty()) return std::string("the program's own location can't be read");
  if (hasControl(program_.string())) return std::string("the program's location can't be written in an autostart entry");
  if (!platform::makeDirectories(file_.parent_path()))
    return "the folder " + file_.parent_path().string() + " can't be made";
  auto error = platform::writeAtomically(file_, entry(program_));
  if (!error.empty()) return error;
  return std::nullopt;
}

std::optional<std::string> XdgLoginItem::disable() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);  // nothing there is already off
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace murmelo
