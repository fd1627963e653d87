#include "Dialogs.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace zanthe {

QString QtDialogs::inputBox(const QString& prompt, const QString& title,
                            const QString& defaultAnswer) {
    bool accepted = false;
    // QInputDialog::getText runs a nested event loop, so timers and sockets keep working.
    const QString answer =
        QInputDialog::getText(m_parent, title, prompt, QLineEdit::Normal, defaultAnswer, &accepted);
    return accepted ? answer : QString();
}

void QtDialogs::messageBox(const QString& text, const QString& title, bool critical) {
    QMessageBox box(critical ? QMessageBox::Critical : QMessageBox::NoIcon,
                    title.isEmpty() ? QApplication::applicationName() : title, text,
                    QMessageBox::Ok, m_parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString ScriptedDialogs::inputBox(const QString& prompt, const QString& title,
                                  const QString& defaultAnswer) {
    prompts.push_back({prompt, title, defaultAnswer});
    if (m_replies.empty())
        return defaultAnswer;
    QString answer = m_replies.front() ? *m_replies.front() : QString(); // nullopt: a cancel
    m_replies.pop_front();
    return answer;
}

void ScriptedDialogs::messageBox(const QString& text, const QString& title, bool critical) {
    boxes.push_back({text, title, critical});
}

} // namespace zanthe
