/*
 * Works out where the app keeps its data, with environment variables taking precedence over the
 * default folder. The rules live in resolvePaths, which works purely from its input, while the
 * Paths functions feed in the real environment and hold each base folder in a static, so a
 * variable or current folder changed after first use has no effect. The override rule stands in
 * both places: home() and models() apply it themselves and take just the default folder from
 * resolvePaths, so change them together.
 */
#include <cstdlib>
#include <mutex>

#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Store.h"

namespace murmelo {

namespace {
// With cwd "/tmp", "data" gives "/tmp/data" and "/srv/m" stays as it is.
fs::path fromVariable(const std::string& value, const fs::path& cwd) {
  fs::path p(value);
  // An empty value names the current folder, as a file URL made from "" would.
  if (p.empty()) return cwd;
  return p.is_absolute() ? p : cwd / p;
}
}  // namespace

ResolvedPaths resolvePaths(const PathsInput& in) {
  ResolvedPaths out;
  out.folder = in.applicationSupport / (in.dataFolder ? *in.dataFolder : std::string("Murmelo"));
  out.home = in.murmeloHome ? fromVariable(*in.murmeloHome, in.currentDirectory) : out.folder;
  // The default hangs off folder, not home: setting murmeloHome alone leaves the models where they
  // were.
  out.models = in.murmeloModels ? fromVariable(*in.murmeloModels, in.currentDirectory) : out.folder / "models";
  return out;
}

std::optional<std::string> dataFolderName(const std::string& infoJson) {
  bool ok = false;
  auto info = platform::json::parse(infoJson, &ok);
  if (!ok || !info.is_object()) return std::nullopt;
  auto it = info.find("DataFolder");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

fs::path cwd() {
  // The error_code form doesn't throw, so a deleted working folder falls back to "/".
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? fs::path("/") : p;
}

const fs::path& computedFolder() {
  static const fs::path folder = [] {
    PathsInput in;
    in.applicationSupport = platform::dataHome();
    if (auto share = platform::bundleShare(); !share.empty())
      if (auto text = platform::readFile(share / "info.json", 1 << 20)) in.dataFolder = dataFolderName(*text);
    return resolvePaths(in).folder;
  }();
  return folder;
}

}  // namespace

namespace Paths {

const fs::path& folder() { return computedFolder(); }

const fs::path& home() {
  static const fs::path value = [] {
    auto v = env("MURMELO_HOME");
    return v ? fromVariable(*v, cwd()) : computedFolder();
  }();
  return value;
}

const fs::path& models() {
  static const fs::path value = [] {
    auto v = env("MURMELO_MODELS");
    return v ? fromVariable(*v, cwd()) : computedFolder() / "models";
  }();
  return value;
}

fs::path history() { return home() / "history.sqlite"; }
fs::path vocabulary() { return home() / "vocabulary.json"; }
fs::path log() { return home() / "log.jsonl"; }
fs::path unsent() { return home() / "unsent"; }
fs::path speed() { return models() / "speed.json"; }

}  // namespace Paths

}  // namespace murmelo
