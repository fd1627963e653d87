#pragma once

// The host prompt with the sessions of the local network: the same question, title and
// default answer as the plain prompt, and under the answer a list of the sessions that answer
// LAN discovery (name, players/seats, address), refreshed while the prompt is open. Picking a
// session puts its address into the answer; typing an address works as in the plain prompt.

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QLineEdit;
class QListWidget;

namespace zanthe::discovery {
class DiscoveryBrowser;
}

namespace zanthe::widgets {

class HostPrompt : public QDialog {
    Q_OBJECT
public:
    HostPrompt(const QString& prompt, const QString& title, const QString& defaultAnswer,
               QList<quint16> ports, QWidget* parent = nullptr);
    ~HostPrompt() override;

    // Queries at once and then every `refreshMs` until the prompt closes.
    void startSearching(int refreshMs = 2000);
    discovery::DiscoveryBrowser& browser() { return *m_browser; }

    QString answer() const;
    QLineEdit* answerEdit() const { return m_answer; }
    QListWidget* sessionList() const { return m_sessions; }

private:
    void showSessions();

    QLineEdit* m_answer;
    QLabel* m_heading;
    QListWidget* m_sessions;
    discovery::DiscoveryBrowser* m_browser;
};

} // namespace zanthe::widgets
