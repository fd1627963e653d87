/*
 * Keeps bans by network in a hash map and finds the one that covers an address. Text from the
 * operator or the file goes through parseNetwork, which clears the host bits, so that a network
 * has one key however it was written. insert and erase keep a count of bans per family and prefix
 * length, and match uses it to skip lengths that no ban has. Adding or removing a ban drops the
 * expired ones and saves the whole list through writeAtomically, while load replaces the list with
 * what the file holds.
 */
#include "core/BanList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanthe::core {

namespace {

constexpr int kFamilyV4 = 0;
constexpr int kFamilyV6 = 1;
constexpr int kDefaultV6Prefix = 64;
const QString kNever = QStringLiteral("never");
const QString kTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ssZ");

// Whatever is not IPv4 counts as IPv6, a null address included. The result also indexes
// m_prefixCount and is the first byte of a key.
int familyOf(const QHostAddress& a) {
    return a.protocol() == QAbstractSocket::IPv4Protocol ? kFamilyV4 : kFamilyV6;
}

// An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
QHostAddress plain(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR a = address.toIPv6Address();
        static const quint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a.c, mapped, 12) == 0)
            return QHostAddress(quint32(a[12]) << 24 | quint32(a[13]) << 16 | quint32(a[14]) << 8 |
                                a[15]);
    }
    // The scope ID names a local interface and is no part of the address bytes, so it is removed
    // before addresses are compared.
    QHostAddress copy(address);
    copy.setScopeId(QString());
    return copy;
}

// Keeps the first `prefix` bits and clears the rest. The prefix must fit the family: 0 to 32 for
// IPv4, 0 to 128 for IPv6.
QHostAddress masked(const QHostAddress& address, int prefix) {
    if (familyOf(address) == kFamilyV4) {
        // A prefix of 0 needs its own case, because shifting a 32-bit value by 32 is undefined.
        // For /24 the shift is 8 and the mask 0xffffff00.
        const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
        return QHostAddress(address.toIPv4Address() & mask);
    }
    Q_IPV6ADDR a = address.toIPv6Address();
    for (int i = 0; i < 16; ++i) {
        // How many bits of byte i the prefix covers. For /20, bytes 0 and 1 keep all 8, byte 2
        // keeps 4 (mask 0xf0) and the others become 0.
        const int bits = std::clamp(prefix - 8 * i, 0, 8);
        a[i] = quint8(a[i] & (bits == 0 ? 0 : 0xff << (8 - bits)));
    }
    return QHostAddress(a);
}

// nullopt has two meanings, told apart by `ok`: true for a ban without end, false for text that
// cannot be read.
std::optional<QDateTime> parseUntil(QStringView text, bool* ok) {
    *ok = true;
    if (text == kNever)
        return std::nullopt;
    QDateTime t = QDateTime::fromString(text.toString(), kTimeFormat);
    if (!t.isValid()) {
        *ok = false;
        return std::nullopt;
    }
    // The pattern matches the Z as a plain letter, so the parsed time is not yet UTC. This
    // relabels it and leaves the clock digits as they were, where a conversion would shift them.
    t.setTimeSpec(Qt::UTC);
    return t;
}

} // namespace

// Reads nothing: the list is empty until load or add fills it.
BanList::BanList(QString path) : m_path(std::move(path)) {}

