// The real prompts: answers, the three ways to cancel, and a window beneath that stays free.

#include "widgets/QtDialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace zanthe {
namespace {
using widgets::QtDialogs;

// askInput() keeps its dialog to itself, so the test finds it among the top-level widgets. Hidden
// ones are skipped, so a dialog that has been closed is not taken for the open one.
QInputDialog* openPrompt() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QInputDialog*>(w); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

TEST(Prompt, AnswersAndCancels) {
    QWidget window;
    window.show();
    QtDialogs dialogs(&window);
    struct Case {
        const char* name;
        // Receives both objects, because three cases work on the dialog and the last one cancels
        // through QtDialogs.
        std::function<void(QtDialogs&, QInputDialog&)> act;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"Enter takes the text",
         [](QtDialogs&, QInputDialog& d) {
             auto* edit = d.findChild<QLineEdit*>();
             // The default answer is selected first so that typing replaces it.
             edit->selectAll();
             QTest::keyClicks(edit, "10.0.0.7");
             QTest::keyClick(edit, Qt::Key_Return);
         },
         QStringLiteral("10.0.0.7")},
        {"Escape", [](QtDialogs&, QInputDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
         std::nullopt},
        {"the prompt's close box", [](QtDialogs&, QInputDialog& d) { d.close(); }, std::nullopt},
        {"cancelled from outside", [](QtDialogs& q, QInputDialog&) { q.cancelPrompt(); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool sawFreeWindow = false;
        // askInput() does not return until the prompt is finished, so the action is queued
        // beforehand and runs from the event loop while the prompt is up.
        QTimer::singleShot(0, [&] {
            QInputDialog* dialog = openPrompt();
            ASSERT_NE(dialog, nullptr);
            // Nothing modal: the window system's close request still reaches the window.
            sawFreeWindow = QApplication::activeModalWidget() == nullptr && !dialog->isModal();
            c.act(dialogs, *dialog);
        });
        EXPECT_EQ(dialogs.askInput("Please enter", "Title", "127.0.0.1"), c.expected);
        // Stays false if the queued action never ran, so this also shows that the prompt was
        // really seen.
        EXPECT_TRUE(sawFreeWindow);
    }
    dialogs.cancelPrompt(); // nothing up: nothing happens
}

} // namespace
} // namespace zanthe
