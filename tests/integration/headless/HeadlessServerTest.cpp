// zanthe-server --headless as an operator runs it: a child process with no DISPLAY and no
// QT_QPA_PLATFORM, a real client joining over 127.0.0.1, commands on its standard input.

#include "SanitizerOptions.h"
#include "TestSupport.h"
#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "codec/SessionConstants.h"
#include "transport/SessionClient.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace zanthe {
namespace {

using test::waitUntil;

// What a program sees on a machine without a screen, as over SSH or under a service manager.
QProcessEnvironment noDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
        env.remove(QString::fromLatin1(name));
    // The test main's hooks give the suite's sanitizer settings to this process only; a program
    // it starts gets them here, followed by any set by hand, which win as they do for the hooks.
    const std::pair<const char*, const char*> sanitizers[] = {
        {"ASAN_OPTIONS", ZANTHE_ASAN_OPTIONS},
        {"LSAN_OPTIONS", ZANTHE_LSAN_OPTIONS},
        {"UBSAN_OPTIONS", ZANTHE_UBSAN_OPTIONS},
    };
    for (const auto& [name, options] : sanitizers) {
        const QString key = QString::fromLatin1(name);
        QString value = QString::fromLatin1(options);
        if (const QString byHand = env.value(key); !byHand.isEmpty())
            value += u':' + byHand;
        env.insert(key, value);
    }
    return env;
}

class Program {
public:
    explicit Program(const char* binary, const QStringList& args) {
        process.setProcessEnvironment(noDisplay());
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromUtf8(process.readAllStandardError()); });
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
        process.start(QString::fromLatin1(binary), args);
    }
    ~Program() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool ended(int timeoutMs = 20000) {
        return waitUntil([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    bool endedNormally(int code) {
        return ended() && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == code;
    }
    void type(const char* line) {
        process.write(line);
        process.write("\n");
    }
    // Waits until standard output holds `text` after what it held when `mark` was taken.
    bool replied(const QString& text, qsizetype mark = 0) {
        return waitUntil([&] { return out.indexOf(text, mark) >= 0; }, 10000);
    }
    std::string dump() const {
        return ("--- stderr:\n" + err + "--- stdout:\n" + out).toStdString();
    }

    QProcess process;
    QString out, err;
};

class HeadlessServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(statusDir.isValid());
        statusFile = statusDir.filePath(QStringLiteral("status.json"));
        server = std::make_unique<Program>(
            ZANTHE_SERVER_BIN,
            QStringList{QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
                        QStringLiteral("--players"), QStringLiteral("4"),
                        QStringLiteral("--status-file"), statusFile});
        static const QRegularExpression hosting(QStringLiteral("hosting on port (\\d+) for at "
                                                               "most 4 players"));
        // The list of commands is the last start-up line.
        ASSERT_TRUE(waitUntil(
            [&] {
                return server->err.contains(QStringLiteral("operator commands on standard input"));
            },
            30000))
            << server->dump();
        port = hosting.match(server->err).captured(1).toUShort();
        ASSERT_NE(port, 0);
    }

    // A client that joins under `name` and registers a colour, as zanthe-client does.
    std::unique_ptr<transport::SessionClient> join(const QString& name) {
        auto client = std::make_unique<transport::SessionClient>();
        bool connected = false;
        QObject::connect(client.get(), &transport::SessionClient::connectComplete,
                         [&](const transport::ConnectOutcome& o) { connected = o.connected(); });
        client->setClientInfo(name);
        client->connectToSession(QStringLiteral("127.0.0.1"), port, codec::kApplicationGuid);
        EXPECT_TRUE(waitUntil([&] { return connected; }, 10000)) << server->dump();
        client->send(
            codec::buildColour(codec::signedForm(client->playerId()), codec::signedForm(255)));
        EXPECT_TRUE(
            waitUntil([&] { return server->err.contains(QStringLiteral("registered")); }, 10000))
            << server->dump();
        return client;
    }

    // The last JSON line on standard output after `mark`.
    QJsonObject lastStatus(qsizetype mark) const {
        const QStringList lines = server->out.mid(mark).split(u'\n', Qt::SkipEmptyParts);
        for (auto line = lines.crbegin(); line != lines.crend(); ++line)
            if (line->startsWith(u'{'))
                return QJsonDocument::fromJson(line->toUtf8()).object();
        return {};
    }

    QTemporaryDir statusDir;
    QString statusFile;
    std::unique_ptr<Program> server;
    quint16 port = 0;
};

TEST_F(HeadlessServer, StartsWithoutADisplayAndSaysWherePlayersConnect) {
    EXPECT_TRUE(server->err.contains(QStringLiteral("address for players: ")));
    EXPECT_TRUE(server->err.contains(QStringLiteral("port: %1 (TCP)").arg(port)));
    EXPECT_TRUE(
        server->err.contains(QStringLiteral("list, kick <ID>, uptime, address, status, quit")));
    // The same lines on request.
    server->type("address");
    EXPECT_TRUE(server->replied(QStringLiteral("port: %1 (TCP)").arg(port))) << server->dump();
    server->type("frobnicate now");
    EXPECT_TRUE(server->replied(QStringLiteral("unknown command \"frobnicate now\"")))
        << server->dump();
}

