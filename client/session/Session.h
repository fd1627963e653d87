#pragma once

// The client's session: setting up the transport, the host and name prompts, the connect, the
// dispatch of received messages, the roster and the own identity, chat, and the exit sequence.
// Widget-free: prompts and boxes go through Dialogs, the transport through the Transport
// interface below, and everything shown lives in the ClientModel that the main window mirrors.

#include "codec/MessageBuffer.h"
#include "codec/SessionConstants.h"
#include "dialogs/Dialogs.h"
#include "transport/TransportTypes.h"
#include "world/ClientModel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QTimer;

namespace zanthe::session {

inline const QString kConnectedNotice = QStringLiteral("**Connected to Chat Server**");
inline const QString kSessionLostNotice = QStringLiteral(
    "*** Connection with server lost. Attempting to send messages may casue errors - So you "
    "should probably just quit or wait or something...***");
inline const QString kExitingLine = QStringLiteral("Please Wait While Program Exits");
// The line under the session-lost notice that says why, where the client can know it.
inline const QString kRemovedReason =
    QStringLiteral("*** Reason: the server removed you from the session ***");
inline const QString kServerClosedReason =
    QStringLiteral("*** Reason: the server closed the session ***");
// A close without the server's goodbye: this player was cut (it went silent for too long, fell
// too far behind, broke a rule), while the session may well go on.
inline const QString kConnectionClosedReason =
    QStringLiteral("*** Reason: the server closed this connection ***");
inline const QString kSilentReason = QStringLiteral("*** Reason: the server went silent ***");
// Followed by the transport's words and " ***".
inline const QString kBrokenReason = QStringLiteral("*** Reason: the connection broke: ");
// Said when a chat line could not be handed to the transport (no session, or not yet).
inline const QString kChatNotSentNotice =
    QStringLiteral("*** Not sent: there is no connection to the server ***");
// Followed by the host and " ... ***".
inline const QString kConnectingNotice = QStringLiteral("*** Connecting to ");

inline const QString kHostPrompt = QStringLiteral("Please enter a hostname/IP address");
inline const QString kHostTitle = QStringLiteral("Hostname required");
inline const QString kHostDefault = QStringLiteral("127.0.0.1");
inline const QString kNamePrompt = QStringLiteral("Playername?");
inline const QString kNameTitle = QStringLiteral("Playername");
inline const QString kNameDefault = QStringLiteral("Myself");
// Asked only when the server answered that its session needs a password.
inline const QString kPasswordPrompt = QStringLiteral("This session is private. Password?");
inline const QString kPasswordTitle = QStringLiteral("Password required");

inline const QString kInitErrorTitle = QStringLiteral("DirectPlayInit");
inline const QString kConnectErrorTitle = QStringLiteral("mdlDirectPlayConnect");

inline constexpr int kKeyEnter = 13;

// A received chat line as the chat box shows it: every control character (line breaks, tabs,
// U+2028 and U+2029 included) as a visible sign instead of what it does.
QString visibleChatLine(QStringView line);
// The exit timer starts at 1 ms and doubles on every tick; the program ends once it passes this.
inline constexpr int kExitTimerLimitMs = 1000;

// What the transport tells the session; delivered one at a time on the event loop.
class TransportEvents {
public:
    virtual ~TransportEvents() = default;
    virtual void connectComplete(const transport::ConnectOutcome& outcome) = 0;
    virtual void receive(const QByteArray& message) = 0;
    virtual void sessionTerminated(const QString& reason, transport::SessionEnd cause) = 0;
};

// The client side of the session transport, as the session uses it.
class Transport {
public:
    virtual ~Transport() = default;
    // Where events go from now on; nullptr stops them.
    virtual void setEventReceiver(TransportEvents* receiver) = 0;
    virtual transport::TransportError setClientInfo(const QString& name) = 0;
    // The password the next connect sends; nullopt sends none.
    virtual transport::TransportError setPassword(const std::optional<QString>& password) {
        (void)password;
        return {};
    }
    // Starts an asynchronous connect; connectComplete follows.
    virtual transport::TransportError connectToSession(const QString& host, quint16 port,
                                                       const QString& applicationGuid) = 0;
    // False when there is no session.
    virtual bool send(const QByteArray& message) = 0;
    // Cancels, stops the events and closes; nothing is delivered after it.
    virtual void shutdown() = 0;
};

// Creates the transport for setUpTransport(); on failure returns nullptr and fills `error`.
using TransportFactory =
    std::function<std::unique_ptr<Transport>(transport::TransportError& error)>;

class ClientSession : public TransportEvents, public world::Outbox {
public:
    struct Options {
        quint16 port = transport::kSessionPort;
        TransportFactory createTransport; // the program passes sessionClientFactory()
        // Ends the program at once; called after an error box and on the last exit tick.
        std::function<void()> endProgram;
        // Called after each transport event has been handled, so a window can mirror the model.
        std::function<void()> afterEvent;
        // Called once the transport is closed; the sound devices go with it.
        std::function<void()> transportClosed;
    };

    ClientSession(world::ClientModel& model, dialogs::Dialogs& dialogs, Options options);
    ~ClientSession() override;

    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Start-up steps; each returns false after it has shown its error box and ended the program.
    bool setUpTransport();
    bool connectToServer();
    transport::TransportError askPlayerName();
    void closeTransport();

    // Outbox: a message to the server. Without a session the send fails silently.
    bool send(const QByteArray& message) override;

    // Transport events.
    void connectComplete(const transport::ConnectOutcome& outcome) override;
    void receive(const QByteArray& message) override;
    void sessionTerminated(const QString& reason, transport::SessionEnd cause) override;

    // Handlers of the client-side messages; the reader stands just past the type byte.
    void receiveRoster(codec::MessageReader& reader);
    void receiveChat(codec::MessageReader& reader);

    void sendColour(const QString& colourText);
    void sendPlayerLeft();
    // False when nothing went out (an empty line, or the transport refused it).
    bool sendChat(const QString& line);

    // The chat input's key-down: Enter sends the line typed in `input` and empties it.
    void chatInputKeyDown(int keyCode, world::TextBox& input);

    // The close request: departure, the exit line, then `timer1` (the exit timer) starts.
    void beginExit(QTimer& timer1);
    // One exit tick: doubles the interval; past the limit the transport closes and the program
    // ends. True on that last tick.
    bool stepExit(QTimer& timer1);

    bool hasTransport() const { return m_transport != nullptr; }
    const QString& host() const { return m_host; }

private:
    void endProgram();
    void eventHandled();
    void dispatch(const QByteArray& message);
    // After "password required": asks once, then connects again. False when it did not.
    bool retryWithPassword();
    void showError(const QString& title, const transport::TransportError& error);

    world::ClientModel& m_model;
    dialogs::Dialogs& m_dialogs;
    Options m_options;
    std::unique_ptr<Transport> m_transport;
    QString m_host;
    bool m_exiting = false;
    bool m_askedPassword = false;
    // The server's own PKT_PLAYER_LEFT for this player came: a kick, not a lost connection.
    bool m_removedByServer = false;
    bool m_ended = false;
};

} // namespace zanthe::session
