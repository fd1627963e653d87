/*
 * Readies a process, before its application object exists, to hold many sockets: open-file limit,
 * then environment, then dispatcher.
 */
#include "transport/HostProcess.h"

#include "eventloop/EpollDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QtGlobal>
#include <sys/resource.h>

namespace zanthe::transport {

void prepareHostProcess(MainThreadLoop loop) {
    rlimit limit{};
    // Needs no privilege, since the hard limit stays as it is. A failure is ignored and the old
    // limit holds.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A value already in the environment is kept, even an empty one.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
    // Once only: a thread keeps the first dispatcher it was given.
    if (loop == MainThreadLoop::Epoll && qgetenv("ZANTHE_EVENT_DISPATCHER") != "poll" &&
        !QAbstractEventDispatcher::instance())
        QCoreApplication::setEventDispatcher(eventloop::createEventDispatcher());
}

} // namespace zanthe::transport
