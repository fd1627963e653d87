// zanthe-client: the colour selector first, then the main window and the session.

#include "ui/ClientApp.h"
#include "ui/FrmColour.h"
#include "widgets/QtDialogs.h"

#include <QApplication>
#include <memory>

using zanthe::session::ClientApp;
using zanthe::session::FrmColour;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Message boxes without a title of their own carry the program's name.
    QApplication::setApplicationName(QStringLiteral("zanthe-client"));
    // The main window refuses to close; the program ends through the exit timer or an error.
    app.setQuitOnLastWindowClosed(false);

    zanthe::QtDialogs dialogs;
    std::unique_ptr<ClientApp> client;

    auto* selector = new FrmColour(dialogs);
    dialogs.setParent(selector);
    QObject::connect(
        selector, &FrmColour::colourAccepted, &app,
        [&](qint32 colour) {
            selector->deleteLater();
            ClientApp::Options options;
            options.dialogs = &dialogs;
            options.port = zanthe::transport::kSessionPort;
            client = std::make_unique<ClientApp>(colour, options);
            dialogs.setParent(&client->window());
            client->Load();
        },
        // After the click has returned, so the selector is gone before the main window loads.
        Qt::QueuedConnection);
    // Closed by the window system before a colour was chosen: nothing more to do.
    QObject::connect(selector, &FrmColour::abandoned, &app, [] { QCoreApplication::exit(0); });
    selector->show();

    const int code = app.exec();
    client.reset();
    return code;
}
