#pragma once

// Who may join: the ban list and the session password, consulted by the transport for every
// hello before a seat is given, and the operator's ban, unban and bans commands that both
// consoles share.

#include "core/BanList.h"
#include "core/PasswordGate.h"
#include "transport/SessionServer.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zanthe::transport {
class SessionServer;
}

namespace zanthe::core {
class ServerCore;
}

namespace zanthe::console {

inline const QString kBannedText = QStringLiteral("You are banned from this session");

// The longest ban in minutes (about ten years): a longer one is "until unbanned".
inline constexpr qint64 kMaxBanMinutes = 10LL * 366 * 24 * 60;

class JoinGate {
public:
    using WallClock = std::function<QDateTime()>;

    struct Options {
        QString banFile;                 // empty: bans last until the server ends
        std::optional<QString> password; // nullopt or empty: a public session
        WallClock wallClock;             // empty: the system clock, UTC
        core::PasswordGate::Clock clock; // empty: a monotonic clock from construction
        core::PasswordGate::Budget budget;
    };

    // Logs through `core` (so its lines land with the server's own).
    JoinGate(Options options, core::ServerCore& core);

    // Reads the ban file and logs what it held, line by line for what could not be read. At
    // start-up and on SIGHUP.
    void loadBans();
    std::optional<transport::Refusal> check(const transport::JoinRequest& request);
    // What SessionServer::setAdmissionCheck takes; valid while this gate lives.
    transport::AdmissionCheck admissionCheck();
    void housekeeping() { m_passwords.housekeeping(); }

    // The operator's commands; each returns its reply lines. `session` may be null (not
    // hosting). A ban removes every connected player it covers from the session.
    QStringList banPlayer(qint32 playerId, std::optional<qint64> minutes,
                          transport::SessionServer* session);
    QStringList banNetwork(QStringView networkText, std::optional<qint64> minutes,
                           transport::SessionServer* session);
    QStringList unban(QStringView networkText);
    QStringList list() const;

    const core::BanList& bans() const { return m_bans; }
    bool isPrivate() const { return m_passwords.isPrivate(); }

private:
    QStringList ban(const core::BanNetwork& network, std::optional<qint64> minutes,
                    const QString& name, transport::SessionServer* session);
    QDateTime now() const { return m_wallClock(); }

    core::ServerCore& m_core;
    WallClock m_wallClock;
    core::BanList m_bans;
    core::PasswordGate m_passwords;
};

} // namespace zanthe::console
