#include "QtDefaults.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSettings>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Files.h"

namespace platform {

std::string defaultsPath() { return (configHome() / "Voxaro" / "Voxaro.conf").string(); }

struct QtDefaults::Watcher {
  QtDefaults* owner;
  std::string key;
  std::optional<std::string> last;
  std::function<void()> changed;
  QFileSystemWatcher watcher;

  void rearm() {
    const QString file = QString::fromStdString(owner->path_);
    const QString dir = QFileInfo(file).absolutePath();
    // The settings file is replaced on every write, so watch its folder too.
    if (!watcher.directories().contains(dir) && QFileInfo::exists(dir)) watcher.addPath(dir);
    if (!watcher.files().contains(file) && QFileInfo::exists(file)) watcher.addPath(file);
  }

  void check() {
    rearm();
    // Reading again would open whatever now stands there, and a FIFO would hang.
    if (owner->memoryOnly_ || isNotAFile(owner->path_)) return;
    owner->settings_->sync();
    auto now = owner->raw(key);
    if (now == last) return;
    last = now;
    if (changed) changed();
  }
};

QtDefaults::QtDefaults(const std::string& path) : path_(path.empty() ? defaultsPath() : path) {
  makeDirectories(std::filesystem::path(path_).parent_path());
  // The settings reader opens the file blocking: a FIFO there would hang the
  // start for good. Whatever is there is kept beside it, and the settings start anew.
  if (isNotAFile(path_)) {
    std::string why;
    if (auto moved = moveAside(path_, "not-a-file", &why))
      problem_ = "The settings file " + path_ + " was not a file; it was moved to " + moved->string() +
                 " and the settings start anew.";
    else
      problem_ = "The settings file " + path_ + " is not a file and can't be moved (" + why +
                 "); the settings are kept for this run only.";
    std::fprintf(stderr, "voxaro: %s\n", problem_.c_str());
  }
  if (isNotAFile(path_)) {
    memoryOnly_ = true;
    return;
  }
  settings_ = std::make_unique<QSettings>(QString::fromStdString(path_), QSettings::IniFormat);
}

QtDefaults::~QtDefaults() = default;

std::optional<std::string> QtDefaults::raw(const std::string& key) const {
  if (memoryOnly_) {
    auto it = memory_.find(key);
    return it == memory_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const QString k = QString::fromStdString(key);
  if (!settings_->contains(k)) return std::nullopt;
  QVariant v = settings_->value(k);
  // A list typed into the file by hand ("a, b") is not a value we ever write.
  if (v.typeId() == QMetaType::QStringList) return std::nullopt;
  return v.toString().toStdString();
}

void QtDefaults::setRaw(const std::string& key, const std::string& text) {
  if (memoryOnly_) {
    memory_[key] = text;
    noteOwnChange(key);
    return;
  }
  settings_->setValue(QString::fromStdString(key), QString::fromStdString(text));
  settings_->sync();
  noteOwnChange(key);
}

// Our own writes are not outside changes: the watches of the key take the new
// value as seen.
void QtDefaults::noteOwnChange(const std::string& key) {
  std::erase_if(watchers_, [](const std::weak_ptr<Watcher>& w) { return w.expired(); });
  for (auto& weak : watchers_)
    if (auto w = weak.lock(); w && w->key == key) w->last = raw(key);
}

void QtDefaults::remove(const std::string& key) {
  if (memoryOnly_) {
    memory_.erase(key);
    noteOwnChange(key);
    return;
  }
  settings_->remove(QString::fromStdString(key));
  settings_->sync();
  noteOwnChange(key);
}

Defaults::Watch QtDefaults::watch(const std::string& key, std::function<void()> changed) {
  auto w = std::make_shared<Watcher>();
  w->owner = this;
  w->key = key;
  w->last = raw(key);
  w->changed = std::move(changed);
  Watcher* raw = w.get();
  QObject::connect(&w->watcher, &QFileSystemWatcher::fileChanged, [raw](const QString&) { raw->check(); });
  QObject::connect(&w->watcher, &QFileSystemWatcher::directoryChanged, [raw](const QString&) { raw->check(); });
  w->rearm();
  watchers_.push_back(w);
  return w;
}

}  // namespace platform
