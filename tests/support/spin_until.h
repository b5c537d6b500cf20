#pragma once
// Runs the event loop until `done` answers true or `seconds` have passed; true when it answered.
// For tests whose results arrive as queued messages or from other threads.

#include <QCoreApplication>
#include <QElapsedTimer>

namespace vesk::test {

template <class F>
bool spin_until(F done, double seconds = 20) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace vesk::test
