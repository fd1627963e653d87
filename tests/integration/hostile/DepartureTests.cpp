// Players whose program dies or freezes, watched by two real client sessions (model, session and
// client transport, no window) on the real server over 127.0.0.1. The vanished players are
// hostile_child processes: one is killed outright, one stopped with its socket left open.

#include "HostileSupport.h"
#include "TestSupport.h"
#include "codec/SessionConstants.h"
#include "dialogs/Dialogs.h"
#include "session/Session.h"
#include "session/SessionClientTransport.h"
#include "ui/ChatText.h"
#include "world/ClientModel.h"

#include <QElapsedTimer>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zanthe::hostile {
namespace {

using test::waitUntil;

struct Observer {
    world::ClientModel model;
    ui::ChatText chatBox;
    dialogs::ScriptedDialogs dialogs;
    int ends = 0;
    session::ClientSession session;

    static session::ClientSession::Options options(quint16 port, int& ends) {
        session::ClientSession::Options o;
        o.port = port;
        o.createTransport = session::sessionClientFactory();
        o.endProgram = [&ends] { ++ends; };
        return o;
    }
    Observer(quint16 port, const QString& name) : session(model, dialogs, options(port, ends)) {
        model.chat = &chatBox;
        model.ownColour = 0x00ff00;
        dialogs.answer(QStringLiteral("127.0.0.1"));
        dialogs.answer(name);
    }
    bool start() { return session.setUpTransport() && session.connectToServer(); }
    int rowsNamed(const QString& name) const {
        return int(model.scoreboard.names.items.count(name));
    }
    bool lists(qint32 id) const { return model.scoreboard.ids.items.contains(QString::number(id)); }
};

struct Child {
    pid_t pid = -1;
    ~Child() { reap(); }
    bool start(quint16 port, const char* name) {
        const std::string portText = std::to_string(port);
        const std::string guid = kGuid.toStdString();
        char* argv[] = {const_cast<char*>(HOSTILE_CHILD_PATH), const_cast<char*>(portText.c_str()),
                        const_cast<char*>(name), const_cast<char*>(guid.c_str()), nullptr};
        return ::posix_spawn(&pid, HOSTILE_CHILD_PATH, nullptr, nullptr, argv, environ) == 0;
    }
    void reap() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

TEST(Hostile, AKilledAndAFrozenPlayerLeaveEveryScoreboardInTimeAndCanRejoinUnderTheirNames) {
    transport::Limits limits = testLimits();
    // The observers' transport sends a heartbeat after a second of silence (a quarter more at
    // worst); twice that is room for a loaded machine.
    limits.deadPeerTimeoutMs = 3000;
    Server server(limits);
    Observer ann(server.port(), QStringLiteral("Ann")), bob(server.port(), QStringLiteral("Bob"));
    ASSERT_TRUE(ann.start());
    ASSERT_TRUE(bob.start());
    // Both observers first, so that the transport's order of players is known below.
    ASSERT_TRUE(waitUntil(
        [&] {
            return ann.model.scoreboard.ids.count() == 2 && bob.model.scoreboard.ids.count() == 2;
        },
        20000));

    auto joinChild = [&](Child& c, const char* name) {
        ASSERT_TRUE(c.start(server.port(), name));
        ASSERT_TRUE(
            waitUntil([&] { return ann.rowsNamed(name) == 1 && bob.rowsNamed(name) == 1; }, 20000))
            << name << " never reached both scoreboards";
    };
    Child killed, frozen;
    joinChild(killed, "Killed");
    joinChild(frozen, "Frozen");
    ASSERT_EQ(server.created.size(), 4u);
    ASSERT_EQ(server.created[2].second, QStringLiteral("Killed"));
    const qint32 killedId = server.created[2].first;
    const qint32 frozenId = server.created[3].first;

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    ASSERT_EQ(::kill(frozen.pid, SIGSTOP), 0);
    qint64 killedGone = -1, frozenGone = -1;
    waitUntil(
        [&] {
            auto goneFromBoth = [&](qint32 id) { return !ann.lists(id) && !bob.lists(id); };
            if (killedGone < 0 && goneFromBoth(killedId))
                killedGone = clock.elapsed();
            if (frozenGone < 0 && goneFromBoth(frozenId))
                frozenGone = clock.elapsed();
            return killedGone >= 0 && frozenGone >= 0;
        },
        limits.deadPeerTimeoutMs + 10000);
    ASSERT_GE(killedGone, 0) << "the killed player is still listed";
    ASSERT_GE(frozenGone, 0) << "the frozen player is still listed";
    // The kernel closes a killed process's socket at once; a frozen one only falls silent.
    EXPECT_LT(killedGone, limits.deadPeerTimeoutMs);
    EXPECT_LE(frozenGone, limits.deadPeerTimeoutMs + 2000);
    for (Observer* o : {&ann, &bob}) {
        EXPECT_EQ(o->chatBox.text().count(QStringLiteral("Killed has left\r\n")), 1);
        EXPECT_EQ(o->chatBox.text().count(QStringLiteral("Frozen has left\r\n")), 1);
        EXPECT_EQ(o->model.scoreboard.ids.count(), 2);
    }
    EXPECT_FALSE(server.inRoster(killedId));
    EXPECT_FALSE(server.inRoster(frozenId));
    EXPECT_EQ(server.core.scoreboard().rowCount(), 2);

    // Both come back under their old names: each listed once, everywhere.
    frozen.reap();
    killed.reap();
    Child killedAgain, frozenAgain;
    joinChild(killedAgain, "Killed");
    joinChild(frozenAgain, "Frozen");
    for (Observer* o : {&ann, &bob}) {
        EXPECT_EQ(o->rowsNamed(QStringLiteral("Killed")), 1);
        EXPECT_EQ(o->rowsNamed(QStringLiteral("Frozen")), 1);
        EXPECT_EQ(o->model.scoreboard.ids.count(), 4);
    }
    EXPECT_EQ(server.core.roster().size(), 4u);
    EXPECT_EQ(server.core.scoreboard().names.count(QStringLiteral("Killed")), 1);
    EXPECT_EQ(ann.ends + bob.ends, 0);
}

} // namespace
} // namespace zanthe::hostile
