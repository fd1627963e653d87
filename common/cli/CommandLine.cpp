/*
 * Turns the program's arguments into either values to run with or an Exit holding text and a
 * status. Options must be added before parse(), which checks them and sets the port; finish() then
 * prints an Exit and hands back its status. The helpers at the end read only argv and the
 * environment, so they need no application object.
 */
#include "cli/CommandLine.h"

#include "transport/TransportTypes.h"
#include "version/Version.h"

#include <algorithm>
#include <cstdio>

namespace zanthe::cli {

ProgramCommandLine::ProgramCommandLine(QString program, const QString& description)
    : m_program(std::move(program)),
      m_help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
             QStringLiteral("Show this help and exit.")),
      m_version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                QStringLiteral("Show the version and exit.")),
      m_portOption(
          QStringLiteral("port"),
          QStringLiteral("TCP port of the session (default %1).").arg(transport::kSessionPort),
          QStringLiteral("port")) {
    m_parser.setApplicationDescription(description);
    // Makes -help mean --help instead of a run of one-letter options.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addOption(m_help);
    m_parser.addOption(m_version);
}

void ProgramCommandLine::addPortOption(bool allowZero) {
    m_hasPort = true;
    m_allowZeroPort = allowZero;
    // The option is built in the constructor but registered only here, so a program that skips
    // this call rejects --port as unknown.
    m_parser.addOption(m_portOption);
}

Exit ProgramCommandLine::usageError(const QString& message) const {
    // Both texts go in with one arg() call, so a %1 typed by the user inside the message is not
    // expanded.
    return {kUsageError, QString(),
            QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n").arg(m_program, message)};
}

std::optional<Exit> ProgramCommandLine::parse(const QStringList& arguments) {
    // A malformed command line is reported even when --help is present. After that, help wins over
    // version, and both win over stray arguments and a bad port value.
    if (!m_parser.parse(arguments))
        return usageError(m_parser.errorText());
    if (m_parser.isSet(m_help)) {
        // The parser names the binary from the application object, which does not exist yet.
        QString text = m_parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        if (text.startsWith(usage)) {
            const qsizetype end = text.indexOf(u' ', usage.size());
            // Replaces only the word after the prefix: in "Usage: x [options]" the name starts at
            // 7 and the space is at 8, so one character goes. Without a space the rest of the text
            // is replaced.
            text.replace(usage.size(), (end < 0 ? text.size() : end) - usage.size(), m_program);
        }
        return Exit{0, text, QString()};
    }
    if (m_parser.isSet(m_version))
        return Exit{0, QStringLiteral("%1 %2\n").arg(m_program, QLatin1String(version::kVersion)),
                    QString()};
    if (!m_parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(m_parser.positionalArguments().first()));

    m_port = transport::kSessionPort;
    if (m_hasPort && m_parser.isSet(m_portOption)) {
        // If --port is repeated, the parser returns the last value.
        const QString text = m_parser.value(m_portOption);
        bool ok = false;
        const uint value = text.toUInt(&ok);
        const uint lowest = m_allowZeroPort ? 0 : 1;
        // toUInt takes a sign and blanks; a port is digits only.
        const bool digits = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        });
        // Examples: "+80" fails on digits, "70000" on the upper limit, and "0" passes only if
        // addPortOption allowed it. "0080" is read as decimal 80.
        if (!ok || !digits || value < lowest || value > 65535)
            return usageError(QStringLiteral("bad port '%1': give a number from %2 to 65535")
                                  .arg(text, QString::number(lowest)));
        m_port = static_cast<quint16>(value);
    }
    return std::nullopt;
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

bool displayExpected() {
    // The variable may list several plugins, each with arguments after a colon; only the first
    // name counts, so "wayland;xcb" gives "wayland". An unset variable gives an empty name.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(';').first().split(':').first();
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (platform.isEmpty())
        return x11 || wayland;
    // A prefix test, so variants such as "wayland-egl" are matched below as well.
    if (platform.startsWith("xcb"))
        return x11;
    if (platform.startsWith("wayland"))
        return wayland;
    return true;
}

int finish(const Exit& exit) {
    if (!exit.out.isEmpty()) {
        std::fputs(exit.out.toLocal8Bit().constData(), stdout);
        // Flushed before the error text is written, so the two keep their order on a shared
        // terminal.
        std::fflush(stdout);
    }
    if (!exit.err.isEmpty()) {
        std::fputs(exit.err.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
    }
    return exit.code;
}

} // namespace zanthe::cli
