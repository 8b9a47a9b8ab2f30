/*
 * Runs tasks on the Qt event loop by queueing them to one receiver object, which belongs to the
 * thread that built the queue. Deleting the receiver drops the calls still queued to it.
 */
#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <cmath>

namespace platform {

QtMainQueue::QtMainQueue() : receiver_(new QObject), mainThread_(std::this_thread::get_id()) {}

QtMainQueue::~QtMainQueue() { delete receiver_; }

void QtMainQueue::post(Task task) {
  QMetaObject::invokeMethod(
      receiver_, [task = std::move(task)] { runGuarded(task, "the main queue"); }, Qt::QueuedConnection);
}

void QtMainQueue::after(double seconds, Task task) {
  int ms = 0;
  // A zero, negative or non-finite delay becomes 0 ms and 0.25 becomes 250; above 2.0e6 seconds
  // the delay is capped so it fits an int.
  if (std::isfinite(seconds) && seconds > 0) ms = seconds > 2.0e6 ? 2000000000 : static_cast<int>(std::lround(seconds * 1000.0));
  QPointer<QObject> receiver = receiver_;
  // The timer must be created on the main thread, so hop there first.
  QMetaObject::invokeMethod(
      receiver_,
      [receiver, ms, task = std::move(task)]() mutable {
        if (!receiver) return;
        QTimer::singleShot(ms, Qt::PreciseTimer, receiver.data(),
                           [task = std::move(task)] { runGuarded(task, "the main queue"); });
      },
      Qt::QueuedConnection);
}

bool QtMainQueue::onMain() const { return std::this_thread::get_id() == mainThread_; }

}  // namespace platform
