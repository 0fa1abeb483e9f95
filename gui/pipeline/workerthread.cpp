#include "workerthread.h"

#include <QMetaObject>

WorkerThread::WorkerThread() : QThread(nullptr) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void WorkerThread::ConnectToWindow(QObject* window, const char* signal, const char* slot) {
    if (window == nullptr)
        return;
    const QByteArray normalized = QMetaObject::normalizedSignature(slot + 1);
    if (window->metaObject()->indexOfSlot(normalized.constData()) >= 0)
        QObject::connect(this, signal, window, slot);
}

void WorkerThread::AwaitRunEnd() {
    wait();
    (void)runReturned_.load(std::memory_order_acquire);
}
