/*
 * Decides whether a joining client is refused, and carries out the operator's commands that ban,
 * unban and list. check() asks the ban list first and the password gate second; the commands
 * change that same ban list, so a new ban counts from the next request on. Banning by player and
 * banning by network both end in ban(), which records the ban before it kicks the players it
 * covers.
 */
#include "console/JoinGate.h"

#include "console/ConsoleText.h"
#include "core/ServerCore.h"
#include "transport/SessionServer.h"

#include <QElapsedTimer>
#include <memory>

namespace zanthe::console {

using core::Ban;
using core::BanList;
using core::BanNetwork;
using core::banTimeLeft;
using core::PasswordGate;
using core::printable;
using core::ServerCore;
using core::ServerRosterEntry;

namespace {

// Longer names are cut in the list, so one player cannot push the columns off the screen.
constexpr qsizetype kListNameChars = 32;

// The result never exceeds chars, dots included: a 40-character name cut to 32 keeps 29 characters
// and gains three dots. It needs chars to be at least 3, because left() returns the whole text for
// a negative count.
QString cut(const QString& text, qsizetype chars) {
    return text.size() <= chars ? text : text.left(chars - 3) + QStringLiteral("...");
}

QString forHowLong(std::optional<qint64> minutes) {
    if (!minutes)
        return QStringLiteral("until unbanned");
    return *minutes == 1 ? QStringLiteral("for 1 minute")
                         : QStringLiteral("for %1 minutes").arg(*minutes);
}

} // namespace

// The fallback clock holds its timer by shared_ptr because a std::function must be copyable, and
// copies then share one start. The log lambda captures the core by reference, so the core must
// outlive this gate.
JoinGate::JoinGate(Options options, ServerCore& core)
    : m_core(core),
      m_wallClock(options.wallClock ? std::move(options.wallClock)
                                    : WallClock([] { return QDateTime::currentDateTimeUtc(); })),
      m_bans(options.banFile),
      m_passwords(
          options.password,
          options.clock ? std::move(options.clock)
                        : PasswordGate::Clock([timer = std::make_shared<QElapsedTimer>()] {
                              // The timer starts at the first reading, which returns about 0;
                              // later ones count milliseconds from there.
                              if (!timer->isValid())
                                  timer->start();
                              return timer->elapsed();
                          }),
          [&core](const QString& line) { core.log(line); }, options.budget) {}

void JoinGate::loadBans() {
    if (m_bans.path().isEmpty()) {
        m_core.log(QStringLiteral("no ban file: bans last until the server ends"));
        return;
    }
    const BanList::LoadReport report = m_bans.load();
    if (!report.error.isEmpty()) {
        m_core.log(QStringLiteral("cannot read the ban file %1 (%2); the bans stay as they were")
                       .arg(m_bans.path(), report.error));
        return;
    }
    for (const QString& problem : report.problems)
        m_core.log(QStringLiteral("ban file %1, %2; skipped").arg(m_bans.path(), problem));
    if (report.problemsLeftOut > 0)
        m_core.log(QStringLiteral("ban file %1: %2 more unreadable lines skipped")
                       .arg(m_bans.path())
                       .arg(report.problemsLeftOut));
    m_core.log(QStringLiteral("ban file %1: %2 bans").arg(m_bans.path()).arg(report.loaded));
}

// The ban comes before the password, so a banned address is refused without its password being
// looked at. One reading of the clock serves both the match and the time left.
std::optional<transport::Refusal> JoinGate::check(const transport::JoinRequest& request) {
    const QDateTime t = now();
    if (const std::optional<Ban> ban = m_bans.match(request.address, t)) {
        QString text = kBannedText;
        if (ban->until)
            text += QStringLiteral(" (%1 left)").arg(banTimeLeft(*ban->until, t));
        return transport::Refusal{transport::RefuseReason::Banned, text};
    }
    return m_passwords.check(request.address, request.password);
}

// The function holds a bare pointer to this gate and consults the lists at each call, so later
// bans and unbans apply without installing it again.
transport::AdmissionCheck JoinGate::admissionCheck() {
    return [this](const transport::JoinRequest& request) { return check(request); };
}

QStringList JoinGate::banPlayer(qint32 playerId, std::optional<qint64> minutes,
                                transport::SessionServer* session) {
    // A null session yields no address either, so past the return below the session is known to
    // exist.
    const std::optional<QHostAddress> address =
        session ? session->clientAddress(playerId) : std::nullopt;
    if (!address)
        return {QStringLiteral("no player has the ID %1").arg(playerId)};
    return ban(BanList::networkOf(*address), minutes,
               session->clientName(playerId).value_or(QString()), session);
}

QStringList JoinGate::banNetwork(QStringView networkText, std::optional<qint64> minutes,
                                 transport::SessionServer* session) {
    QString error;
    const std::optional<BanNetwork> network = BanList::parseNetwork(networkText, &error);
    if (!network)
        return {error};
    return ban(*network, minutes, QString(), session);
}

QStringList JoinGate::ban(const BanNetwork& network, std::optional<qint64> minutes,
                          const QString& name, transport::SessionServer* session) {
    const QDateTime t = now();
    QString who = name;
    // The players it covers leave the session; the first of them names the ban.
    std::vector<qint32> covered;
    // Players are gathered now and kicked at the end, so no kick happens while the roster is
    // walked and names can still be read from the session.
    if (session)
        for (const ServerRosterEntry& entry : m_core.roster()) {
            const auto address = session->clientAddress(entry.id);
            if (address && address->isInSubnet(network.address, network.prefixLength))
                covered.push_back(entry.id);
        }
    if (who.isEmpty() && !covered.empty())
        who = session->clientName(covered.front()).value_or(QString());
    // At the limit the command stops before anything is recorded or anybody is kicked, unless a
    // ban in force already matches the network's address.
    if (m_bans.isFull() && !m_bans.match(network.address, t))
        return {QStringLiteral("the ban list is full (%1 bans); unban some first")
                    .arg(BanList::kMaxBans)};
    Ban ban{network, std::nullopt, who};
    if (minutes)
        ban.until = t.addSecs(*minutes * 60);
    // The ban is in place before the kicks, so a client that reconnects at once meets it in
    // check(). An error here concerns the file alone: it is reported and logged, and the kicks
    // still follow.
    const std::optional<QString> error = m_bans.add(ban, t);
    const QString text = BanList::networkText(network);
    // The three texts go into one arg() call, which fills the places in a single pass, so a player
    // name containing "%3" is not filled in itself.
    QStringList reply{
        QStringLiteral("banned %1%2 %3")
            .arg(text, who.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(printable(who)),
                 forHowLong(minutes))};
    m_core.log(QStringLiteral("the operator banned %1%2 %3")
                   .arg(text,
                        who.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(printable(who)),
                        forHowLong(minutes)));
    if (error) {
        reply.append(
            QStringLiteral("the ban holds, but the ban file was not written: %1").arg(*error));
        m_core.log(QStringLiteral("ban file not written: %1").arg(*error));
    }
    for (qint32 id : covered)
        if (m_core.kick(id))
            reply.append(QStringLiteral("kicked player %1").arg(id));
    return reply;
}

QStringList JoinGate::unban(QStringView networkText) {
    QString error;
    const std::optional<BanNetwork> network = BanList::parseNetwork(networkText, &error);
    if (!network)
        return {error};
    const QString text = BanList::networkText(*network);
    std::optional<QString> writeError;
    if (!m_bans.remove(*network, now(), &writeError))
        return {QStringLiteral("no ban on %1; \"bans\" lists them").arg(text)};
    m_core.log(QStringLiteral("the operator unbanned %1").arg(text));
    QStringList reply{QStringLiteral("unbanned %1").arg(text)};
    if (writeError) {
        reply.append(QStringLiteral("the ban file was not written: %1").arg(*writeError));
        m_core.log(QStringLiteral("ban file not written: %1").arg(*writeError));
    }
    return reply;
}

QStringList JoinGate::list() const {
    const QDateTime t = now();
    const std::vector<Ban> bans = m_bans.active(t);
    // leftJustified() pads but does not cut, so an address longer than 24 characters shifts its
    // row to the right. trimmed() drops the padding left behind by an empty name.
    auto row = [](const QString& address, const QString& left, const QString& name) {
        return QStringLiteral("%1 %2 %3")
            .arg(address.leftJustified(24), left.leftJustified(16), name)
            .trimmed();
    };
    QStringList out{
        row(QStringLiteral("Address"), QStringLiteral("Time left"), QStringLiteral("Name"))};
    // The name is cut after printable(), so the limit holds for the text as shown.
    for (const Ban& ban : bans)
        out.append(row(BanList::networkText(ban.network),
                       ban.until ? banTimeLeft(*ban.until, t) : QStringLiteral("until unbanned"),
                       cut(printable(ban.name), kListNameChars)));
    out.append(bans.size() == 1 ? QStringLiteral("1 ban")
                                : QStringLiteral("%1 bans").arg(bans.size()));
    return out;
}

} // namespace zanthe::console