std::optional<BanNetwork> BanList::parseNetwork(QStringView text, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<BanNetwork> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const qsizetype slash = text.indexOf(u'/');
    const QStringView addressText = slash < 0 ? text : text.left(slash);
    QHostAddress address;
    // Only the dotted four-part IPv4 form and IPv6: "10.1" or "1234" are not addresses here.
    const bool dotted = addressText.count(u'.') == 3 || addressText.contains(u':');
    // A scope ID is refused here, since plain would drop it without a word and ban more than was
    // typed.
    if (!dotted || !address.setAddress(addressText.toString()) || !address.scopeId().isEmpty())
        return fail(QStringLiteral("\"%1\" is not an IPv4 or IPv6 address")
                        .arg(addressText.left(64).toString()));
    // Noted before plain turns the address into IPv4, because a prefix given with the mapped form
    // still counts from the start of the 128 bits.
    const bool mapped = familyOf(address) == kFamilyV6 && familyOf(plain(address)) == kFamilyV4;
    address = plain(address);
    int prefix = familyOf(address) == kFamilyV4 ? 32 : kDefaultV6Prefix;
    if (slash >= 0) {
        bool ok = false;
        const QStringView prefixText = text.sliced(slash + 1);
        prefix = prefixText.toInt(&ok);
        const int most = familyOf(address) == kFamilyV4 && !mapped ? 32 : 128;
        // toInt also accepts a sign, so "+24" would pass without this check.
        const bool digits =
            !prefixText.isEmpty() && std::all_of(prefixText.begin(), prefixText.end(),
                                                 [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!ok || !digits || prefix < 0 || prefix > most)
            return fail(QStringLiteral("\"/%1\" is not a prefix length from 0 to %2")
                            .arg(prefixText.left(16).toString())
                            .arg(most));
        if (mapped) {
            if (prefix < 96)
                return fail(QStringLiteral("an IPv4-mapped address takes a prefix from 96 to "
                                           "128; give the IPv4 address instead"));
            prefix -= 96;
        }
    }
    return BanNetwork{masked(address, prefix), prefix};
}

// Uses the same default prefixes as parseNetwork, so a ban made from a peer's address has the same
// key as one typed without a prefix.
BanNetwork BanList::networkOf(const QHostAddress& address) {
    const QHostAddress a = plain(address);
    const int prefix = familyOf(a) == kFamilyV4 ? 32 : kDefaultV6Prefix;
    return {masked(a, prefix), prefix};
}

// Only a single IPv4 address is written bare. An IPv6 network keeps its prefix even at /128,
// because parseNetwork reads a bare IPv6 address as its /64 and the ban would grow on the next
// load.
QString BanList::networkText(const BanNetwork& network) {
    const bool whole = familyOf(network.address) == kFamilyV4 && network.prefixLength == 32;
    return whole
               ? network.address.toString()
               : QStringLiteral("%1/%2").arg(network.address.toString()).arg(network.prefixLength);
}

namespace {

// The address's bytes, most significant first: 4 for IPv4, 16 for IPv6.
int bytesOf(const QHostAddress& a, quint8 out[16]) {
    if (familyOf(a) == kFamilyV4) {
        const quint32 v4 = a.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            out[i] = quint8(v4 >> (24 - 8 * i));
        return 4;
    }
    const Q_IPV6ADDR v6 = a.toIPv6Address();
    std::memcpy(out, v6.c, 16);
    return 16;
}

} // namespace

size_t BanList::KeyHash::operator()(const Key& key) const noexcept {
    // FNV-1a: the keys are short and their bytes spread well enough.
    size_t h = 1469598103934665603ull;
    for (quint8 b : key)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

BanList::Key BanList::keyOf(const BanNetwork& network) {
    // Starts as zeros because bytesOf fills only four bytes for IPv4; the unused ones must be
    // equal for equal networks.
    Key key{};
    key[0] = quint8(familyOf(network.address));
    key[1] = quint8(network.prefixLength);
    bytesOf(network.address, key.data() + 2);
    return key;
}

// The map has no useful order, so the keys are sorted: IPv4 before IPv6, then shorter prefixes
// before longer, then by address bytes. The pointers refer into m_bans and hold only until those
// bans are erased.
std::vector<const Ban*> BanList::ordered() const {
    std::vector<std::pair<Key, const Ban*>> all;
    all.reserve(m_bans.size());
    for (const auto& [key, ban] : m_bans)
        all.emplace_back(key, &ban);
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Ban*> out;
    out.reserve(all.size());
    for (const auto& entry : all)
        out.push_back(entry.second);
    return out;
}

void BanList::insert(Ban ban) {
    const Key key = keyOf(ban.network);
    const auto [it, inserted] = m_bans.insert_or_assign(key, std::move(ban));
    // A ban that replaces another on the same network leaves the count alone. Were it counted
    // twice, the count would stay above zero after the ban is erased.
    if (inserted)
        ++m_prefixCount[familyOf(it->second.network.address)][it->second.network.prefixLength];
}

void BanList::erase(Map::iterator it) {
    // Lowered before the erase, which invalidates the iterator that the family and prefix are read
    // through.
    --m_prefixCount[familyOf(it->second.network.address)][it->second.network.prefixLength];
    m_bans.erase(it);
}

void BanList::dropExpired(const QDateTime& now) {
    for (auto it = m_bans.begin(); it != m_bans.end();) {
        // Taken before the erase, which invalidates only the iterator of the erased ban.
        const auto next = std::next(it);
        if (it->second.until && *it->second.until <= now)
            erase(it);
        it = next;
    }
}

BanList::LoadReport BanList::load() {
    LoadReport report;
    if (m_path.isEmpty())
        return report;
    QFile file(m_path);
    if (!file.exists()) {
        m_bans.clear();
        std::memset(m_prefixCount, 0, sizeof m_prefixCount);
        return report;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        report.error = file.errorString();
        return report;
    }
    // The old list is cleared only once the file is open, so a failed open leaves the bans in
    // force.
    m_bans.clear();
    std::memset(m_prefixCount, 0, sizeof m_prefixCount);
    int lineNumber = 0;
    while (!file.atEnd()) {
        // Read one byte past the cap, so an over-long line is known as such and skipped whole.
        QByteArray raw = file.readLine(kMaxLineChars * 4 + 2);
        ++lineNumber;
        bool tooLong = false;
        // Reads on to the end of the over-long line, so that its tail is not taken for another ban
        // and the line numbers stay right.
        while (!raw.endsWith('\n') && !file.atEnd()) {
            tooLong = true;
            raw = file.readLine(kMaxLineChars * 4 + 2);
        }
        const QString line = QString::fromUtf8(raw).trimmed();
        auto problem = [&](const QString& why) {
            // A file of garbage gives a hundred lines of report and a count, not a flood.
            if (report.problems.size() < kMaxProblemLines)
                report.problems.append(QStringLiteral("line %1: %2").arg(lineNumber).arg(why));
            else
                ++report.problemsLeftOut;
        };
        if (tooLong || line.size() > kMaxLineChars) {
            problem(QStringLiteral("longer than %1 characters").arg(kMaxLineChars));
            continue;
        }
        // Skipped without a report, which lets load read back the heading that serialize writes.
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
        if (parts.size() < 2) {
            problem(QStringLiteral("expected \"address[/prefix] until name\""));
            continue;
        }
        QString why;
        const auto network = parseNetwork(parts.at(0), &why);
        if (!network) {
            problem(why);
            continue;
        }
        bool ok = false;
        const auto until = parseUntil(parts.at(1), &ok);
        if (!ok) {
            problem(QStringLiteral("\"%1\" is neither \"never\" nor a time like "
                                   "2026-12-31T23:59:59Z")
                        .arg(parts.at(1).left(32)));
            continue;
        }
        if (isFull()) {
            problem(QStringLiteral("more than %1 bans").arg(kMaxBans));
            continue;
        }
        const qsizetype nameAt = line.indexOf(parts.at(1), parts.at(0).size()) + parts.at(1).size();
        insert(Ban{*network, until, line.mid(nameAt).trimmed().left(kMaxNameChars)});
    }
    // The size of the list, not the number of lines read: a later line for the same network
    // replaces the earlier one.
    report.loaded = size();
    return report;
}

// Tries prefix lengths from the longest down, so the narrowest ban in force wins. With bans only
// at /32 and /8, an IPv4 address costs two lookups.
std::optional<Ban> BanList::match(const QHostAddress& address, const QDateTime& now) const {
    if (m_bans.empty())
        return std::nullopt;
    const QHostAddress a = plain(address);
    const int family = familyOf(a);
    quint8 bytes[16];
    const int length = bytesOf(a, bytes);
    for (int prefix = length * 8; prefix >= 0; --prefix) {
        if (m_prefixCount[family][prefix] == 0)
            continue;
        // Must come out byte for byte as keyOf builds it for the masked network, or the lookup
        // misses. A change to the layout or the masking has to be made in both places.
        Key key{};
        key[0] = quint8(family);
        key[1] = quint8(prefix);
        for (int i = 0; i < length; ++i) {
            const int bits = std::clamp(prefix - 8 * i, 0, 8);
            key[size_t(2 + i)] = quint8(bytes[i] & (bits == 0 ? 0 : 0xff << (8 - bits)));
        }
        const auto it = m_bans.find(key);
        // An expired ban does not end the search: a wider one that is still in force may cover the
        // address.
        if (it != m_bans.end() && (!it->second.until || *it->second.until > now))
            return it->second;
    }
    return std::nullopt;
}

std::optional<QString> BanList::add(Ban ban, const QDateTime& now) {
    dropExpired(now);
    ban.name = ban.name.left(kMaxNameChars);
    insert(std::move(ban));
    return save();
}

bool BanList::remove(const BanNetwork& network, const QDateTime& now,
                     std::optional<QString>* error) {
    // Finds a ban that has expired but is still stored, too, and then returns true. When nothing
    // is found, `error` is not touched and the file is not written.
    const auto it = m_bans.find(keyOf(network));
    if (it == m_bans.end())
        return false;
    erase(it);
    dropExpired(now);
    *error = save();
    return true;
}

// Filters without erasing, so expired bans stay in the map, and in size(), until the next add or
// remove.
std::vector<Ban> BanList::active(const QDateTime& now) const {
    std::vector<Ban> out;
    for (const Ban* ban : ordered())
        if (!ban->until || *ban->until > now)
            out.push_back(*ban);
    return out;
}

QString BanList::serialize() const {
    QString text = QStringLiteral(
        "# zanthe-server bans, one a line: address[/prefix] until name\n"
        "# until is a UTC time such as 2026-12-31T23:59:59Z, or never. The server rewrites this\n"
        "# file on every ban and unban and re-reads it on SIGHUP.\n");
    for (const Ban* ban : ordered()) {
        text += networkText(ban->network) + u' ' +
                (ban->until ? ban->until->toUTC().toString(kTimeFormat) : kNever);
        if (!ban->name.isEmpty())
            text += u' ' + ban->name;
        text += u'\n';
    }
    return text;
}

// Without a path there is nothing to write, and that counts as success.
std::optional<QString> BanList::save() const {
    if (m_path.isEmpty())
        return std::nullopt;
    return writeAtomically(m_path, serialize().toUtf8());
}

std::optional<QString> BanList::writeAtomically(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
    // The temporary file is in the same folder because a rename replaces a file atomically only
    // within one file system. mkostemp overwrites the X's in place, so temp then holds the real
    // name.
    QByteArray temp = QFile::encodeName(info.absoluteFilePath()) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot create a temporary file beside %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    auto failed = [&](const char* step) {
        // Read first, since close and unlink may change errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        ::unlink(temp.constData());
        return QStringLiteral("cannot %1 %2: %3").arg(QLatin1String(step), path, why);
    };
    ::fchmod(fd, 0640);
    qsizetype done = 0;
    // A write may take only part of the bytes, so the loop goes on from where it stopped; an
    // interrupted one is tried again.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed("write");
        done += n;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0)
        return failed("flush");
    // Does not go through `failed`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(temp.constData());
        return QStringLiteral("cannot write %1: %2").arg(path, why);
    }
    if (::rename(temp.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(temp.constData());
        return QStringLiteral("cannot replace %1: %2").arg(path, why);
    }
    // The rename itself must reach the disk too, or a crash could bring the old list back.
    const int dir = ::open(QFile::encodeName(info.absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a failure from here on is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

// Each unit is rounded up from the one below, so the text never promises too little: 3601 s is 61
// min, shown as "1 h 1 min". A time already past shows as "1 s".
QString banTimeLeft(const QDateTime& until, const QDateTime& now) {
    const qint64 seconds = qMax<qint64>(1, (now.msecsTo(until) + 999) / 1000);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    if (minutes < 24 * 60)
        return minutes % 60 ? QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60)
                            : QStringLiteral("%1 h").arg(minutes / 60);
    // From a day on, minutes are rounded up into hours: 1441 min gives 25 h, shown as "1 d 1 h".
    const qint64 hours = (minutes + 59) / 60;
    return hours % 24 ? QStringLiteral("%1 d %2 h").arg(hours / 24).arg(hours % 24)
                      : QStringLiteral("%1 d").arg(hours / 24);
}

} // namespace zanthe::core
