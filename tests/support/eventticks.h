// The GUI thread's part in a test's wait: it handles the events that come and sleeps between
// them. A loop that only asked Qt to handle the pending events would spin at full speed while
// none came, taking the cores from the threads and the simulated device it waits for; on a busy
// machine, and under the sanitizers, that alone made waits run out.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

class EventTicks {
  public:
    // `tickMs`: how soon a state that another thread changes without an event is seen.
    explicit EventTicks(int tickMs = 5) { tick_.start(tickMs); }

    // Handles the events that have come, or sleeps until one comes or the next tick; then the
    // deletions that objects asked for (thread objects delete themselves that way).
    void Next() {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

  private:
    QTimer tick_;
};
