/*
 * Asks the user for text and shows messages through Qt dialogs. Ordinary and secret questions
 * share one path, which picks either the session-listing prompt or a plain input dialog, then
 * waits in a local event loop. The open prompt is remembered while that loop runs, so code called
 * from it can cancel the question.
 */
#include "widgets/QtDialogs.h"

#include "widgets/HostPrompt.h"

#include <QApplication>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace zanthe::widgets {

QString QtDialogs::inputBox(const QString& prompt, const QString& title,
                            const QString& defaultAnswer) {
    bool accepted = false;
    // QInputDialog::getText runs a nested event loop, so timers and sockets keep working.
    const QString answer =
        QInputDialog::getText(m_parent, title, prompt, QLineEdit::Normal, defaultAnswer, &accepted);
    // Cancelling gives a null string, which isEmpty() does not tell apart from an empty answer;
    // askInput returns nullopt instead.
    return accepted ? answer : QString();
}

std::optional<QString> QtDialogs::askInput(const QString& prompt, const QString& title,
                                           const QString& defaultAnswer) {
    return ask(prompt, title, defaultAnswer, false);
}

std::optional<QString> QtDialogs::askSecret(const QString& prompt, const QString& title) {
    return ask(prompt, title, QString(), true);
}

std::optional<QString> QtDialogs::ask(const QString& prompt, const QString& title,
                                      const QString& defaultAnswer, bool secret) {
    // The session list appears only when the question's text equals the one registered through
    // offerSessions; until one is registered, every question gets the plain dialog.
    if (!secret && !m_sessionsPrompt.isEmpty() && prompt == m_sessionsPrompt) {
        HostPrompt dialog(prompt, title, defaultAnswer, m_discoveryPorts, m_parent);
        dialog.startSearching();
        if (!runPrompt(dialog))
            return std::nullopt;
        return dialog.answer();
    }
    QInputDialog dialog(m_parent);
    dialog.setInputMode(QInputDialog::TextInput);
    if (secret)
        dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setTextValue(defaultAnswer);
    if (!runPrompt(dialog))
        return std::nullopt;
    return dialog.textValue();
}

bool QtDialogs::runPrompt(QDialog& dialog) {
    // A modal prompt would make the window system's close request for the window beneath it
    // go unanswered; a local loop keeps the timers and sockets running as exec() would.
    dialog.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    // Every way of finishing ends the loop, including reject() from cancelPrompt, which therefore
    // reaches the caller as nullopt.
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    m_prompt = &dialog;
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    loop.exec();
    m_prompt = nullptr;
    return dialog.result() == QDialog::Accepted;
}

void QtDialogs::cancelPrompt() {
    if (m_prompt)
        m_prompt->reject();
}

void QtDialogs::messageBox(const QString& text, const QString& title, bool critical) {
    QMessageBox box(critical ? QMessageBox::Critical : QMessageBox::NoIcon,
                    title.isEmpty() ? QApplication::applicationName() : title, text,
                    QMessageBox::Ok, m_parent);
    // Without this Qt guesses the format, and text that looks like HTML would be rendered as
    // markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace zanthe::widgets
