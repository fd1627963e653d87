#pragma once

// The command line both programs share: --help, --version and --port, parsed before any
// application object exists so that they answer in a terminal without a display.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <optional>

namespace zanthe::cli {

// Exit status of a command line that cannot be used.
inline constexpr int kUsageError = 2;

// What the program prints and returns instead of running.
struct Exit {
    int code = 0;
    QString out; // for standard output
    QString err; // for standard error
};

class ProgramCommandLine {
public:
    // `program` names the binary in the usage line and in error messages.
    ProgramCommandLine(QString program, const QString& description);

    QCommandLineParser& parser() { return m_parser; }
    const QCommandLineParser& parser() const { return m_parser; }
    void addOption(const QCommandLineOption& option) { m_parser.addOption(option); }
    // Adds --port; `allowZero` lets 0 stand for "any free port".
    void addPortOption(bool allowZero);

    // Parses `arguments` (the program's name first). nullopt: go on with the values; otherwise
    // the help, the version or the error to print.
    std::optional<Exit> parse(const QStringList& arguments);
    // The port given with --port, or the default; call only after parse() returned nullopt.
    quint16 port() const { return m_port; }

    Exit usageError(const QString& message) const;

private:
    QString m_program;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    QCommandLineOption m_portOption;
    bool m_hasPort = false;
    bool m_allowZeroPort = false;
    quint16 m_port = 0;
};

// The arguments of main() as text, the way QCoreApplication would decode them.
QStringList argumentsOf(int argc, char** argv);

// Whether Qt's platform plugin can expect a display. Only the window systems that need one are
// checked (X11, Wayland); offscreen and the other plugins manage without.
bool displayExpected();

// Writes the exit's texts to the standard streams and returns its status.
int finish(const Exit& exit);

} // namespace zanthe::cli
