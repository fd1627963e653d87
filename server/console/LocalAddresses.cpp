/*
 * Works out which addresses of this machine to show an operator and formats them as lines.
 * addressLines() gets its list from addressesForPlayers(), which walks the network interfaces and
 * keeps what isAddressForPlayers() accepts. The interfaces are read anew at each call, so the
 * answer follows changes in the network.
 */
#include "console/LocalAddresses.h"

#include <QNetworkInterface>

namespace zanthe::console {

bool isAddressForPlayers(const QHostAddress& address) {
    if (address.isNull() || address.isLoopback() || address.isMulticast() ||
        address == QHostAddress(QHostAddress::AnyIPv4) ||
        address == QHostAddress(QHostAddress::AnyIPv6))
        return false;
    return !(address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal());
}

QStringList addressesForPlayers() {
    QStringList ipv4, ipv6;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            QHostAddress address = entry.ip();
            if (!isAddressForPlayers(address))
                continue;
            // The scope names the local interface and would appear in the text as a "%" suffix.
            // Clearing it first also lets contains() recognise the same address on two interfaces.
            address.setScopeId(QString());
            QStringList& list = address.protocol() == QAbstractSocket::IPv4Protocol ? ipv4 : ipv6;
            const QString text = address.toString();
            if (!list.contains(text))
                list << text;
        }
    }
    return ipv4 + ipv6;
}

QStringList addressLines(quint16 port) {
    QStringList lines;
    const QStringList addresses = addressesForPlayers();
    for (const QString& address : addresses)
        lines << QStringLiteral("address for players: %1").arg(address);
    if (addresses.isEmpty()) {
        lines << QStringLiteral("address for players: 127.0.0.1 (this machine only: no network "
                                "interface with an address is up)")
              << QStringLiteral("address for players: ::1 (this machine only)");
    }
    lines << QStringLiteral("port: %1 (TCP)").arg(port);
    return lines;
}

} // namespace zanthe::console
