#pragma once

#include <QObject>
#include <thread>

#include "MainQueue.h"

namespace platform {

// The main queue on the Qt event loop. Create it on the main thread after the
// application object exists.
class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  void post(Task task) override;
  void after(double seconds, Task task) override;
  bool onMain() const override;

 private:
  QObject* receiver_;
  std::thread::id mainThread_;
};

}  // namespace platform
