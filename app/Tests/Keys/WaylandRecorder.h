#pragma once

// The test environment's headless compositor, and a window of another process
// on it that prints "ready" when it gets the keyboard, "leave" when it loses
// it and "key …" for each key. The test target defines KEYS_WAYLAND_RECORDER
// as the recorder program's path.

#include <QProcess>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "X11Helpers.h"

namespace keys_testing {

// The compositor's socket, which test-env exports; a skip says why it has none.
inline const char* compositor() {
  const char* display = getenv("MURMELO_TEST_WAYLAND");
  return display && *display ? display : nullptr;
}

class WaylandRecorder {
 public:
  explicit WaylandRecorder(const char* appId) {
    process.setProgram(KEYS_WAYLAND_RECORDER);
    process.setArguments({compositor(), appId});
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
  }
  ~WaylandRecorder() {
    process.closeWriteChannel();
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished(1000);
  }
  WaylandRecorder(const WaylandRecorder&) = delete;
  WaylandRecorder& operator=(const WaylandRecorder&) = delete;

  void read() {
    while (process.canReadLine()) lines.push_back(process.readLine().trimmed().toStdString());
  }
  bool waitFor(const std::string& line) {
    return waitUntil([&] {
      read();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  std::vector<std::string> keys() {
    read();
    std::vector<std::string> k;
    for (const auto& l : lines)
      if (l.rfind("key ", 0) == 0) k.push_back(l);
    return k;
  }

  QProcess process;
  std::vector<std::string> lines;
};

}  // namespace keys_testing
