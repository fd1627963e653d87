#include "LinkSession.h"

#include "codec/MessageBuffer.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "codec/SessionConstants.h"
#include "core/ServerCore.h"
#include "core/ServerTransport.h"
#include "transport/SessionServer.h"
#include "transport/internal/Framing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace zanthe::bench {

namespace {

namespace wire = transport::wire;

// Not the game's GUID: a benchmark session must never be mistaken for a real one.
const QString kLinkGuid = QStringLiteral("{7A4E5448-BE4C-4E00-9000-4C494E4B5331}");

constexpr qsizetype kMaxBuffered = 4 << 20; // what a player keeps of a frame not yet whole

Spread spread(std::vector<double> samples) {
    Spread s;
    s.samples = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = samples.back();
    return s;
}

struct Session;

// One player on a plain socket: it reads everything and keeps, of every sender, the serial of
// the newest snapshot.
struct Player {
    Session* session = nullptr;
    int index = 0;
    int link = 0;
    std::string address; // the far side's address it connects from
    int fd = -1;
    qint32 id = 0;
    QByteArray in;
    QByteArray out;
    bool closed = false;
    bool refused = false; // before its welcome: joins are paced, so it tries again later
    qint64 retryAt = 0;
    std::vector<int> newest; // per player index: the serial held, -1 for none
    qint64 snapshotsInWindow = 0;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    qint64 nextSnapshotAt = 0;
    int serial = 0;

