/*
 * Builds the client's model, window, session and kill sender and joins them with callbacks and
 * signal connections. Window events go to the session or to the replication functions; the session
 * answers through its options, which refresh the window, empty its sound device list or end the
 * program. The constructor only wires things up; start() then shows the window and runs the
 * start-up steps in order, stopping at the first that fails.
 */
#include "ui/ClientApp.h"

#include "session/SessionClientTransport.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMediaDevices>

namespace zanthe::ui {

QStringList soundOutputDevices() {
    QStringList descriptions;
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        descriptions << device.description();
    return descriptions;
}

ClientApp::ClientApp(qint32 myColour, Options options) : m_options(std::move(options)) {
    Q_ASSERT(m_options.dialogs);
    // Empty options get their defaults here, so start() can call soundDevices without testing it.
    if (!m_options.createTransport)
        m_options.createTransport = session::sessionClientFactory();
    if (!m_options.soundDevices)
        m_options.soundDevices = soundOutputDevices;

    m_model.ownColour = myColour;
    // The game timers start with the window.
    m_window = std::make_unique<ui::GameWindow>(m_model);
    ui::GameWindow& window = *m_window;

    session::ClientSession::Options sessionOptions;
    sessionOptions.port = m_options.port;
    sessionOptions.createTransport = m_options.createTransport;
    sessionOptions.endProgram = [this] { end(); };
    sessionOptions.afterEvent = [&window] { window.refresh(); };
    sessionOptions.transportClosed = [&window] { window.showSoundDevices({}); };
    m_session =
        std::make_unique<session::ClientSession>(m_model, *m_options.dialogs, sessionOptions);
    session::ClientSession& clientSession = *m_session;

    m_killSender = std::make_unique<replication::KillSender>(m_model, clientSession);
    window.setKillReporter(m_killSender.get());

    QObject::connect(&window, &ui::GameWindow::snapshotDue, &window,
                     [this] { replication::sendSnapshot(m_model, *m_session); });
    QObject::connect(&window, &ui::GameWindow::sendKeyDown, &window,
                     [&window, &clientSession](int key) {
                         clientSession.chatInputKeyDown(key, window.chatInputText());
                         window.refresh();
                     });
    QObject::connect(&window, &ui::GameWindow::closeRequested, &window,
                     [this, &window, &clientSession] {
                         // Closing runs in steps: beginExit gets the window's exit timer, and each
                         // exitTick, connected below, calls stepExit with the same timer.
                         clientSession.beginExit(window.exitTimer());
                         // A start-up prompt that is up goes away; the exit timer ends the program.
                         m_options.dialogs->cancelPrompt();
                         window.refresh();
                     });
    QObject::connect(&window, &ui::GameWindow::exitTick, &window,
                     [&window, &clientSession] { clientSession.stepExit(window.exitTimer()); });
}

ClientApp::~ClientApp() {
    // The kill sender is the last member and so is destroyed before the window, which must not be
    // left with a pointer to it.
    m_window->setKillReporter(nullptr);
    // The session goes first: it closes the transport while the window and model still exist.
    m_session.reset();
}

bool ClientApp::start() {
    ui::GameWindow& window = *m_window;
    window.setTopTwips(kStartTopTwips);
    // Half the spare width goes on each side: a 28800 twip screen and a 12000 twip window give a
    // left of 8400.
    window.setLeftTwips((window.screenWidthTwips() - window.widthTwips()) / 2);

    window.showSoundDevices(m_options.soundDevices());
    window.refresh();

    // Drawn once before the prompts block.
    window.show();
    // show() leaves the painting to event processing, and the steps below may hold up this
    // function before the event loop gets a turn.
    QCoreApplication::processEvents();

    if (!m_session->setUpTransport())
        return false;
    window.setWindowTitle(kInitializedCaption);
    if (!m_session->connectToServer())
        return false;
    window.setWindowTitle(kRunningCaption);
    window.refresh();
    // Back from the prompts, the keyboard goes to the chat input.
    window.activateWindow();
    window.chatInput()->setFocus();
    return true;
}

void ClientApp::end() {
    // Nothing runs after the end: no more ticks.
    for (QTimer* timer : {&m_window->shotTimer(), &m_window->shipTimer(),
                          &m_window->snapshotTimer(), &m_window->exitTimer()})
        timer->stop();
    // A given endProgram replaces the exit call, so it alone decides whether the event loop ends.
    if (m_options.endProgram)
        m_options.endProgram();
    else
        QCoreApplication::exit(0);
}

} // namespace zanthe::ui
