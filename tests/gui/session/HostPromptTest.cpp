// The host prompt with the sessions of the local network, on real widgets: a session that
// answers is listed with its texts and picked with a click; with none, the default stays.

#include "widgets/HostPrompt.h"
#include "TestSupport.h"
#include "discovery/DiscoveryBrowser.h"
#include "discovery/DiscoveryResponder.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QTest>

namespace zanthe {
namespace {

using test::waitUntil;

const QString kPrompt = QStringLiteral("Please enter a hostname/IP address");
const QString kTitle = QStringLiteral("Hostname required");

TEST(HostPrompt, ListsTheSessionsFoundAndAClickPicksOne) {
    // A loopback address of its own, so that picking it visibly changes the answer.
    const QHostAddress lan(QStringLiteral("127.0.0.2"));
    discovery::DiscoveryResponder responder([] {
        return discovery::Announcement{QStringLiteral("Friday\nnight"), 2, 10, 4000, true, 0};
    });
    QString why;
    ASSERT_TRUE(responder.start(0, &why, lan)) << why.toStdString();

    widgets::HostPrompt prompt(kPrompt, kTitle, QStringLiteral("127.0.0.1"), {responder.port()});
    prompt.browser().setTargets({lan});
    prompt.startSearching(100);
    prompt.show();
    QListWidget* list = prompt.sessionList();
    ASSERT_TRUE(waitUntil([&] { return list->count() == 1; }, 20000));
    const QString row = list->item(0)->text();
    // The name as plain text, its line break shown as a mark, not a second line.
    EXPECT_TRUE(row.startsWith(QStringLiteral("Friday\uFFFDnight"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("2/10 players"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("127.0.0.2"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("(private)"))) << row.toStdString();
    EXPECT_EQ(prompt.answer(), QStringLiteral("127.0.0.1"));

    const QRect cell = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(prompt.answer(), QStringLiteral("127.0.0.2"));
    // Typing still works as in the plain prompt.
    prompt.answerEdit()->selectAll();
    QTest::keyClicks(prompt.answerEdit(), "server.example");
    QTest::keyClick(prompt.answerEdit(), Qt::Key_Return);
    EXPECT_EQ(prompt.result(), QDialog::Accepted);
    EXPECT_EQ(prompt.answer(), QStringLiteral("server.example"));
}

TEST(HostPrompt, WithNothingAnsweringTheDefaultStays) {
    widgets::HostPrompt prompt(kPrompt, kTitle, QStringLiteral("127.0.0.1"), {9});
    prompt.browser().setTargets({QHostAddress(QHostAddress::LocalHost)});
    prompt.startSearching(50);
    prompt.show();
    QTest::qWait(200);
    EXPECT_EQ(prompt.sessionList()->count(), 0);
    QTest::keyClick(prompt.answerEdit(), Qt::Key_Return);
    EXPECT_EQ(prompt.result(), QDialog::Accepted);
    EXPECT_EQ(prompt.answer(), QStringLiteral("127.0.0.1"));
}

} // namespace
} // namespace zanthe
