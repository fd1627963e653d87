#include "console/frmMain.h"
#include "widgets/QtDialogs.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zanthe-server"));

    zanthe::QtDialogs dialogs;
    zanthe::server::frmMain console(dialogs);
    dialogs.setParent(&console);
    // Closing the window ends the program at once, whatever else is open.
    QObject::connect(&console, &zanthe::server::frmMain::programEnded, &app,
                     [] { QCoreApplication::exit(0); });
    // Start-up runs inside the event loop, so the prompt and the error box behave as modal
    // dialogs of a running program.
    QTimer::singleShot(0, &console, &zanthe::server::frmMain::Form_Load);
    return app.exec();
}
