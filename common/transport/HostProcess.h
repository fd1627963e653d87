#pragma once

namespace zanthe::transport {

// For the main() of a program that hosts sessions, before its application object exists.
// Raises the soft limit on open files to the hard one (every connection holds a descriptor),
// and picks Qt's poll-based event dispatcher unless QT_NO_GLIB is already set: it finds a
// socket's notifier by hash, where the GLib one searches a list for each connection that ends,
// which made ending many connections cost time in proportion to their number.
void prepareHostProcess();

} // namespace zanthe::transport
