#pragma once

// The addresses the server refuses at the handshake, kept in a file that an operator can read
// and edit: one ban a line,
//
//   <address>[/<prefix>] <until> <name>
//
// where <until> is a UTC time (2026-12-31T23:59:59Z) or "never" and <name> is what the player
// was called when banned (may be empty). Blank lines and lines starting with '#' are skipped.
// An IPv4 address bans that address, an IPv6 address its /64 unless a prefix is given, and an
// IPv4-mapped IPv6 address is its IPv4 address. Every change rewrites the file atomically.

#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zanthe::core {

struct BanNetwork {
    QHostAddress address; // host bits cleared; IPv4 or IPv6
    int prefixLength = 32;
    bool operator==(const BanNetwork&) const = default;
};

struct Ban {
    BanNetwork network;
    std::optional<QDateTime> until; // UTC; nullopt: until unbanned
    QString name;
};

class BanList {
public:
    // Far more than an operator types; bounds what a huge file can cost.
    static constexpr qsizetype kMaxBans = 65536;
    static constexpr qsizetype kMaxLineChars = 1024;
    static constexpr qsizetype kMaxNameChars = 256;
    static constexpr qsizetype kMaxProblemLines = 100;

    // An empty path keeps the bans in memory only.
    explicit BanList(QString path = {});

    // "203.0.113.7", "203.0.113.0/24", "2001:db8::1" (its /64), "2001:db8::/48",
    // "::ffff:203.0.113.7" (the IPv4 address). nullopt with `error` set when it is none of these.
    static std::optional<BanNetwork> parseNetwork(QStringView text, QString* error = nullptr);
    // The network of one peer's address: IPv4 as it is, IPv6 its /64.
    static BanNetwork networkOf(const QHostAddress& address);
    // "203.0.113.7", "203.0.113.0/24", "2001:db8:1:2::/64".
    static QString networkText(const BanNetwork& network);

    struct LoadReport {
        qsizetype loaded = 0;
        QStringList problems; // "line 3: ...", one per unreadable line (the first hundred)
        qsizetype problemsLeftOut = 0;
        QString error; // the file could not be read at all; the list was kept
    };
    // (Re)reads the file; a missing file is an empty list. Unreadable lines are reported and
    // skipped, the rest loads.
    LoadReport load();

    // The ban that holds `address` at `now`, if any.
    std::optional<Ban> match(const QHostAddress& address, const QDateTime& now) const;
    // Adds the ban, replacing one on the same network, and writes the file; bans that expired
    // by `now` are dropped on the way. The ban holds even when writing failed: the error tells.
    std::optional<QString> add(Ban ban, const QDateTime& now);
    // Removes the ban on exactly that network; false when there was none.
    bool remove(const BanNetwork& network, const QDateTime& now, std::optional<QString>* error);
    // The bans still in force at `now`, by address.
    std::vector<Ban> active(const QDateTime& now) const;
    qsizetype size() const { return qsizetype(m_bans.size()); }
    bool isFull() const { return size() >= kMaxBans; }
    const QString& path() const { return m_path; }

    // The file's text for the current list.
    QString serialize() const;
    // Writes `bytes` to `path` through a temporary file in the same folder, flushed to disk and
    // renamed over it: the old file stays whole whatever fails. nullopt on success.
    static std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes);

private:
    // Family, prefix length, then the network's bytes (4 or 16, the rest zero): a lookup builds
    // one on the stack for each prefix length in use, with no address object and no allocation.
    using Key = std::array<quint8, 18>;
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };
    using Map = std::unordered_map<Key, Ban, KeyHash>;
    static Key keyOf(const BanNetwork& network);
    // The bans in the order of their keys, for the file and the list.
    std::vector<const Ban*> ordered() const;
    void insert(Ban ban);
    void erase(Map::iterator it);
    void dropExpired(const QDateTime& now);
    std::optional<QString> save() const;

    QString m_path;
    Map m_bans;
    // How many bans each prefix length has, per family: a lookup probes only these.
    int m_prefixCount[2][129] = {};
};

// "45 s", "12 min", "3 h 5 min", "2 d 4 h": how long a ban has left, rounded up.
QString banTimeLeft(const QDateTime& until, const QDateTime& now);

} // namespace zanthe::core
