#pragma once
// While it lives, the kernel refuses every write past a file's first byte,
// as a full disk does (RLIMIT_FSIZE, with SIGXFSZ ignored so the write
// fails with EFBIG instead of ending the process). Needs no root.
#include <sys/resource.h>

#include <csignal>

namespace testing_support {

class FullDisk {
 public:
  FullDisk() {
    ok_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old_;
    tight.rlim_cur = 1;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &tight) == 0;
  }
  ~FullDisk() { end(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  // Whether the limit took hold.
  bool ok() const { return ok_; }
  // Lets writes through again before the object goes.
  void end() {
    if (ended_) return;
    ended_ = true;
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }

 private:
  struct rlimit old_ {};
  void (*oldSignal_)(int) = SIG_DFL;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace testing_support
