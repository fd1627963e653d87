#include "session/Session.h"

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "replication/Replication.h"

#include <QTimer>

namespace zanthe::session {

using transport::ConnectOutcome;
using transport::ConnectResult;
using transport::TransportError;

namespace {

// Why a connect failed, in words the player can read.
QString failureReason(const ConnectOutcome& outcome) {
    if (!outcome.description.isEmpty())
        return outcome.description;
    switch (outcome.result) {
    case ConnectResult::SessionFull:
        return QStringLiteral("the session is full");
    case ConnectResult::WrongApplication:
        return QStringLiteral("the server hosts another application");
    case ConnectResult::HostNotFound:
        return QStringLiteral("host not found");
    case ConnectResult::NoServer:
        return QStringLiteral("no server is listening there");
    case ConnectResult::TimedOut:
        return QStringLiteral("no answer in time");
    case ConnectResult::Banned:
        return QStringLiteral("you are banned from this session");
    case ConnectResult::PasswordRequired:
        return QStringLiteral("password required");
    case ConnectResult::WrongPassword:
        return QStringLiteral("wrong password");
    case ConnectResult::TooManyWrongPasswords:
        return QStringLiteral("too many wrong passwords");
    case ConnectResult::Connected:
    case ConnectResult::Failed:
        break;
    }
    return QStringLiteral("the connection failed");
}

} // namespace

ClientSession::ClientSession(world::ClientModel& model, dialogs::Dialogs& dialogs, Options options)
    : m_model(model), m_dialogs(dialogs), m_options(std::move(options)) {}

ClientSession::~ClientSession() {
    if (m_transport) {
        m_transport->shutdown();
        m_transport.reset();
    }
}

void ClientSession::endProgram() {
    m_ended = true;
    if (m_options.endProgram)
        m_options.endProgram();
}

void ClientSession::eventHandled() {
    if (m_options.afterEvent)
        m_options.afterEvent();
}

void ClientSession::showError(const QString& title, const TransportError& error) {
    m_dialogs.messageBox(QStringLiteral("Error #") + QString::number(error.number) +
                             QStringLiteral(": ") + error.description,
                         title, true);
    endProgram();
}

bool ClientSession::setUpTransport() {
    TransportError error;
    std::unique_ptr<Transport> created =
        m_options.createTransport ? m_options.createTransport(error) : nullptr;
    if (!created) {
        if (error.ok())
            error = {-1, QStringLiteral("The transport could not be created")};
        showError(kInitErrorTitle, error);
        return false;
    }
    m_transport = std::move(created);
    m_transport->setEventReceiver(this);
    return true;
}

bool ClientSession::connectToServer() {
    if (!m_transport) {
        showError(kConnectErrorTitle, {-1, QStringLiteral("The transport is not set up")});
        return false;
    }
    QString host;
    // An empty answer asks again; it is used as typed, blanks included.
    while (host.isEmpty()) {
        const std::optional<QString> answer =
            m_dialogs.askInput(kHostPrompt, kHostTitle, kHostDefault);
        // The window was closed meanwhile: the exit sequence ends the program.
        if (m_exiting)
            return false;
        // Cancel is the way out: the program ends cleanly.
        if (!answer) {
            closeTransport();
            endProgram();
            return false;
        }
        host = *answer;
    }
    m_host = host;

    const TransportError nameError = askPlayerName();
    if (m_exiting)
        return false;
    if (!nameError.ok()) {
        showError(kConnectErrorTitle, nameError);
        return false;
    }
    if (TransportError error =
            m_transport->connectToSession(m_host, m_options.port, codec::kApplicationGuid);
        !error.ok()) {
        showError(kConnectErrorTitle, error);
        return false;
    }
    // A host that does not answer keeps the player waiting up to the connect time-out.
    world::addChatLine(m_model, kConnectingNotice + m_host + QStringLiteral(" ... ***"));
    return true;
}

TransportError ClientSession::askPlayerName() {
    // A cancel gives the empty text, and the client goes on with an empty name.
    m_model.ownName = m_dialogs.askInput(kNamePrompt, kNameTitle, kNameDefault).value_or(QString());
    if (!m_transport)
        return {-1, QStringLiteral("The transport is not set up")};
    return m_transport->setClientInfo(m_model.ownName);
}

void ClientSession::closeTransport() {
    if (m_transport) {
        m_transport->setEventReceiver(nullptr);
        m_transport->shutdown();
        m_transport.reset();
    }
    if (m_options.transportClosed)
        m_options.transportClosed();
}

bool ClientSession::send(const QByteArray& message) {
    return m_transport && m_transport->send(message);
}

void ClientSession::connectComplete(const ConnectOutcome& outcome) {
    if (outcome.connected()) {
        world::addChatLine(m_model, kConnectedNotice);
        eventHandled();
        return;
    }
    if (outcome.result == ConnectResult::PasswordRequired && retryWithPassword()) {
        eventHandled();
        return;
    }
    // A failed connect is reported as such; the window stays so the player can read it.
    world::addChatLine(m_model, QStringLiteral("*** Could not connect to ") + m_host +
                                    QStringLiteral(": ") + failureReason(outcome) +
                                    QStringLiteral(" ***"));
    eventHandled();
}

bool ClientSession::retryWithPassword() {
    if (m_askedPassword || !m_transport)
        return false;
    m_askedPassword = true;
    const std::optional<QString> answer = m_dialogs.askSecret(kPasswordPrompt, kPasswordTitle);
    if (m_exiting || !m_transport || !answer || answer->isEmpty())
        return false;
    if (TransportError error = m_transport->setPassword(*answer); !error.ok()) {
        world::addChatLine(m_model,
                           QStringLiteral("*** ") + error.description + QStringLiteral(" ***"));
        return false;
    }
    if (TransportError error =
            m_transport->connectToSession(m_host, m_options.port, codec::kApplicationGuid);
        !error.ok())
        return false;
    world::addChatLine(m_model, kConnectingNotice + m_host + QStringLiteral(" ... ***"));
    return true;
}

void ClientSession::sessionTerminated(const QString& reason, transport::SessionEnd cause) {
    world::addChatLine(m_model, kSessionLostNotice);
    if (m_removedByServer)
        world::addChatLine(m_model, kRemovedReason);
    else if (cause == transport::SessionEnd::ServerClosed)
        world::addChatLine(m_model, kServerClosedReason);
    else if (cause == transport::SessionEnd::ConnectionClosed)
        world::addChatLine(m_model, kConnectionClosedReason);
    else if (cause == transport::SessionEnd::Silent)
        world::addChatLine(m_model, kSilentReason);
    else
        world::addChatLine(m_model, kBrokenReason + reason + QStringLiteral(" ***"));
    eventHandled();
}

void ClientSession::receive(const QByteArray& message) {
    dispatch(message);
    eventHandled();
}

void ClientSession::dispatch(const QByteArray& message) {
    codec::MessageReader reader(message);
    const std::optional<quint8> type = reader.readByte();
    if (!type)
        return;
    switch (*type) {
    case codec::PKT_CHAT:
        receiveChat(reader);
        break;
    case codec::PKT_ROSTER:
        receiveRoster(reader);
        break;
    case codec::PKT_PLAYER_LEFT: {
        // The server names this player itself only when it removes it (a kick); the session's
        // end follows.
        codec::MessageReader peek = reader;
        if (const std::optional<codec::PlayerLeftMessage> left = codec::readPlayerLeft(peek))
            if (left->id == m_model.ownId && m_model.ownId != 0 && !m_exiting)
                m_removedByServer = true;
        replication::applyPlayerLeft(m_model, reader);
        break;
    }
    case codec::PKT_SCOREBOARD:
        replication::applyScoreboard(m_model, reader);
        break;
    case codec::PKT_PLAYER_STATE:
        replication::applyPlayerState(m_model, reader);
        break;
    case codec::PKT_KILL:
        replication::applyKill(m_model, reader);
        break;
    default:
        // PKT_COLOUR only ever goes to the server; anything else is not ours.
        break;
    }
}

void ClientSession::receiveRoster(codec::MessageReader& reader) {
    // A roster with a negative count or cut short is refused whole, the old one stays.
    std::optional<codec::RosterMessage> roster = codec::readRoster(reader);
    if (!roster || roster->entries.empty())
        return;
    m_model.roster.clear();
    m_model.roster.reserve(roster->entries.size());
    for (codec::RosterEntryWire& entry : roster->entries)
        m_model.roster.push_back({std::move(entry.name), entry.id});
    // The newest player comes last, so the first roster a client sees ends with itself.
    if (m_model.ownId == 0)
        m_model.ownId = m_model.roster.back().id;
    if (world::ownSlot(m_model) < 0)
        sendColour(codec::signedForm(m_model.ownColour));
}

QString visibleChatLine(QStringView line) {
    QString out;
    out.reserve(line.size());
    for (QChar c : line) {
        const char16_t u = c.unicode();
        if (u < 0x20)
            out += QChar(char16_t(0x2400 + u)); // the control picture: CR shows as U+240D
        else if (u == 0x7f)
            out += QChar(char16_t(0x2421));
        else if ((u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += QChar(char16_t(0xfffd));
        else
            out += c;
    }
    return out;
}

void ClientSession::receiveChat(codec::MessageReader& reader) {
    // Another player's line must never start a line of its own that looks like someone else's.
    if (std::optional<codec::ChatMessage> chat = codec::readChat(reader))
        world::addChatLine(m_model, visibleChatLine(chat->line));
}

void ClientSession::sendColour(const QString& colourText) {
    send(codec::buildColour(codec::signedForm(m_model.ownId), colourText));
}

void ClientSession::sendPlayerLeft() {
    send(codec::buildPlayerLeft(m_model.ownId));
}

bool ClientSession::sendChat(const QString& line) {
    if (line.isEmpty())
        return false;
    // Not shown here: the line appears when the server's relay comes back.
    return send(codec::buildChat(line));
}

void ClientSession::chatInputKeyDown(int keyCode, world::TextBox& input) {
    if (keyCode != kKeyEnter)
        return;
    // Nothing typed, nothing sent: a bare "name:>" says nothing.
    if (input.text.isEmpty())
        return;
    // A line that cannot go out must not vanish without a word.
    if (!sendChat(m_model.ownName + QStringLiteral(":>") + input.text.left(world::kChatInputLimit)))
        world::addChatLine(m_model, kChatNotSentNotice);
    input.setText(QString());
}

void ClientSession::beginExit(QTimer& timer1) {
    if (m_exiting)
        return;
    m_exiting = true;
    sendPlayerLeft();
    // A line of its own, so that a departure or notice that follows does not run on.
    world::addChatLine(m_model, kExitingLine);
    timer1.start();
}

bool ClientSession::stepExit(QTimer& timer1) {
    if (m_ended)
        return false;
    const int interval = timer1.interval() * 2;
    timer1.setInterval(interval);
    if (interval <= kExitTimerLimitMs)
        return false;
    timer1.stop();
    closeTransport();
    endProgram();
    return true;
}

} // namespace zanthe::session
