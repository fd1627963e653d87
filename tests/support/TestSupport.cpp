/*
 * Runs the calling thread's event loop in short slices, so a test can wait while its signals,
 * timers and sockets keep working.
 */
#include "TestSupport.h"

#include <QThread>

namespace zanthe::test {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() leaves deferred deletes queued, so objects given to deleteLater() would
        // otherwise survive the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(200);
    }
    return true;
}

void pumpFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(200);
    }
}

} // namespace zanthe::test
