#pragma once

// URL commands ("voxaro://settings?page=Models", "voxaro://file?path=…") and
// the queue of file runs. Parsing and the decision what a command does are
// pure, so every host, gate and query can be tested without a window.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Murmelo/Values.h"

namespace murmelo::appurl {

// The longest URL text the program looks at.
inline constexpr size_t kMaxUrl = 8192;

struct Components {
  std::optional<std::string> host;                         // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // in order; no "=" gives ""
};

// Nothing when the text is not a URL: too long, a control character,
// invalid UTF-8 or a broken percent escape. The scheme is not looked at.
std::optional<Components> parse(const std::string& text);

// The value of the first query item with that name (the first one wins when
// a name comes twice).
std::optional<std::string> item(const Components& c, const std::string& name);

struct Command {
  enum Kind { nothing, settings, model, login, file } kind = nothing;
  std::string page;   // settings: a page's raw value, "History" for none or an unknown one
  VoiceModel voice = VoiceModel::cohere4;  // model
  bool on = true;     // login
  std::string path;   // file: absolute path
  bool operator==(const Command&) const = default;
};

struct Decision {
  bool refused = false;  // not one of his Macs: log "link" and do nothing
  std::string host;      // for the "link" line
  Command command;
};

// `his`: this Mac serves other devices or has a Studio. `cwd` makes a
// relative "path" absolute, as a file URL made from it would be.
Decision decide(const Components& c, bool his, const std::string& cwd);

// A URL typed on a command line, as the running program is to read it: a
// "file" command's relative "path" made absolute against `cwd`, the folder
// where the user typed it (the running program's own folder is another).
// Every other text comes back as it is.
std::string fromHere(const std::string& url, const std::string& cwd);

// The settings pages by raw value, in order.
inline constexpr const char* kPages[] = {"History", "Vocabulary", "Models", "Keys", "Sound"};
bool isPage(const std::string& raw);

// File runs waiting for their turn. A run starts only when the engine is
// ready and no take is recording or being written (the phase is idle, pasted
// or failed), and only one runs at a time, so each "dictation" line names the
// file it belongs to.
class FileRuns {
 public:
  void add(std::string path) { waiting_.push_back(std::move(path)); }
  // The file to start now, when one waits and the program is free for it;
  // it then counts as running until `finished()`.
  std::optional<std::string> next(bool engineReady, bool free);
  // The running file's line was written (or its decoding failed).
  void finished() { running_.reset(); }
  const std::optional<std::string>& running() const { return running_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  std::deque<std::string> waiting_;
  std::optional<std::string> running_;
};

}  // namespace murmelo::appurl