// Its sockets are watched through one epoll set, so that idle connections cost a turn of its
// loop nothing; a set-up that left it on Qt's own dispatcher would still pass every other test.
TEST_F(HeadlessServer, RunsItsEventLoopOnEpoll) {
    const std::string fds = "/proc/" + std::to_string(server->process.processId()) + "/fd";
    int epollSets = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(fds, error))
        epollSets += std::filesystem::read_symlink(fd.path(), error) == "anon_inode:[eventpoll]";
    ASSERT_FALSE(error) << error.message();
    // One for the main thread, one for each I/O thread.
    EXPECT_GE(epollSets, 1);
}

TEST_F(HeadlessServer, ListKickAndQuitOnStandardInput) {
    auto alpha = join(QStringLiteral("Alpha"));
    bool alphaLost = false;
    std::vector<QByteArray> alphaGot;
    QObject::connect(alpha.get(), &transport::SessionClient::terminateSession,
                     [&](const QString&) { alphaLost = true; });
    QObject::connect(alpha.get(), &transport::SessionClient::receive,
                     [&](const QByteArray& m) { alphaGot.push_back(m); });
    const QString id = QString::number(alpha->playerId());

    server->type("list");
    ASSERT_TRUE(server->replied(QStringLiteral("1 on the scoreboard, 1 in the roster")))
        << server->dump();
    static const QRegularExpression row(QStringLiteral("^(\\S+) +Alpha +255 +0 +0$"),
                                        QRegularExpression::MultilineOption);
    const auto match = row.match(server->out);
    ASSERT_TRUE(match.hasMatch()) << server->dump();
    EXPECT_EQ(match.captured(1), id);

    qsizetype mark = server->out.size();
    server->type(qPrintable(QStringLiteral("kick ") + id));
    EXPECT_TRUE(server->replied(QStringLiteral("kicked player ") + id, mark)) << server->dump();
    // The kicked player hears of its own departure, then its connection is closed.
    EXPECT_TRUE(waitUntil([&] { return alphaLost; }, 10000));
    EXPECT_NE(
        std::find(alphaGot.begin(), alphaGot.end(), codec::buildPlayerLeft(alpha->playerId())),
        alphaGot.end());

    mark = server->out.size();
    server->type("list");
    EXPECT_TRUE(server->replied(QStringLiteral("0 on the scoreboard, 0 in the roster"), mark))
        << server->dump();
    server->type("kick 12345");
    EXPECT_TRUE(server->replied(QStringLiteral("no player has the ID 12345"), mark));

    server->type("quit");
    EXPECT_TRUE(server->endedNormally(0)) << server->dump();
    EXPECT_TRUE(server->err.contains(QStringLiteral("closing the session (the operator's quit)")));
}

// What a monitoring system reads after a short session: two players joined, one chatted, one
// sent a line in the other's name (dropped), the operator kicked one.
TEST_F(HeadlessServer, StatusCountsTheSessionAsOneLineOfJson) {
    auto alpha = join(QStringLiteral("Alpha"));
    auto bravo = join(QStringLiteral("Bravo"));
    alpha->send(codec::buildChat(u"Alpha:>hello"));
    alpha->send(codec::buildChat(u"Bravo:>not me"));
    ASSERT_TRUE(
        waitUntil([&] { return server->err.contains(QStringLiteral("dropped PKT_CHAT")); }, 10000))
        << server->dump();
    server->type(qPrintable(QStringLiteral("kick %1").arg(bravo->playerId())));
    ASSERT_TRUE(server->replied(QStringLiteral("kicked player"))) << server->dump();

    const qsizetype mark = server->out.size();
    server->type("status");
    ASSERT_TRUE(server->replied(QStringLiteral("\"uptime_s\""), mark)) << server->dump();
    const QJsonObject status = lastStatus(mark);
    ASSERT_FALSE(status.isEmpty()) << server->dump();
    EXPECT_EQ(status[u"players"].toInt(), 1);
    EXPECT_EQ(status[u"seats"].toInt(), 3); // --players 4 counts the server
    EXPECT_EQ(status[u"port"].toInt(), port);
    EXPECT_GE(status[u"uptime_s"].toInt(-1), 0);
    const QJsonObject relayed = status[u"relayed"].toObject();
    EXPECT_EQ(relayed[u"chat"].toInt(), 1);
    EXPECT_EQ(relayed[u"roster"].toInt(), 2);
    EXPECT_EQ(relayed[u"scoreboard"].toInt(), 2);
    EXPECT_EQ(relayed[u"player_left"].toInt(), 1);
    const QJsonObject dropped = status[u"dropped"].toObject();
    EXPECT_EQ(dropped[u"chat"].toInt(), 1);
    EXPECT_EQ(dropped[u"player_state"].toInt(), 0);
    EXPECT_EQ(status[u"cut"].toObject()[u"kicked"].toInt(), 1);
    EXPECT_EQ(status[u"cut"].toObject()[u"silent"].toInt(), 0);
    EXPECT_GT(status[u"bytes_in"].toInteger(), 0);
    EXPECT_GT(status[u"bytes_out"].toInteger(), 0);

    // The same line in the status file, which --status prints; gone once the session is.
    const QStringList statusArgs{QStringLiteral("--status"), QStringLiteral("--status-file"),
                                 statusFile};
    {
        Program reader(ZANTHE_SERVER_BIN, statusArgs);
        ASSERT_TRUE(reader.endedNormally(0)) << reader.dump();
        reader.out += QString::fromUtf8(reader.process.readAllStandardOutput());
        const QJsonObject written = QJsonDocument::fromJson(reader.out.toUtf8()).object();
        EXPECT_EQ(written[u"seats"].toInt(), 3) << reader.dump();
        EXPECT_TRUE(written[u"hosting"].toBool()) << reader.dump();
    }
    server->type("quit");
    ASSERT_TRUE(server->endedNormally(0)) << server->dump();
    EXPECT_FALSE(QFile::exists(statusFile));
    Program reader(ZANTHE_SERVER_BIN, statusArgs);
    EXPECT_TRUE(reader.endedNormally(1)) << reader.dump();
}

