#pragma once

#include "dialogs/Dialogs.h"

#include <QDialog>
#include <QList>
#include <QPointer>

class QWidget;

namespace zanthe::widgets {

// The real prompts and message boxes: modal, so the event loop (and with it the timers and the
// transport) keeps running underneath.
class QtDialogs : public dialogs::Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }
    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultAnswer) override;
    void messageBox(const QString& text, const QString& title, bool critical) override;
    // Not modal: it stays over its parent, but the parent's close box keeps working.
    std::optional<QString> askInput(const QString& prompt, const QString& title,
                                    const QString& defaultAnswer) override;
    std::optional<QString> askSecret(const QString& prompt, const QString& title) override;
    void cancelPrompt() override;
    // askInput with this prompt shows the sessions found on the local network under the
    // answer (LAN discovery on `ports`).
    void offerSessions(const QString& prompt, QList<quint16> ports) {
        m_sessionsPrompt = prompt;
        m_discoveryPorts = std::move(ports);
    }

private:
    std::optional<QString> ask(const QString& prompt, const QString& title,
                               const QString& defaultAnswer, bool secret);
    // Shows the prompt and waits for its answer in a local loop; true when it was accepted.
    bool runPrompt(QDialog& dialog);

    QWidget* m_parent;
    QString m_sessionsPrompt;
    QList<quint16> m_discoveryPorts;
    QPointer<QDialog> m_prompt;
};

} // namespace zanthe::widgets
