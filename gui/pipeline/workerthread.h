// What the reader and the analysis thread share as threads: each is made without a parent for
// one measurement or analysis, talks to the main window through its signals (the window ties
// them to its slots), runs once and deletes itself when its run has ended.
#pragma once

#include <QThread>
#include <atomic>

class WorkerThread : public QThread {
    Q_OBJECT

  public:
    ~WorkerThread() override = default;

  protected:
    // Deletes the thread object once its run has finished.
    WorkerThread();

    // The last of run's acts on this object.
    void RunReturned() { runReturned_.store(true, std::memory_order_release); }
    // For the destructor of each worker, before its members go: the object is destroyed only
    // after run has returned (finished), so nothing runs any more. The load orders run's last
    // reads of the object before its deletion where the race checker can see it (the thread
    // library's own ordering it cannot).
    void AwaitRunEnd();

  private:
    std::atomic<bool> runReturned_{false};
};
