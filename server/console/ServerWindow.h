#pragma once

// The operator's console: start-up and hosting, the address and uptime displays, the five
// scoreboard columns mirrored from the core, the kick and the ban, and the shutdown on close.

#include "codec/SessionConstants.h"
#include "console/JoinGate.h"
#include "console/SessionAnnouncer.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "dialogs/Dialogs.h"
#include "transport/TransportTypes.h"

#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QGroupBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace zanthe::transport {
class SessionServer;
}

namespace zanthe::console {

inline const QString kInitialisingCaption = QStringLiteral("Zanthe Server [Initilizing]");
inline const QString kRunningCaption = QStringLiteral("Zanthe Server [Server running]");
inline const QString kClientsPrompt =
    QStringLiteral("Please enter the number of Clients (include +1 for server)");
inline const QString kClientsTitle = QStringLiteral("Number of Clients Required");
inline const QString kClientsDefault = QStringLiteral("11");
inline const QString kInitServerTitle = QStringLiteral("InitServer");
inline const QString kNoAddressText = QStringLiteral("Unable to Retrive IP Address");
inline const QString kBanActionText = QStringLiteral("Ban Selected Player");

// The error box's number for an answer to the players prompt that is no player count.
inline constexpr qint32 kBadClientCountError = 2001;

class ServerWindow : public QWidget {
    Q_OBJECT
public:
    // Milliseconds on a monotonic clock: it only feeds the uptime, which a step of the wall
    // clock must not move; tests move it on themselves.
    using Clock = std::function<qint64()>;

    explicit ServerWindow(dialogs::Dialogs& dialogs, quint16 port = transport::kSessionPort,
                          Clock clock = {}, QWidget* parent = nullptr);
    ~ServerWindow() override;

    // The start-up sequence: caption, show, hostSession, running caption, uptime, address. When
    // hosting fails nothing runs: after the error box hostingFailed() ends the program.
    void startUp();
    // The players prompt (asked again after an answer that is no player count) and the
    // hosting; false when it failed or the prompt was cancelled (the error box was shown).
    bool hostSession();
    void showAddress();
    void showUptime();
    void kickSelectedPlayer();
    // The rows' context menu: bans the selected player's address until unbanned and removes
    // the player.
    void banSelectedPlayer();
    // Cancel, stop events, close, release; nothing is sent to the clients first.
    void closeSession();

    // Answers the players prompt in advance: hostSession then hosts without asking.
    void setPlayersAnswer(std::optional<qint32> maxPlayers) { m_playersAnswer = maxPlayers; }
    // The transport's limits for the session hostSession hosts (seats per address among them).
    void setLimits(const transport::Limits& limits) { m_limits = limits; }
    // The ban file and the session password; set before startUp. Without it the bans last
    // until the window closes and the session is public.
    void setJoinOptions(JoinGate::Options options);
    // Off: the hosted session does not answer LAN discovery (--no-discovery).
    void setDiscovery(bool on) { m_discoveryOn = on; }
    // Re-reads the ban file (SIGHUP), as the headless server does.
    void reloadBans();

    core::ServerCore& core() { return m_core; }
    JoinGate& joinGate() { return *m_gate; }
    QAction* banAction() const { return m_banAction; }
    // Null before hostSession created it and after closeSession released it.
    transport::SessionServer* sessionServer() const { return m_session.get(); }
    QTimer& uptimeTimer() { return m_uptimeTimer; }

signals:
    // The window was closed and the transport shut down: the program ends.
    void programEnded();
    // Nothing is hosted (the port was taken, the prompt cancelled): the program ends with
    // status 1.
    void hostingFailed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void setAddressText(const QString& text);
    void showHostingError(qint32 number, const QString& description);
    void insertRow(int row);
    void removeRow(int row);
    void updateRow(int row);
    void syncSelection(QListWidget* source);
    int selectedRow() const;
    // The ID in the selected row, if a row with a readable ID is selected.
    std::optional<qint32> selectedPlayerId() const;
    void selectRow(int row);

    dialogs::Dialogs& m_dialogs;
    quint16 m_port;
    Clock m_clock;
    core::SessionServerTransport m_transport;
    core::ServerCore m_core;
    std::unique_ptr<JoinGate> m_gate;
    QTimer m_gateHousekeeping;
    std::unique_ptr<transport::SessionServer> m_session;
    qint64 m_startTime = 0;
    transport::Limits m_limits;
    bool m_closed = false; // the window was closed, maybe while its prompt was up
    bool m_discoveryOn = true;
    std::unique_ptr<discovery::DiscoveryResponder> m_discovery;
    QTimer m_uptimeTimer;
    bool m_syncingSelection = false;
    std::optional<qint32> m_playersAnswer;

    QLabel* m_uptimeLabel = nullptr;
    QPlainTextEdit* m_addressBox = nullptr;
    QGroupBox* m_playerList = nullptr;
    // IDs, names, colours, kills and deaths, in that order.
    std::array<QListWidget*, 5> m_columns{};
    QPushButton* m_kickButton = nullptr;
    QAction* m_banAction = nullptr;
};

} // namespace zanthe::console
