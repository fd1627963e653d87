/*
 * Turns the command line into start-up options and lets those options stand in for prompts.
 * Parsing gives either a filled ClientOptions or the Exit to finish with, so options that come
 * back have passed the checks made here. PresetAnswers wraps the real dialogs: it compares a
 * prompt's text with the session's own prompt constants and returns the stored answer on a match,
 * else passes the call on. The raw argument list is filtered separately for Qt.
 */
#include "ui/ClientCommandLine.h"

#include "session/Session.h"

#include <string_view>

namespace zanthe::ui {

// Copies only the pointers that stay, so argv's strings must outlive the result. For example
// {client, --name, Ann, --host, h} gives {client, --host, h} plus the closing null; the argument
// count is the vector's size less one, here 3.
std::vector<char*> argumentsForQt(int argc, char** argv) {
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Entry 0 is the program itself and is kept whatever it says. With --name as the last
        // argument, the extra step takes i past the end and the loop just finishes.
        if (i > 0 && (arg == "--name" || arg == "-name")) {
            ++i; // and its value
            continue;
        }
        if (i > 0 && (arg.starts_with("--name=") || arg.starts_with("-name=")))
            continue;
        kept.push_back(argv[i]);
    }
    kept.push_back(nullptr); // argv[argc] is a null pointer
    return kept;
}

std::optional<std::array<int, 3>> parseColour(QStringView text) {
    // The split keeps empty parts, so "1,,3" has three and fails below on the empty one, while
    // "1,2,3,4" fails on the count.
    const QList<QStringView> parts = text.split(u',');
    if (parts.size() != 3)
        return std::nullopt;
    std::array<int, 3> colour{};
    for (int i = 0; i < 3; ++i) {
        const QStringView part = parts[i].trimmed();
        // At most three digits keeps toInt far from overflow, and the digit test refuses signs, so
        // "-1" and "+5" fail; "255, 0, 7" passes because of the trim.
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        for (QChar c : part)
            if (c < u'0' || c > u'9')
                return std::nullopt;
        colour[i] = part.toInt();
        if (colour[i] > 255)
            return std::nullopt;
    }
    return colour;
}

std::variant<ClientOptions, cli::Exit> parseClientCommandLine(const QStringList& arguments) {
    cli::ProgramCommandLine commandLine(
        QStringLiteral("zanthe-client"),
        QStringLiteral("The Zanthe game: pick a ship colour, join a session, fly and fire.\n"
                       "Each option answers its prompt in advance; without options every "
                       "prompt is shown."));
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Host name or address (IPv4 or IPv6) of the "
                                                 "server; skips the host prompt."),
                                  QStringLiteral("host"));
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("Player name; skips the name prompt."),
                                  QStringLiteral("name"));
    const QCommandLineOption colour(
        QStringLiteral("colour"),
        QStringLiteral("Ship colour, three components of 0 to 255; skips the colour selector "
                       "unless the colour is too dark (one component must be at least 75)."),
        QStringLiteral("R,G,B"));
    const QCommandLineOption password(
        QStringLiteral("password"),
        QStringLiteral("Password of a private session; answers its prompt, which only a server "
                       "that asks for one brings up. Other users of the machine can see it in "
                       "the process list."),
        QStringLiteral("password"));
    commandLine.addOption(host);
    commandLine.addOption(name);
    const QCommandLineOption noDiscovery(
        QStringLiteral("no-discovery"),
        QStringLiteral("The host prompt does not look for sessions on the local network."));
    commandLine.addOption(password);
    commandLine.addOption(colour);
    commandLine.addOption(noDiscovery);
    commandLine.addPortOption(false);

    if (std::optional<cli::Exit> exit = commandLine.parse(arguments))
        return *exit;

    const QCommandLineParser& parser = commandLine.parser();
    ClientOptions options;
    // The port and the values below can be read only once parse() has accepted the arguments.
    options.port = commandLine.port();
    options.discovery = !parser.isSet(noDiscovery);
    if (parser.isSet(host)) {
        options.host = parser.value(host);
        // The host prompt takes no empty answer either.
        if (options.host->isEmpty())
            return commandLine.usageError(QStringLiteral("--host needs a host name or address"));
    }
    // An empty name is let through, and as a set optional it still counts as an answer in
    // PresetAnswers.
    if (parser.isSet(name))
        options.name = parser.value(name);
    if (parser.isSet(password)) {
        options.password = parser.value(password);
        if (options.password->isEmpty())
            return commandLine.usageError(QStringLiteral("--password needs a password"));
    }
    if (parser.isSet(colour)) {
        options.colour = parseColour(parser.value(colour));
        if (!options.colour)
            return commandLine.usageError(
                QStringLiteral("bad colour '%1': give R,G,B, each from 0 to 255 (say 255,0,0)")
                    .arg(parser.value(colour)));
    }
    return options;
}

QString PresetAnswers::inputBox(const QString& prompt, const QString& title,
                                const QString& defaultAnswer) {
    // A stored answer is not used up: the same prompt asked again gets it again.
    if (prompt == session::kHostPrompt && m_host)
        return *m_host;
    if (prompt == session::kNamePrompt && m_name)
        return *m_name;
    return m_dialogs.inputBox(prompt, title, defaultAnswer);
}

// A preset answer comes back as a filled optional; nullopt can come only from the wrapped dialogs.
std::optional<QString> PresetAnswers::askInput(const QString& prompt, const QString& title,
                                               const QString& defaultAnswer) {
    if (prompt == session::kHostPrompt && m_host)
        return *m_host;
    if (prompt == session::kNamePrompt && m_name)
        return *m_name;
    return m_dialogs.askInput(prompt, title, defaultAnswer);
}

std::optional<QString> PresetAnswers::askSecret(const QString& prompt, const QString& title) {
    if (prompt == session::kPasswordPrompt && m_password)
        return *m_password;
    return m_dialogs.askSecret(prompt, title);
}

} // namespace zanthe::ui
