#pragma once

namespace zanthe::transport {

// The event loop of the main thread, for prepareHostProcess().
enum class MainThreadLoop {
    // The epoll dispatcher (eventloop/EpollDispatcher.h): a turn costs what is ready, however
    // many connections are held. For a QCoreApplication only.
    Epoll,
    // The one Qt picks: a QApplication's window system needs its own.
    Qt,
};

// For the main() of a program that hosts sessions, before its application object exists.
// Raises the soft limit on open files to the hard one (every connection holds a descriptor),
// and gives the main thread its event dispatcher. ZANTHE_EVENT_DISPATCHER=poll in the
// environment keeps Qt's own instead of epoll, to compare the two.
//
// Threads Qt makes without a dispatcher of their own get its poll-based one unless QT_NO_GLIB
// is already set: it finds a socket's notifier by hash, where the GLib one searches a list for
// each connection that ends, which made ending many connections cost time in proportion to
// their number.
void prepareHostProcess(MainThreadLoop loop = MainThreadLoop::Epoll);

} // namespace zanthe::transport
