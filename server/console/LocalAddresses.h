#pragma once

// The addresses of this machine that players elsewhere can type into their client: every
// address of every interface that is up, IPv4 and IPv6, without loopback and without the
// link-local IPv6 ones (those need an interface name that differs on every machine).

#include <QHostAddress>
#include <QList>
#include <QStringList>

namespace zanthe::console {

// False for loopback, link-local IPv6, multicast and the unspecified address.
bool isAddressForPlayers(const QHostAddress& address);

// The usable addresses as text, IPv4 first, each once.
QStringList addressesForPlayers();

// The lines that tell an operator where players connect: one per address and the port; on a
// machine without a usable address, the loopback ones, marked as reachable from here alone.
QStringList addressLines(quint16 port);

} // namespace zanthe::console
