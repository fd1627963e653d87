// zanthe-client: the colour selector first, then the main window and the session.

#include "cli/CommandLine.h"
#include "session/Session.h"
#include "ui/ClientApp.h"
#include "ui/ClientCommandLine.h"
#include "ui/ColourWindow.h"
#include "widgets/QtDialogs.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <variant>
#include <vector>

using zanthe::ui::ClientApp;
using zanthe::ui::ClientOptions;
using zanthe::ui::ColourWindow;

int main(int argc, char** argv) {
    // Parsed before the QApplication, so --help and --version need no display.
    auto parsed = zanthe::ui::parseClientCommandLine(zanthe::cli::argumentsOf(argc, argv));
    if (const auto* exit = std::get_if<zanthe::cli::Exit>(&parsed))
        return zanthe::cli::finish(*exit);
    const ClientOptions options = std::get<ClientOptions>(parsed);

    if (!zanthe::cli::displayExpected()) {
        std::fputs("zanthe-client: no display to open the game's window on (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set)\n",
                   stderr);
        return 1;
    }

    std::vector<char*> qtArguments = zanthe::ui::argumentsForQt(argc, argv);
    int qtArgumentCount = static_cast<int>(qtArguments.size()) - 1;
    QApplication app(qtArgumentCount, qtArguments.data());
    // Message boxes without a title of their own carry the program's name; it is also the
    // window class (WM_CLASS "zanthe-client", "zanthe-client"), which the .desktop entry names
    // so that a dock matches the windows with it.
    QApplication::setApplicationName(QStringLiteral("zanthe-client"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.zanthe.Zanthe"));
    // The main window refuses to close; the program ends through the exit timer or an error.
    app.setQuitOnLastWindowClosed(false);

    zanthe::widgets::QtDialogs dialogs;
    if (options.discovery)
        dialogs.offerSessions(zanthe::session::kHostPrompt, {options.port});
    zanthe::ui::PresetAnswers answers(dialogs, options.host, options.name, options.password);
    std::unique_ptr<ClientApp> client;

    auto startGame = [&](qint32 colour) {
        ClientApp::Options appOptions;
        appOptions.dialogs = &answers;
        appOptions.port = options.port;
        client = std::make_unique<ClientApp>(colour, appOptions);
        dialogs.setParent(&client->window());
        client->start();
    };

    if (options.colour) {
        const auto [red, green, blue] = *options.colour;
        if (zanthe::ui::isBrightEnough(red, green, blue)) {
            // Inside the event loop, as after the selector, so the prompts run modally.
            QTimer::singleShot(
                0, &app, [&, colour = red + 256 * green + 65536 * blue] { startGame(colour); });
            const int code = app.exec();
            client.reset();
            return code;
        }
        std::fprintf(stderr,
                     "zanthe-client: the colour %d,%d,%d is too dark (one component must be at "
                     "least %d); choose one in the selector\n",
                     red, green, blue, zanthe::ui::kMinBrightComponent);
    }

    auto* selector = new ColourWindow(dialogs);
    dialogs.setParent(selector);
    QObject::connect(
        selector, &ColourWindow::colourAccepted, &app,
        [&](qint32 colour) {
            selector->deleteLater();
            startGame(colour);
        },
        // After the click has returned, so the selector is gone before the main window loads.
        Qt::QueuedConnection);
    // Closed by the window system before a colour was chosen: nothing more to do.
    QObject::connect(selector, &ColourWindow::abandoned, &app, [] { QCoreApplication::exit(0); });
    selector->show();

    const int code = app.exec();
    client.reset();
    return code;
}
