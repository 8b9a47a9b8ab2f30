#pragma once

// A session bus of the test's own: a dbus-daemon started for one test, so
// players from other tests running at the same time are never seen. The
// process's DBUS_SESSION_BUS_ADDRESS points at it while it lives.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Support/Environment.h"

namespace testing_support {

class PrivateBus {
 public:
  PrivateBus() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    int status = -1;
    // The test environment's bus configuration activates none of the machine's services.
    const char* config = std::getenv("MURMELO_TEST_DBUS_CONFIG");
    const std::string which = config && *config ? std::string("--config-file=") + config : std::string("--session");
    std::istringstream out(run("dbus-daemon " + which + " --fork --nopidfile --print-address=1 --print-pid=1", &status));
    std::getline(out, address_);
    out >> pid_;
    if (status == 0 && !address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (saved_.empty())
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::string saved_, address_;
  pid_t pid_ = 0;
};

}  // namespace testing_support
