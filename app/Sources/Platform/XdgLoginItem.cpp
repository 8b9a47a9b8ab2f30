// The login item on this desktop: an XDG autostart entry.

#include <string_view>
#include <system_error>

#include "XdgLoginItem.h"
#include "Files.h"

namespace platform {

namespace {

namespace ports = murmelo::ports;

// One Exec argument, quoted as desktop entries want it: inside double quotes
// '"', '`', '$' and '\' take a backslash, and the file's string escaping
// doubles every backslash again ("\\$" stands for '$', four backslashes for
// one); '%' is written "%%".
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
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
  if (file_.empty()) file_ = configHome() / "autostart" / "voxaro.desktop";
  if (program_.empty()) program_ = programPath();
}

std::string XdgLoginItem::entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Voxaro\n"
         "Comment=Dictation at the cursor\n"
         "Exec=" +
         execArgument(program.string()) +
         "\n"
         "Icon=voxaro\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

ports::LoginStatus XdgLoginItem::status() const {
  auto text = readFile(file_, 64u << 10);
  if (!text) return ports::LoginStatus::notRegistered;
  // Desktops switch an entry off by marking it rather than deleting it; they
  // read the keys of the entry's own group, blanks around "=" and at the end
  // dropped, "1" and "0" as booleans too.
  auto trim = [](std::string_view v) {
    const auto blank = " \t\r";
    const size_t from = v.find_first_not_of(blank);
    if (from == std::string_view::npos) return std::string_view();
    return v.substr(from, v.find_last_not_of(blank) - from + 1);
  };
  bool inEntry = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inEntry || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Hidden" && (value == "true" || value == "1")) return ports::LoginStatus::notRegistered;
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0"))
      return ports::LoginStatus::notRegistered;
  }
  return ports::LoginStatus::enabled;
}

std::optional<std::string> XdgLoginItem::enable() {
  if (program_.empty()) return std::string("the program's own location can't be read");
  if (hasControl(program_.string())) return std::string("the program's location can't be written in an autostart entry");
  if (!makeDirectories(file_.parent_path()))
    return "the folder " + file_.parent_path().string() + " can't be made";
  auto error = writeAtomically(file_, entry(program_));
  if (!error.empty()) return error;
  return std::nullopt;
}

std::optional<std::string> XdgLoginItem::disable() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);  // nothing there is already off
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace platform