    ~Player() { disconnect(); }
    void disconnect() {
        readable.reset();
        writable.reset();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void send(const QByteArray& frame);
    void flush();
    void read();
    void handle(wire::FrameKind kind, const QByteArray& payload);
};

struct Session {
    QElapsedTimer clock;
    std::vector<std::unique_ptr<Player>> players;
    std::unordered_map<qint32, int> indexOf; // player ID -> index
    std::vector<std::vector<qint64>> sentAt; // per player index, per serial
    std::vector<qint64> chatSentAt;          // per chat serial
    bool measuring = false;
    qint64 windowFrom = 0, windowTo = 0;       // what is sent in it is measured
    std::vector<std::vector<double>> ages;     // per link
    std::vector<std::vector<double>> chatLate; // per link
    std::vector<qint64> sentInWindow;          // per player index
    int lost = 0;
};

void Player::send(const QByteArray& frame) {
    out += frame;
    flush();
}

void Player::flush() {
    while (!out.isEmpty() && !closed) {
        const ssize_t n = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
        if (n > 0) {
            out.remove(0, qsizetype(n));
            continue;
        }
        // EAGAIN also while the connection is still being made.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        closed = true;
    }
    if (writable)
        writable->setEnabled(!out.isEmpty() && !closed);
}

void Player::read() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            in.append(buffer, qsizetype(n));
            if (in.size() > kMaxBuffered)
                closed = true;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            closed = true;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    qsizetype at = 0;
    while (in.size() - at >= 5) {
        quint32 length;
        std::memcpy(&length, in.constData() + at, 4);
        if (length == 0 || in.size() - at < 4 + qsizetype(length))
            break;
        const auto kind = wire::FrameKind(quint8(in[at + 4]));
        handle(kind, in.mid(at + 5, qsizetype(length) - 1));
        at += 4 + qsizetype(length);
    }
    in.remove(0, at);
    if (closed) {
        readable->setEnabled(false);
        if (writable)
            writable->setEnabled(false);
    }
}

void Player::handle(wire::FrameKind kind, const QByteArray& payload) {
    if (kind == wire::FrameKind::Welcome) {
        id = wire::decodeWelcome(payload).value_or(wire::Welcome{}).playerId;
        session->indexOf[id] = index;
        // As a game client does; the server cuts a player that never registers its colour.
        send(wire::encodeFrame(wire::FrameKind::Data,
                               codec::buildColour(codec::signedForm(id), QStringLiteral(" 255"))));
        return;
    }
    if (kind == wire::FrameKind::Goodbye || kind == wire::FrameKind::Refuse) {
        refused = kind == wire::FrameKind::Refuse && id == 0;
        closed = true;
        return;
    }
    if (kind != wire::FrameKind::Data)
        return;
    const auto type = codec::messageType(payload);
    codec::MessageReader reader(payload, 1);
    const qint64 now = session->clock.elapsed();
    if (type == codec::PKT_PLAYER_STATE) {
        const auto state = codec::readPlayerState(reader);
        if (!state)
            return;
        const auto sender = session->indexOf.find(qint32(codec::numericValue(state->id)));
        // The session hands a player its own snapshots back too; they are no news to it.
        if (sender == session->indexOf.end() || sender->second == index)
            return;
        const int s = int(codec::numericValue(state->shipLeft));
        newest[size_t(sender->second)] = std::max(newest[size_t(sender->second)], s);
        // Counted by when it was sent, so that what is still on its way when the window
        // closes counts too.
        const std::vector<qint64>& sent = session->sentAt[size_t(sender->second)];
        if (s >= 0 && s < int(sent.size()) && sent[size_t(s)] >= session->windowFrom &&
            sent[size_t(s)] < session->windowTo)
            ++snapshotsInWindow;
    } else if (type == codec::PKT_CHAT) {
        const auto chat = codec::readChat(reader);
        const qsizetype mark = chat ? chat->line.lastIndexOf(QStringLiteral(":>c")) : -1;
        if (mark < 0)
            return;
        const int k = chat->line.mid(mark + 3).toInt();
        if (k >= 0 && k < int(session->chatSentAt.size()) && session->chatSentAt[size_t(k)] >= 0)
            session->chatLate[size_t(link)].push_back(double(now - session->chatSentAt[size_t(k)]));
    }
}

QByteArray snapshotFrame(qint32 id, int serial) {
    // Every field " 1.5" but the sender and, where the ship's left edge goes, the serial.
    codec::PlayerStateTexts texts;
    texts.fill(QStringLiteral(" 1.5"));
    codec::PlayerStateMessage state = codec::playerStateOf(texts);
    state.id = codec::signedForm(id);
    state.shipLeft = codec::signedForm(serial);
    return wire::encodeFrame(wire::FrameKind::Data, codec::buildPlayerState(state));
}

sockaddr_in ipv4(const std::string& address, quint16 port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
}

// Connects without waiting (the handshake crosses the link, maybe a lossy one); what is sent
// meanwhile waits in the player's buffer.
int connectTo(const std::string& from, const std::string& to, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in source = ipv4(from, 0);
    const sockaddr_in target = ipv4(to, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something listens on `port` in the calling thread's namespace.
bool listening(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = ipv4("127.0.0.1", port);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Runs the event loop until `done` or `timeoutMs`. It sleeps between events (processEvents
// with a time limit would spin, taking a core from the server it measures); the timer makes
// sure `done` is looked at every 20 ms.
template <typename Done> bool runUntil(Done done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The headless server program in the server's namespace, its output thrown away; it quits when
// told to on its standard input, or is killed with the process.
class ServerProgram {
public:
    ServerProgram(const LinkLab& lab, const LinkSessionConfig& config, int players) {
        QProcess help;
        help.start(QString::fromStdString(config.serverProgram), {QStringLiteral("--help")});
        help.waitForFinished(10000);
        const QString options = QString::fromUtf8(help.readAllStandardOutput());
        QStringList arguments = {QStringLiteral("netns"),
                                 QStringLiteral("exec"),
                                 QString::fromStdString(lab.serverNamespace()),
                                 QString::fromStdString(config.serverProgram),
                                 QStringLiteral("--headless"),
                                 QStringLiteral("--port"),
                                 QString::number(config.port),
                                 QStringLiteral("--players"),
                                 QString::number(players + 1)};
        // Older servers know fewer options; a newer one must not answer discovery nor write its
        // status where a real session on the port would.
        if (options.contains(QStringLiteral("--no-discovery")))
            arguments << QStringLiteral("--no-discovery");
        if (options.contains(QStringLiteral("--seats-per-address")))
            arguments << QStringLiteral("--seats-per-address") << QStringLiteral("0");
        if (options.contains(QStringLiteral("--status-file")) && m_folder.isValid())
            arguments << QStringLiteral("--status-file")
                      << m_folder.filePath(QStringLiteral("status.json"));
        m_process.setStandardOutputFile(QProcess::nullDevice());
        // ZANTHE_LINK_SERVER_LOG=<file>: the server's log, appended, for looking into a run.
        const QString log = qEnvironmentVariable("ZANTHE_LINK_SERVER_LOG");
        m_process.setStandardErrorFile(log.isEmpty() ? QProcess::nullDevice() : log,
                                       QIODevice::Append);
        // The server goes with the benchmark, however that ends (`ip netns exec` execs it in
        // the same process, which keeps the signal).
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(QStringLiteral("ip"), arguments);
        m_process.waitForStarted(10000);
    }
    ~ServerProgram() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};

// Opens (or opens again, after a refusal) a player's connection from its link's namespace.
bool open(Player& p, LinkLab& lab, quint16 port, const QString& guid) {
    p.disconnect();
    p.closed = p.refused = false;
    p.in.clear();
    p.out.clear();
    if (!lab.enterLink(p.link))
        return false;
    p.fd = connectTo(p.address, LinkLab::serverAddress(p.link), port);
    lab.leave();
    if (p.fd < 0)
        return false;
    Player* raw = &p;
    p.readable = std::make_unique<QSocketNotifier>(p.fd, QSocketNotifier::Read);
    QObject::connect(p.readable.get(), &QSocketNotifier::activated, [raw] { raw->read(); });
    p.writable = std::make_unique<QSocketNotifier>(p.fd, QSocketNotifier::Write);
    p.writable->setEnabled(false);
    QObject::connect(p.writable.get(), &QSocketNotifier::activated, [raw] { raw->flush(); });
    p.send(wire::encodeFrame(wire::FrameKind::Hello,
                             wire::helloPayload(guid, QStringLiteral("P%1").arg(p.index))));
    return true;
}

} // namespace

LinkSessionResult runLinkSession(LinkLab& lab, const LinkSessionConfig& config) {
    LinkSessionResult result;
    if (!lab.valid()) {
        result.whyNot = lab.whyNot();
        return result;
    }
    int total = 0;
    for (int n : config.playersPerLink)
        total += n;

    int ended = 0;
    quint16 port = config.port;
    QString guid = codec::kApplicationGuid;
    std::unique_ptr<transport::SessionServer> server;
    std::unique_ptr<core::SessionServerTransport> transport;
    std::unique_ptr<core::ServerCore> core;
    std::unique_ptr<ServerProgram> program;
    if (config.serverProgram.empty()) {
        guid = kLinkGuid;
        transport::Limits limits;
        limits.admission = transport::AdmissionLimits::unlimited();
        // To try another floor for what the kernel holds unsent, as bench_relay_server does.
        if (const int unsent = qEnvironmentVariableIntValue("ZANTHE_BENCH_UNSENT"); unsent > 0)
            limits.kernelUnsentBytes = unsent;
        server = std::make_unique<transport::SessionServer>(limits);
        transport = std::make_unique<core::SessionServerTransport>(server.get());
        core = std::make_unique<core::ServerCore>(*transport, [](const QString&) {});
        core::routeEvents(*server, *core);
        QObject::connect(server.get(), &transport::SessionServer::destroyPlayer,
                         [&](qint32, const QString&) { ++ended; });
        if (!lab.enterServer()) {
            result.whyNot = "cannot enter the server's namespace";
            return result;
        }
        const transport::TransportError hosted =
            server->host(0, kLinkGuid, total + 1, QStringLiteral("link session"));
        lab.leave();
        if (!hosted.ok()) {
            result.whyNot = "host failed: " + hosted.description.toStdString();
            return result;
        }
        port = server->port();
    } else {
        program = std::make_unique<ServerProgram>(lab, config, total);
        QElapsedTimer waited;
        waited.start();
        bool up = false;
        while (!up && program->running() && waited.elapsed() < 20000) {
            if (!lab.enterServer()) {
                result.whyNot = "cannot enter the server's namespace";
                return result;
            }
            up = listening(port);
            lab.leave();
            if (!up)
                QThread::msleep(50);
        }
        if (!up) {
            result.whyNot = "the server program did not start listening: " + config.serverProgram;
            return result;
        }
    }

    Session s;
    s.clock.start();
    s.ages.resize(config.playersPerLink.size());
    s.chatLate.resize(config.playersPerLink.size());
    s.sentAt.resize(size_t(total));
    s.sentInWindow.assign(size_t(total), 0);
    for (int link = 0; link < int(config.playersPerLink.size()); ++link) {
        for (int i = 0; i < config.playersPerLink[size_t(link)]; ++i) {
            auto p = std::make_unique<Player>();
            p->session = &s;
            p->index = int(s.players.size());
            p->link = link;
            p->address = LinkLab::farAddress(link, i % std::max(1, lab.shape(link).farAddresses));
            p->newest.assign(size_t(total), -1);
            if (!open(*p, lab, port, guid)) {
                result.whyNot = "cannot connect over a link";
                return result;
            }
            s.players.push_back(std::move(p));
        }
    }
    // Joins are paced: a refused player tries again a second later.
    QTimer rejoin;
    rejoin.setInterval(100);
    QObject::connect(&rejoin, &QTimer::timeout, [&] {
        const qint64 now = s.clock.elapsed();
        for (auto& p : s.players) {
            if (!p->refused)
                continue;
            if (p->retryAt == 0)
                p->retryAt = now + 1000;
            else if (now >= p->retryAt) {
                p->retryAt = 0;
                open(*p, lab, port, guid);
            }
        }
    });
    rejoin.start();
    if (!runUntil(
            [&] {
                return std::all_of(s.players.begin(), s.players.end(), [](const auto& p) {
                    return p->id != 0 || (p->closed && !p->refused);
                });
            },
            60000)) {
        result.whyNot = "players did not all join";
        return result;
    }
    rejoin.stop();
    result.snapshotBytes = int(snapshotFrame(s.players[0]->id, 0).size());

    const int interval = 1000 / std::max(1, config.snapshotsPerSecond);
    for (auto& p : s.players)
        p->nextSnapshotAt = s.clock.elapsed() + interval * p->index / total;
    const qint64 start = s.clock.elapsed();
    const qint64 measureFrom = start + config.warmUpMs;
    const qint64 end = measureFrom + config.measureMs;
    s.windowFrom = measureFrom;
    s.windowTo = end;
    // After the window, what was sent in it has this long to arrive (chat, snapshots that
    // are not replaced); the session goes on meanwhile as before.
    const qint64 drainMs = 2000;
    qint64 nextSample = measureFrom;
    qint64 nextChat = start;
    int chatSerial = 0;
    Player& speaker = *s.players[0];

    QTimer tick;
    tick.setInterval(5);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = s.clock.elapsed();
        s.measuring = now >= measureFrom && now < end;
        for (auto& p : s.players) {
            if (p->closed || now < p->nextSnapshotAt)
                continue;
            p->nextSnapshotAt += interval;
            s.sentAt[size_t(p->index)].push_back(now);
            if (s.measuring)
                ++s.sentInWindow[size_t(p->index)];
            p->send(snapshotFrame(p->id, p->serial++));
        }
        if (now >= nextChat && !speaker.closed) {
            nextChat += 1000;
            s.chatSentAt.push_back(s.measuring ? now : -1);
            speaker.send(
                wire::encodeFrame(wire::FrameKind::Data,
                                  codec::buildChat(QStringLiteral("P0:>c%1").arg(chatSerial++))));
        }
        if (s.measuring && now >= nextSample) {
            nextSample += 100;
            for (const auto& p : s.players) {
                if (p->closed)
                    continue;
                for (const auto& sender : s.players) {
                    const int held = p->newest[size_t(sender->index)];
                    // The players who keep up are measured by each other's states: one behind a
                    // long link is older by its own way to the server, whatever the server does.
                    if (sender.get() == p.get() || held < 0 || (p->link == 0 && sender->link != 0))
                        continue;
                    s.ages[size_t(p->link)].push_back(
                        double(now - s.sentAt[size_t(sender->index)][size_t(held)]));
                }
            }
        }
    });
    tick.start();
    runUntil([&] { return s.clock.elapsed() >= end + drainMs; },
             config.warmUpMs + config.measureMs + drainMs + 60000);
    tick.stop();

    qint64 sentAll = 0;
    for (qint64 n : s.sentInWindow)
        sentAll += n;
    for (int link = 0; link < int(config.playersPerLink.size()); ++link) {
        LinkGroupResult group;
        group.age = spread(s.ages[size_t(link)]);
        group.chatLate = spread(s.chatLate[size_t(link)]);
        qint64 got = 0, due = 0;
        for (const auto& p : s.players) {
            if (p->link != link)
                continue;
            ++group.players;
            got += p->snapshotsInWindow;
            due += sentAll - s.sentInWindow[size_t(p->index)];
        }
        group.snapshotShare = due > 0 ? double(got) / double(due) : 0;
        result.links.push_back(group);
    }
    for (const auto& p : s.players)
        result.cut += p->closed ? 1 : 0;
    result.cut = std::max(result.cut, ended);
    result.ran = true;
    if (server)
        server->shutdown();
    return result;
}

} // namespace zanthe::bench
