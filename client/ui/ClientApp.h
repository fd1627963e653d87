#pragma once

// The client program after the colour selector: the main window over one model, the session,
// and the wiring between the window's events and timers and the session and replication
// handlers. main() makes one with the real prompts; tests inject prompts, port and transport.

#include "replication/Replication.h"
#include "session/Session.h"
#include "ui/GameWindow.h"

#include <QStringList>
#include <functional>
#include <memory>

namespace zanthe::ui {

inline const QString kInitializedCaption =
    QStringLiteral("Zanthe Multi-Player - Client [Initialized]");
inline const QString kRunningCaption = QStringLiteral("Zanthe Multi-Player V1.0 (no-sound) Pellow");
// The main window's top at start-up; its left centres it on the screen.
inline constexpr int kStartTopTwips = 200;

// The descriptions of the machine's sound output devices, in the platform's order.
QStringList soundOutputDevices();

class ClientApp {
public:
    struct Options {
        dialogs::Dialogs* dialogs = nullptr; // required; must outlive the app
        quint16 port = transport::kSessionPort;
        session::TransportFactory createTransport; // empty: a SessionClient
        std::function<QStringList()> soundDevices; // empty: soundOutputDevices()
        std::function<void()> endProgram;          // empty: QCoreApplication::exit(0)
    };

    ClientApp(qint32 myColour, Options options);
    ~ClientApp();

    ClientApp(const ClientApp&) = delete;
    ClientApp& operator=(const ClientApp&) = delete;

    // The start-up of the main window: place it, list the devices, show it, set up the
    // transport, ask for host and name and start the connect. False when a step failed and
    // the program was ended.
    bool start();

    world::ClientModel& model() { return m_model; }
    ui::GameWindow& window() { return *m_window; }
    session::ClientSession& session() { return *m_session; }

private:
    void end();

    Options m_options;
    world::ClientModel m_model;
    std::unique_ptr<ui::GameWindow> m_window;
    std::unique_ptr<session::ClientSession> m_session;
    std::unique_ptr<replication::KillSender> m_killSender;
};

} // namespace zanthe::ui
