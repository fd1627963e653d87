// The ban file of the real headless server: a ban outlives the process, a bad line is reported
// with its number at start and the rest still holds, and SIGHUP re-reads an edited file.

#include "SanitizerOptions.h"
#include "TestSupport.h"
#include "codec/SessionConstants.h"
#include "transport/SessionClient.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace zanthe {
namespace {

using test::waitUntil;
using transport::ConnectOutcome;
using transport::ConnectResult;

// Runs the server binary as a child process and drives it from outside, with commands on its
// standard input, a signal, and clients joining over 127.0.0.1. Server gathers both output streams
// into strings, and the waits search those strings for the expected text. The test runs two
// servers in turn on one ban file: the inner scope ends the first before the file is edited by
// hand, and the second starts from the edited file.
struct Server {
    explicit Server(const QString& banFile) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child takes its sanitizer settings from its environment; insert replaces an
        // inherited value.
        env.insert("ASAN_OPTIONS", QString::fromLatin1(ZANTHE_ASAN_OPTIONS));
        env.insert("LSAN_OPTIONS", QString::fromLatin1(ZANTHE_LSAN_OPTIONS));
        env.insert("UBSAN_OPTIONS", QString::fromLatin1(ZANTHE_UBSAN_OPTIONS));
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromUtf8(process.readAllStandardError()); });
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
        // Port 0 lets the system pick a free port, so the real number has to be read from the log.
        process.start(QString::fromLatin1(ZANTHE_SERVER_BIN),
                      {"--headless", "--port", "0", "--ban-file", banFile});
        static const QRegularExpression hosting(QStringLiteral("hosting on port (\\d+)"));
        // If this line doesn't come in time, or no port was logged before it, port stays 0, which
        // the test checks before going on.
        if (waitUntil([&] { return err.contains("operator commands on standard input"); }, 30000))
            port = hosting.match(err).captured(1).toUShort();
    }
    // Asks for an orderly exit first and kills the process only after 20 seconds.
    ~Server() {
        process.write("quit\n");
        if (!process.waitForFinished(20000))
            process.kill();
    }
    // `from` skips what was logged earlier, so an old line can't satisfy a wait for a new one.
    bool logged(const QString& text, qsizetype from = 0) {
        return waitUntil([&] { return err.indexOf(text, from) >= 0; }, 20000);
    }
    std::string dump() const {
        return ("--- stderr:\n" + err + "--- stdout:\n" + out).toStdString();
    }

    QProcess process;
    QString out, err;
    quint16 port = 0;
};

// The client lives only for this call, so a successful join isn't held open. A timeout returns
// Failed and leaves `seen` untouched.
ConnectResult join(quint16 port, ConnectOutcome* seen = nullptr) {
    transport::SessionClient client;
    std::optional<ConnectOutcome> outcome;
    QObject::connect(&client, &transport::SessionClient::connectComplete,
                     [&](const ConnectOutcome& o) { outcome = o; });
    client.setClientInfo(QStringLiteral("Mallory"));
    client.connectToSession(QStringLiteral("127.0.0.1"), port, codec::kApplicationGuid);
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, 20000));
    if (seen && outcome)
        *seen = *outcome;
    return outcome ? outcome->result : ConnectResult::Failed;
}

void write(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

TEST(BanFile, OutlivesTheServerReportsBadLinesAndIsReReadOnSighup) {
    QTemporaryDir dir;
    const QString path = dir.filePath("bans");
    {
        Server server(path);
        ASSERT_NE(server.port, 0) << server.dump();
        EXPECT_TRUE(server.logged("ban file " + path + ": 0 bans")) << server.dump();
        server.process.write("ban 127.0.0.1\n");
        ASSERT_TRUE(waitUntil([&] { return server.out.contains("banned 127.0.0.1"); }, 20000))
            << server.dump();
    }
    {
        // A hand edit with a mistake in it: the line is reported, the ban before it holds.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("300.1.2.3 never Nobody\n");
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const int badLine = int(f.readAll().count('\n'));
    f.close();

    Server server(path);
    ASSERT_NE(server.port, 0) << server.dump();
    EXPECT_TRUE(server.logged(QStringLiteral("ban file %1, line %2: ").arg(path).arg(badLine)))
        << server.dump();
    // The ban made through the first server counts, the bad line doesn't.
    EXPECT_TRUE(server.logged("ban file " + path + ": 1 bans")) << server.dump();
    ConnectOutcome refused;
    EXPECT_EQ(join(server.port, &refused), ConnectResult::Banned) << server.dump();
    EXPECT_EQ(refused.description, "You are banned from this session");

    // The operator empties the list by hand and tells the server.
    const qsizetype mark = server.err.size();
    write(path, "# nobody\n");
    ::kill(pid_t(server.process.processId()), SIGHUP);
    EXPECT_TRUE(server.logged("ban file " + path + ": 0 bans", mark)) << server.dump();
    EXPECT_EQ(join(server.port), ConnectResult::Connected) << server.dump();
    // By default SIGHUP ends a process, so still running shows that the server handles it.
    EXPECT_EQ(server.process.state(), QProcess::Running);
}

} // namespace
} // namespace zanthe
