// The main window's own behaviour: timers, close requests, the chat input's key-down and the
// mirroring of the model's lists, text boxes and device list.

#include "ui/GameWindow.h"
#include "TestSupport.h"
#include "world/ClientModel.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <set>

using namespace zanthe;

namespace {

// Checks the timers as the constructor leaves them, as the window is not shown here: three run at
// 30, 50 and 200 ms, while the 1 ms exit timer is set up but stopped.
TEST(GameWindowTest, GameTimersRunFromCreationAndTheExitTimerWaits) {
    ui::GameWindow frm;
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("Zanthe MultiPlayer V1.0"));
    EXPECT_EQ(frm.size(), QSize(814, 657));
    EXPECT_FALSE(frm.windowFlags() & Qt::WindowMaximizeButtonHint);
    struct Row {
        QTimer& timer;
        int interval;
        bool active;
    };
    const Row rows[] = {{frm.shotTimer(), 30, true},
                        {frm.shipTimer(), 50, true},
                        {frm.snapshotTimer(), 200, true},
                        {frm.exitTimer(), 1, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.timer.interval(), row.interval);
        EXPECT_EQ(row.timer.isActive(), row.active);
    }
    QSignalSpy sends(&frm, &ui::GameWindow::snapshotDue);
    QSignalSpy exits(&frm, &ui::GameWindow::exitTick);
    EXPECT_TRUE(sends.wait(1000));
    // Waiting for snapshotDue takes about 200 ms of event loop, in which a running 1 ms timer
    // would fire many times, so a count of zero shows that the exit timer stood still.
    EXPECT_EQ(exits.count(), 0);
    frm.exitTimer().start();
    EXPECT_TRUE(exits.wait(1000));
}

// Until closing is allowed, close() returns false and emits closeRequested once. After
// setCloseAllowed(true) the same call hides the window without a further request, so the count
// stays at 1.
TEST(GameWindowTest, CloseIsOnlyARequestUntilAllowed) {
    ui::GameWindow frm;
    frm.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    QSignalSpy requests(&frm, &ui::GameWindow::closeRequested);
    EXPECT_FALSE(frm.close());
    EXPECT_EQ(requests.count(), 1);
    EXPECT_TRUE(frm.isVisible());
    frm.setCloseAllowed(true);
    EXPECT_TRUE(frm.close());
    EXPECT_EQ(requests.count(), 1);
    EXPECT_FALSE(frm.isVisible());
}

TEST(GameWindowTest, ChatInputReportsEnterAndFollowsTheModel) {
    ui::GameWindow frm;
    frm.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    std::vector<std::pair<int, QString>> keys; // code, input text at that moment
    QObject::connect(&frm, &ui::GameWindow::sendKeyDown, [&](int code) {
        // Records the text before clearing it, so the pair (13, "hi") shows that the model already
        // holds the typed text when the signal arrives. refresh() then carries the emptied text to
        // the widget.
        keys.emplace_back(code, frm.chatInputText().text);
        if (code == 13) {
            frm.chatInputText().setText(QString());
            frm.refresh();
        }
    });
    QTest::keyClicks(frm.chatInput(), QStringLiteral("hi"));
    EXPECT_EQ(frm.chatInputText().text, QStringLiteral("hi"));
    QTest::keyClick(frm.chatInput(), Qt::Key_Return);
    // Only Enter has a handler; the letters reach the input text.
    const std::vector<std::pair<int, QString>> want = {{13, QStringLiteral("hi")}};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(frm.chatInput()->text(), QString());

    // Enter held down: its repeats are not reported.
    for (int i = 0; i < 5; ++i) {
        // The last argument marks the event as an auto-repeat; sendEvent() delivers it at once, so
        // the count can be checked right after the loop.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(frm.chatInput(), &repeat);
    }
    EXPECT_EQ(keys.size(), 1u);

    // The input takes no more than a chat line may carry after its prefix.
    frm.chatInput()->setFocus();
    QTest::keyClicks(frm.chatInput(), QString(world::kChatInputLimit + 5, u'z'));
    EXPECT_EQ(frm.chatInputText().text.size(), world::kChatInputLimit);
}

