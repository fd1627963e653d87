#include "ui/ClientApp.h"

#include "session/SessionClientTransport.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMediaDevices>

namespace zanthe::session {

QStringList soundOutputDevices() {
    QStringList descriptions;
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        descriptions << device.description();
    return descriptions;
}

ClientApp::ClientApp(qint32 myColour, Options options) : m_options(std::move(options)) {
    Q_ASSERT(m_options.dialogs);
    if (!m_options.createTransport)
        m_options.createTransport = sessionClientFactory();
    if (!m_options.soundDevices)
        m_options.soundDevices = soundOutputDevices;

    m_model.MyColour = myColour;
    // The game timers start with the window.
    m_window = std::make_unique<ui::FrmMain>(m_model);
    ui::FrmMain& window = *m_window;

    ClientSession::Options sessionOptions;
    sessionOptions.port = m_options.port;
    sessionOptions.createTransport = m_options.createTransport;
    sessionOptions.endProgram = [this] { end(); };
    sessionOptions.afterEvent = [&window] { window.refresh(); };
    m_session = std::make_unique<ClientSession>(m_model, *m_options.dialogs, sessionOptions);
    ClientSession& session = *m_session;

    m_killSender = std::make_unique<replication::KillSender>(m_model, session);
    window.setKillReporter(m_killSender.get());

    QObject::connect(&window, &ui::FrmMain::sendPlayerDataTick, &window,
                     [this] { replication::tmrSendPlayerData_Timer(m_model, *m_session); });
    QObject::connect(&window, &ui::FrmMain::sendKeyDown, &window, [&window, &session](int key) {
        session.txtSend_KeyDown(key);
        window.refresh();
    });
    QObject::connect(&window, &ui::FrmMain::closeRequested, &window, [this, &window, &session] {
        session.Unload(window.Timer1());
        // A start-up prompt that is up goes away; the exit timer ends the program.
        m_options.dialogs->cancelPrompt();
        window.refresh();
    });
    QObject::connect(&window, &ui::FrmMain::timer1Tick, &window,
                     [&window, &session] { session.Timer1_Timer(window.Timer1()); });
}

ClientApp::~ClientApp() {
    m_window->setKillReporter(nullptr);
    // The session goes first: it closes the transport while the window and model still exist.
    m_session.reset();
}

bool ClientApp::Load() {
    ui::FrmMain& window = *m_window;
    window.setTopTwips(kStartTopTwips);
    window.setLeftTwips((window.screenWidthTwips() - window.widthTwips()) / 2);

    FillSoundDevices(m_model, m_options.soundDevices());
    window.refresh();

    // Drawn once before the prompts block.
    window.show();
    QCoreApplication::processEvents();

    if (!m_session->DirectPlayInit())
        return false;
    window.setWindowTitle(kInitializedCaption);
    if (!m_session->DirectPlayConnect())
        return false;
    window.setWindowTitle(kRunningCaption);
    window.refresh();
    // Back from the prompts, the keyboard goes to the chat input.
    window.activateWindow();
    window.txtSend()->setFocus();
    return true;
}

void ClientApp::end() {
    // Nothing runs after the end: no more ticks.
    for (QTimer* timer : {&m_window->tmrShots(), &m_window->tmrShip(),
                          &m_window->tmrSendPlayerData(), &m_window->Timer1()})
        timer->stop();
    if (m_options.endProgram)
        m_options.endProgram();
    else
        QCoreApplication::exit(0);
}

} // namespace zanthe::session