TEST_F(HeadlessServer, SigtermClosesTheSessionAndExitsZero) {
    auto bravo = join(QStringLiteral("Bravo"));
    bool lost = false;
    QObject::connect(bravo.get(), &transport::SessionClient::terminateSession,
                     [&](const QString&) { lost = true; });
    ::kill(static_cast<pid_t>(server->process.processId()), SIGTERM);
    EXPECT_TRUE(server->endedNormally(0)) << server->dump();
    EXPECT_TRUE(server->err.contains(QStringLiteral("closing the session (SIGTERM)")));
    EXPECT_TRUE(waitUntil([&] { return lost; }, 10000));
}

TEST_F(HeadlessServer, EndOfInputLeavesTheSessionRunning) {
    server->process.closeWriteChannel();
    auto charlie = join(QStringLiteral("Charlie"));
    EXPECT_EQ(server->process.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(server->process.processId()), SIGINT);
    EXPECT_TRUE(server->endedNormally(0)) << server->dump();
}

TEST_F(HeadlessServer, ASecondServerOnTheSamePortFails) {
    Program second(ZANTHE_SERVER_BIN,
                   {QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port)});
    EXPECT_TRUE(second.endedNormally(1)) << second.dump();
    EXPECT_TRUE(second.err.contains(QStringLiteral("InitServer failed"))) << second.dump();
}

// Without a display each program still answers the lines that need none, and the window
// program says in one line what to do instead of crashing inside the window system.
TEST(NoDisplay, CommandLinesAnswerAndTheWindowProgramSaysUseHeadless) {
    struct Case {
        const char* binary;
        QStringList args;
        int code;
        QString stdoutHas; // empty: nothing on standard output
        QString stderrHas; // empty: nothing on standard error
    };
    const Case cases[] = {
        {ZANTHE_SERVER_BIN, {QStringLiteral("--version")}, 0, QStringLiteral("zanthe-server "), {}},
        {ZANTHE_SERVER_BIN, {QStringLiteral("--help")}, 0, QStringLiteral("--headless"), {}},
        {ZANTHE_CLIENT_BIN, {QStringLiteral("--version")}, 0, QStringLiteral("zanthe-client "), {}},
        {ZANTHE_CLIENT_BIN, {QStringLiteral("--help")}, 0, QStringLiteral("--host <host>"), {}},
        {ZANTHE_CLIENT_BIN,
         {QStringLiteral("--colour"), QStringLiteral("300,0,0")},
         2,
         {},
         QStringLiteral("bad colour")},
        {ZANTHE_SERVER_BIN,
         {QStringLiteral("--port"), QStringLiteral("x")},
         2,
         {},
         QStringLiteral("bad port")},
        {ZANTHE_SERVER_BIN, {}, 1, {}, QStringLiteral("run \"zanthe-server --headless\"")},
        {ZANTHE_CLIENT_BIN, {}, 1, {}, QStringLiteral("no display")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((QString::fromLatin1(c.binary) + u' ' + c.args.join(u' ')).toStdString());
        Program program(c.binary, c.args);
        ASSERT_TRUE(program.endedNormally(c.code)) << program.dump();
        program.out += QString::fromUtf8(program.process.readAllStandardOutput());
        program.err += QString::fromUtf8(program.process.readAllStandardError());
        EXPECT_EQ(program.out.isEmpty(), c.stdoutHas.isEmpty()) << program.dump();
        EXPECT_EQ(program.err.isEmpty(), c.stderrHas.isEmpty()) << program.dump();
        EXPECT_TRUE(program.out.contains(c.stdoutHas)) << program.dump();
        EXPECT_TRUE(program.err.contains(c.stderrHas)) << program.dump();
        if (c.code == 1) {
            EXPECT_EQ(program.err.count(u'\n'), 1) << program.dump();
        }
    }
}

} // namespace
} // namespace zanthe
