// zanthe-server-window: the operator's window (zanthe-server opens it through this binary), or
// with --headless the same session without one.

#include "cli/CommandLine.h"
#include "console/HeadlessConsole.h"
#include "console/ServerCommandLine.h"
#include "console/ServerWindow.h"
#include "console/SessionStatus.h"
#include "console/SignalPipe.h"
#include "transport/HostProcess.h"
#include "widgets/QtDialogs.h"

#include <QApplication>
#include <QByteArrayList>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <variant>

namespace {

const char kNoDisplayLine[] =
    "zanthe-server: no display to open the window on; to host without one, run "
    "\"zanthe-server --headless\" (see zanthe-server --help)\n";

// While the QApplication comes up, a display named but not reachable ends in a fatal message of
// the platform plugin: say the one line instead, and keep the plugin's warnings for a start-up
// that succeeds.
QtMessageHandler g_previousHandler = nullptr;
QByteArrayList* g_heldMessages = nullptr;

void startUpHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fputs(kNoDisplayLine, stderr);
        std::fflush(stderr);
        ::_exit(1);
    }
    if (g_heldMessages)
        g_heldMessages->append(qFormatLogMessage(type, context, message).toLocal8Bit());
}

int runWindow(int argc, char** argv, const zanthe::console::ServerOptions& options) {
    QByteArrayList held;
    g_heldMessages = &held;
    g_previousHandler = qInstallMessageHandler(startUpHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_previousHandler);
    g_heldMessages = nullptr;
    for (const QByteArray& line : held)
        std::fprintf(stderr, "%s\n", line.constData());
    // Also the window class (WM_CLASS res_class "zanthe-server") the .desktop entry names.
    QApplication::setApplicationName(QStringLiteral("zanthe-server"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.zanthe.Zanthe.Server"));

    zanthe::widgets::QtDialogs dialogs;
    zanthe::console::ServerWindow console(dialogs, options.port);
    console.setPlayersAnswer(options.players);
    zanthe::transport::Limits limits;
    limits.admission.maxSeatsPerAddress = options.seatsPerAddress;
    limits.ioThreads = options.ioThreads.value_or(zanthe::console::defaultIoThreads());
    console.setLimits(limits);
    zanthe::console::JoinGate::Options join;
    join.banFile = options.banFile.value_or(zanthe::console::defaultWindowBanFile());
    join.password = options.password;
    console.setJoinOptions(std::move(join));
    console.setDiscovery(options.discovery);
    dialogs.setParent(&console);
    // SIGHUP re-reads the ban file, as it does for the headless server; without the pipe the
    // window works on without the reload.
    const std::unique_ptr<zanthe::console::SignalPipe> hangup =
        zanthe::console::SignalPipe::watch({SIGHUP});
    if (hangup)
        QObject::connect(&hangup->notifier(), &QSocketNotifier::activated, &console, [&] {
            while (hangup->take() != 0) {
            }
            console.reloadBans();
        });
    // Closing the window ends the program at once, whatever else is open.
    QObject::connect(&console, &zanthe::console::ServerWindow::programEnded, &app,
                     [] { QCoreApplication::exit(0); });
    // As the headless server does: a session that could not be hosted is a failure.
    QObject::connect(&console, &zanthe::console::ServerWindow::hostingFailed, &app,
                     [] { QCoreApplication::exit(1); });
    // Start-up runs inside the event loop, so the prompt and the error box behave as modal
    // dialogs of a running program.
    QTimer::singleShot(0, &console, &zanthe::console::ServerWindow::startUp);
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Parsed before any application object, so --help and --version need no display.
    auto parsed = zanthe::console::parseServerCommandLine(zanthe::cli::argumentsOf(argc, argv));
    if (const auto* exit = std::get_if<zanthe::cli::Exit>(&parsed))
        return zanthe::cli::finish(*exit);
    const auto& options = std::get<zanthe::console::ServerOptions>(parsed);
    if (options.status)
        return zanthe::console::printStatus(options);

    if (options.headless) {
        zanthe::transport::prepareHostProcess();
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("zanthe-server"));
        return zanthe::console::runHeadless(options);
    }
    if (!zanthe::cli::displayExpected()) {
        std::fputs(kNoDisplayLine, stderr);
        return 1;
    }
    // The window system needs the event loop of its platform.
    zanthe::transport::prepareHostProcess(zanthe::transport::MainThreadLoop::Qt);
    return runWindow(argc, argv, options);
}
