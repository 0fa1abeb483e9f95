/*
 * Deletes the thread object after its run and lets destructors await that run's end.
 */
#include "workerthread.h"

WorkerThread::WorkerThread() : QThread(nullptr) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void WorkerThread::AwaitRunEnd() {
    wait();
    (void)runReturned_.load(std::memory_order_acquire);
}
