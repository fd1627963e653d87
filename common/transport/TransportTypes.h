#pragma once

#include <QString>
#include <QtGlobal>

namespace zanthe::transport {

// The port both programs use; the transport classes take it as a parameter so tests can use 0.
inline constexpr quint16 kSessionPort = 4000;

// Who may take a seat how fast. A join sends a whole roster to every player, so joins are paced
// per address and for the whole server; and one address may hold only so many seats, so that a
// peer that keeps reconnecting cannot fill the session. 0 turns a limit off (tests that run
// many players from one loopback address).
struct AdmissionLimits {
    // A LAN party of eight behind one router's address; in the default session of ten client
    // seats one address can never take the last two.
    int maxSeatsPerAddress = 8;
    // A LAN party behind one address joining at once, then one a second.
    int joinBurstPerAddress = 16;
    int joinsPerSecondPerAddress = 1;
    // Everybody together: a full session of 64 filling up within a few seconds.
    int joinBurst = 20;
    int joinsPerSecond = 20;

    static constexpr AdmissionLimits unlimited() { return {0, 0, 0, 0, 0}; }
};

// Every limit of the transport, in one place. A peer that breaks one is disconnected with one
// log line on stderr; nobody else notices. Tests shorten the times.
struct Limits {
    qsizetype maxClientFrameBytes = 1 << 20;  // largest frame the server accepts from a client
    qsizetype maxServerFrameBytes = 16 << 20; // largest frame a client accepts from the server
    int maxNameChars = 256;                   // longest player name in the handshake
    int maxPasswordChars = 256;               // longest session password in the handshake
    int handshakeTimeoutMs = 5000;            // a connection must complete its handshake by then
    int connectTimeoutMs = 10000;             // a client's connect gives up after this
    int heartbeatIntervalMs = 1000;           // each side sends a heartbeat this often
    int deadPeerTimeoutMs = 6000;             // silence this long means the peer is gone
    int frameDeadlineMs = 10000; // a frame must be whole this long after its first byte came
    // Unsent bytes that must all arrive (everything but snapshots still waiting to be replaced)
    // queued for one peer, judged on the housekeeping tick: about one second of a 64-player
    // session's traffic to one client, some 70 scoreboards of 64 rows; a client that stays
    // further behind than that, without catching up, is cut.
    qint64 maxBacklogBytes = 256 * 1024;
    // Unsent bytes the kernel may hold for a client before snapshots wait in the server instead
    // (TCP_NOTSENT_LOWAT; 0 leaves the kernel's own, megabytes): what sits there can no longer be
    // replaced by a newer snapshot. What is in flight is not limited by it.
    int kernelUnsentBytes = 8 * 1024;
    qsizetype maxHelloBytes = 4096; // largest frame accepted before the handshake
    int closeGraceMs = 2000;        // a closing connection still unflushed is then cut
    // What one connection may hand over in one turn of the event loop before every other
    // connection has had its turn, so that a burst from one peer delays nobody else.
    int maxFramesPerTurn = 64;
    qint64 maxBytesPerTurn = 64 << 10;
    AdmissionLimits admission;
    // Threads the hosting side reads, frames and writes its connections on, each with its own
    // share of them; the session's rules stay on the server's own thread. 0: everything on that
    // one thread.
    int ioThreads = 0;
};

// The numbers of TransportError. Negative, so they never collide with 0 (success).
inline constexpr qint32 kErrorAddressInUse = -1001;      // another program listens on the port
inline constexpr qint32 kErrorAccessDenied = -1002;      // the port needs privileges we lack
inline constexpr qint32 kErrorListenFailed = -1003;      // any other failure to listen
inline constexpr qint32 kErrorAlreadyHosting = -1004;    // host() while hosting
inline constexpr qint32 kErrorInvalidParameter = -1005;  // an empty GUID or host, maxPlayers < 1
inline constexpr qint32 kErrorNameTooLong = -1006;       // longer than Limits::maxNameChars
inline constexpr qint32 kErrorAlreadyConnecting = -1007; // connectToSession() while not idle
inline constexpr qint32 kErrorShutDown = -1008;          // any operation after shutdown()
inline constexpr qint32 kErrorPasswordTooLong = -1009;   // longer than Limits::maxPasswordChars

// A failed operation: a signed number and an English description for the error boxes.
struct TransportError {
    qint32 number = 0;
    QString description;
    bool ok() const { return number == 0; }
};

// Why a server refused a client at the handshake; the number travels in the refusal frame.
enum class RefuseReason : quint8 {
    SessionFull = 1,
    WrongApplication = 2,
    BadHandshake = 3,
    NameTooLong = 4,
    NotHosting = 5,
    NameHasControlCharacters = 6,
    JoiningTooFast = 7,
    TooManySeatsFromAddress = 8,
    Banned = 9,
    PasswordRequired = 10,
    WrongPassword = 11,
    TooManyWrongPasswords = 12,
};

enum class ConnectResult {
    Connected,
    SessionFull,           // the server has as many players as it admits
    WrongApplication,      // the server hosts another application
    Banned,                // the server bans this client's address
    PasswordRequired,      // the session is private and no password was given
    WrongPassword,         // the password given is not the session's
    TooManyWrongPasswords, // this address guessed too often; it must wait
    HostNotFound,          // the host name did not resolve
    NoServer,              // nobody listens at that address and port
    TimedOut,              // no answer in time
    Failed,                // anything else (see the description)
};

// Why an established session ended, as far as the client can tell.
enum class SessionEnd {
    ServerClosed,     // the server said goodbye: it ended the session
    ConnectionClosed, // the server closed this connection only, without a goodbye
    Silent,           // nothing (or no whole frame) came from the server within the time-outs
    Broken, // a network error, a backlog that passed its limit, bytes that broke the rules
};

struct ConnectOutcome {
    ConnectResult result = ConnectResult::Failed;
    QString description; // English, shown to the player when the connect failed
    bool connected() const { return result == ConnectResult::Connected; }
};

} // namespace zanthe::transport