TEST(GameWindowTest, TheFiveScoreboardListsScrollAndSelectTogether) {
    ui::GameWindow frm;
    frm.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    world::ClientModel& model = frm.model();
    for (int r = 0; r < 30; ++r)
        for (world::ListBox* box :
             {&model.scoreboard.ids, &model.scoreboard.names, &model.scoreboard.colours,
              &model.scoreboard.kills, &model.scoreboard.deaths})
            box->addItem(QString::number(r));
    frm.refresh();
    // The scroll ranges depend on this layout; without it the maximum checked below could still be
    // 0.
    QApplication::processEvents(); // the lists lay their rows out
    const std::vector<QListWidget*> lists = {frm.idList(), frm.nameList(), frm.colourList(),
                                             frm.killsList(), frm.deathsList()};
    // Gathers the scroll positions in a set, so a single element means that the five lists agree.
    auto positions = [&] {
        std::set<int> values;
        for (QListWidget* list : lists)
            values.insert(list->verticalScrollBar()->value());
        return values;
    };
    ASSERT_GT(frm.idList()->verticalScrollBar()->maximum(), 0);
    for (QListWidget* moved : lists) {
        // Half the maximum plus one is never 0 and stays within the range, for example 6 of 10, so
        // each list in turn really moves and the others have to follow. Going back to 0 gives the
        // next list the same start.
        moved->verticalScrollBar()->setValue(moved->verticalScrollBar()->maximum() / 2 + 1);
        EXPECT_EQ(positions(), std::set<int>{moved->verticalScrollBar()->value()});
        moved->verticalScrollBar()->setValue(0);
    }
    // The wheel over one column, and a click on a row.
    QWheelEvent wheel(QPointF(10, 10), frm.killsList()->mapToGlobal(QPointF(10, 10)), QPoint(),
                      QPoint(0, -240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // The angle delta of -240 is two wheel notches downwards; in a scroll area the viewport is the
    // widget that receives wheel events.
    QApplication::sendEvent(frm.killsList()->viewport(), &wheel);
    EXPECT_GT(frm.killsList()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(positions().size(), 1u);
    frm.colourList()->setCurrentRow(12);
    for (QListWidget* list : lists)
        EXPECT_EQ(list->currentRow(), 12);

    // Rows removed column by column end in one position too.
    frm.idList()->verticalScrollBar()->setValue(frm.idList()->verticalScrollBar()->maximum());
    // Each column shrinks from 30 rows to 22 while the lists stand at the end, so the old position
    // lies beyond the new range and has to change in every list.
    for (world::ListBox* box :
         {&model.scoreboard.ids, &model.scoreboard.names, &model.scoreboard.colours,
          &model.scoreboard.kills, &model.scoreboard.deaths})
        for (int i = 0; i < 8; ++i)
            box->removeItem(box->count() - 1);
    frm.refresh();
    QApplication::processEvents();
    EXPECT_EQ(positions().size(), 1u);
}

TEST(GameWindowTest, TheChatInputShowsItsBorderAndHasTheFocus) {
    ui::GameWindow frm;
    frm.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
    QApplication::setActiveWindow(&frm);
    EXPECT_EQ(frm.focusWidget(), frm.chatInput());
    // Samples the middle of the left edge and the centre of the rendered input. The input is
    // empty, so no letter covers the centre; the border is tested by range, not by an exact
    // colour.
    const QImage picture = frm.chatInput()->grab().toImage();
    const QColor edge = picture.pixelColor(0, picture.height() / 2);
    const QColor inside = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    EXPECT_GE(edge.green(), 100);
    EXPECT_LT(edge.red(), 60);
    EXPECT_EQ(inside, QColor(Qt::black));
}

TEST(GameWindowTest, WidgetsMirrorTheModel) {
    ui::GameWindow frm;
    world::ClientModel& model = frm.model();
    EXPECT_EQ(frm.deviceList()->currentText(), QStringLiteral("Combo1"));

    model.scoreboard.ids.addItem(QStringLiteral("17"));
    model.scoreboard.ids.addItem(QStringLiteral("23"));
    // Text that looks like markup has to appear literally; read as rich text, it would lose its
    // tags.
    model.scoreboard.names.addItem(QStringLiteral("<b>bold</b>"));
    world::addChatLine(model, QStringLiteral("**Connected to Chat Server**"));
    world::addChatLine(model, QStringLiteral("<i>x</i>:>hello"));
    frm.showSoundDevices({QStringLiteral("Speakers"), QStringLiteral("Headphones")});
    frm.refresh();

    ASSERT_EQ(frm.idList()->count(), 2);
    EXPECT_EQ(frm.idList()->item(1)->text(), QStringLiteral("23"));
    EXPECT_EQ(frm.nameList()->item(0)->text(), QStringLiteral("<b>bold</b>"));
    EXPECT_EQ(frm.chatBox()->toPlainText(),
              QStringLiteral("**Connected to Chat Server**\n<i>x</i>:>hello\n"));
    EXPECT_EQ(frm.deviceList()->count(), 2);
    EXPECT_EQ(frm.deviceList()->currentText(), QStringLiteral("Speakers"));

    // A removed row and a cleared chat box are followed too.
    model.scoreboard.ids.removeItem(0);
    frm.chatText().clear();
    frm.refresh();
    ASSERT_EQ(frm.idList()->count(), 1);
    EXPECT_EQ(frm.idList()->item(0)->text(), QStringLiteral("23"));
    EXPECT_EQ(frm.chatBox()->toPlainText(), QString());
}

TEST(GameWindowTest, AFullChatBoxDropsTheSameLinesOnScreen) {
    ui::GameWindow frm;
    world::ClientModel& model = frm.model();
    // Lines of 1000 characters, some with a lone line break inside; the box fills after 29.
    for (int i = 0; i < 80; ++i) {
        QString line = QStringLiteral("%1:>").arg(i) + QString(990, QChar(u'a' + i % 26));
        // The prefix is three or four characters long, so index 500 falls inside the run of
        // letters and the line keeps its length.
        if (i % 7 == 0)
            line[500] = u'\n';
        world::addChatLine(model, line);
        frm.refresh();
        QString expected = frm.chatText().text();
        // The model ends its lines with CR LF, while toPlainText() gives a bare line feed.
        // Comparing after each added line shows the first one at which box and model differ.
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        ASSERT_EQ(frm.chatBox()->toPlainText(), expected) << "after line " << i;
    }
    // For the last line, 79 % 26 = 1 gives the letter b, and 79 % 7 = 2 means no inner break, so
    // the run of 990 is whole: the newest line survives while older ones are dropped.
    EXPECT_TRUE(frm.chatText().text().endsWith(QString(990, QChar(u'a' + 79 % 26)) + "\r\n"));
}

} // namespace
