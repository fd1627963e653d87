// zanthe-server: the session without a window (--headless), linking Qt Core and Network only,
// so that a machine without a desktop installs no widget or display library for it. Asked for
// the window, it hands over to zanthe-server-window when that is installed beside it.

#include "cli/CommandLine.h"
#include "console/HeadlessConsole.h"
#include "console/ServerCommandLine.h"
#include "console/SessionStatus.h"
#include "transport/HostProcess.h"

#include <QCoreApplication>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <variant>

namespace {

const char kNoDisplayLine[] =
    "zanthe-server: no display to open the window on; to host without one, run "
    "\"zanthe-server --headless\" (see zanthe-server --help)\n";
const char kNoWindowLine[] =
    "zanthe-server: the window is not installed (zanthe-server-window, in the package "
    "\"zanthe\"); to host without one, run \"zanthe-server --headless\"\n";

// The window's binary in the folder this one was started from.
std::string windowBinary() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string path(self, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string()
                                      : path.substr(0, slash + 1) + "zanthe-server-window";
}

// Replaces this process with the window, same arguments, same process ID.
int openWindow(char** argv) {
    std::string window = windowBinary();
    if (window.empty() || ::access(window.c_str(), X_OK) != 0) {
        std::fputs(kNoWindowLine, stderr);
        return 1;
    }
    argv[0] = window.data();
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "zanthe-server: cannot start %s: %s\n", window.c_str(),
                 std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    auto parsed = zanthe::console::parseServerCommandLine(zanthe::cli::argumentsOf(argc, argv));
    if (const auto* exit = std::get_if<zanthe::cli::Exit>(&parsed))
        return zanthe::cli::finish(*exit);
    const auto& options = std::get<zanthe::console::ServerOptions>(parsed);
    if (options.status)
        return zanthe::console::printStatus(options);

    if (!options.headless) {
        if (!zanthe::cli::displayExpected()) {
            std::fputs(kNoDisplayLine, stderr);
            return 1;
        }
        return openWindow(argv);
    }
    zanthe::transport::prepareHostProcess();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zanthe-server"));
    return zanthe::console::runHeadless(options);
}
