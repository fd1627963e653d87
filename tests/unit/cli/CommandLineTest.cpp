// Both programs' command lines as tables: what each argument list gives, or what the program
// prints and returns instead of running.

#include "console/ServerCommandLine.h"
#include "dialogs/Dialogs.h"
#include "session/Session.h"
#include "ui/ClientCommandLine.h"
#include "version/Version.h"

#include <gtest/gtest.h>

namespace zanthe {
namespace {

// Puts the program name first, as main() receives it, so the parsers see a complete argument list.
// Arguments are decoded as UTF-8, which the row with the name "Älva Ω" relies on.
QStringList argv(const char* program, std::initializer_list<const char*> args) {
    QStringList list{QString::fromLatin1(program)};
    for (const char* a : args)
        list << QString::fromUtf8(a);
    return list;
}

// What a refused command line must print: its status, and a text on the right stream.
struct ExitCase {
    // An initializer_list refers to an array it does not own. The rows work because that array
    // lives as long as the local table whose braces created it, so don't return a case or keep one
    // beyond its table.
    std::initializer_list<const char*> args;
    int code;
    const char* outHas; // nullptr: nothing on standard output
    const char* errHas; // nullptr: nothing on standard error
};

// Options is deduced from the variant, so the same checks serve the server's and the client's
// parser.
template <typename Options>
void expectExit(const std::variant<Options, cli::Exit>& parsed, const ExitCase& c) {
    // The assertion returns from this helper only, so the caller's loop still goes on to its next
    // row. It also keeps std::get below from throwing on a variant that holds options.
    ASSERT_TRUE(std::holds_alternative<cli::Exit>(parsed));
    const auto& exit = std::get<cli::Exit>(parsed);
    EXPECT_EQ(exit.code, c.code);
    // Compares emptiness in both directions: a null expectation demands an empty stream, and a
    // non-null one demands some text. For "--help" this means usage on standard output and nothing
    // at all on standard error.
    EXPECT_EQ(exit.out.isEmpty(), c.outHas == nullptr) << exit.out.toStdString();
    EXPECT_EQ(exit.err.isEmpty(), c.errHas == nullptr) << exit.err.toStdString();
    if (c.outHas) {
        EXPECT_TRUE(exit.out.contains(QString::fromUtf8(c.outHas))) << exit.out.toStdString();
    }
    if (c.errHas) {
        EXPECT_TRUE(exit.err.contains(QString::fromUtf8(c.errHas))) << exit.err.toStdString();
    }
}

// The leading space and the trailing newline make the match cover the end of a line, so a longer
// version that merely begins with this one fails. The tables keep its c_str(), so the string must
// outlive them and stay unmodified.
const std::string kVersionLine = std::string(" ") + version::kVersion + "\n";

TEST(ServerCommandLine, OptionsGiveTheirValues) {
    struct Case {
        std::initializer_list<const char*> args;
        bool headless;
        quint16 port;
        std::optional<qint32> players;
        // The default lets rows that say nothing about I/O threads leave the field out; nullopt
        // then expects the option to be reported as not given.
        std::optional<int> ioThreads = std::nullopt;
    };
    // The empty row pins the defaults: a window, port 4000 and no player count. Padded numbers are
    // accepted, so " 8 " gives 8.
    const Case cases[] = {
        {{}, false, 4000, std::nullopt},
        {{"--headless", "--io-threads", "0"}, true, 4000, std::nullopt, 0},
        {{"--io-threads", " 8 "}, false, 4000, std::nullopt, 8},
        {{"--headless"}, true, 4000, std::nullopt},
        {{"--headless", "--players", "3", "--port", "4100"}, true, 4100, 3},
        {{"--port=0"}, false, 0, std::nullopt}, // any free port
        {{"--port", "65535"}, false, 65535, std::nullopt},
        {{"--players", " 21 "}, false, 4000, 21}, // as the prompt takes it
        {{"--players", "1"}, false, 4000, 1},
    };
    for (const Case& c : cases) {
        const auto parsed = console::parseServerCommandLine(argv("zanthe-server", c.args));
        // The streamed std::get runs only when the assertion fails, which is when the variant
        // holds an Exit. A failure ends the whole test, so later rows are not tried.
        ASSERT_TRUE(std::holds_alternative<console::ServerOptions>(parsed))
            << std::get<cli::Exit>(parsed).err.toStdString();
        const auto& o = std::get<console::ServerOptions>(parsed);
        EXPECT_EQ(o.headless, c.headless);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.players, c.players);
        // Comparing optionals keeps "--io-threads 0" apart from an absent option: 0 is a set value
        // and does not equal nullopt.
        EXPECT_EQ(o.ioThreads, c.ioThreads);
    }
    // The default may differ between machines, so only its range of 0 to 4 is checked.
    EXPECT_GE(console::defaultIoThreads(), 0);
    EXPECT_LE(console::defaultIoThreads(), 4);
}

TEST(ServerCommandLine, HelpVersionAndBadArgumentsExitInstead) {
    // Help and version exit with 0 and write to standard output; bad input exits with 2 and writes
    // to standard error. The numeric rows sit past the edges: 65536 is one more than a quint16
    // holds, and 99999999999 does not fit in 32 bits.
    const ExitCase cases[] = {
        {{"--help"}, 0, "--headless", nullptr},
        {{"-h"}, 0, "Usage: zanthe-server", nullptr},
        {{"--version"}, 0, kVersionLine.c_str(), nullptr},
        {{"--port", "65536"}, 2, nullptr, "bad port '65536'"},
        {{"--port", "-1"}, 2, nullptr, "bad port"},
        {{"--port", "+80"}, 2, nullptr, "bad port"},
        {{"--port", "40 00"}, 2, nullptr, "bad port"},
        {{"--port"}, 2, nullptr, "Missing value"},
        {{"--players", "0"}, 2, nullptr, "bad number of players '0'"},
        {{"--players", "2.5"}, 2, nullptr, "bad number of players"},
        {{"--players", "ten"}, 2, nullptr, "bad number of players"},
        {{"--players", "99999999999"}, 2, nullptr, "bad number of players"},
        {{"--io-threads", "-1"}, 2, nullptr, "bad number of I/O threads '-1'"},
        {{"--io-threads", "65"}, 2, nullptr, "bad number of I/O threads"},
        {{"--io-threads", "two"}, 2, nullptr, "bad number of I/O threads"},
        {{"--host", "x"}, 2, nullptr, "Unknown option 'host'"},
        {{"stray"}, 2, nullptr, "unexpected argument 'stray'"},
    };
    for (const ExitCase& c : cases) {
        // mid(1) drops the empty program name, so a failure is labelled with the arguments alone,
        // such as "--port 65536".
        SCOPED_TRACE(QStringList(argv("", c.args).mid(1)).join(u' ').toStdString());
        expectExit(console::parseServerCommandLine(argv("zanthe-server", c.args)), c);
    }
}

TEST(ClientCommandLine, OptionsGiveTheirValues) {
    using Colour = std::array<int, 3>;
    struct Case {
        std::initializer_list<const char*> args;
        quint16 port;
        std::optional<QString> host, name;
        std::optional<Colour> colour;
    };
    // An empty "--name" must give a set optional holding an empty string, not nullopt. QString's
    // comparison treats null and empty as equal, so QString() serves as the expected value.
    const Case cases[] = {
        {{}, 4000, std::nullopt, std::nullopt, std::nullopt},
        {{"--host", "::1", "--port", "4100"},
         4100,
         QStringLiteral("::1"),
         std::nullopt,
         std::nullopt},
        {{"--name", ""}, 4000, std::nullopt, QString(), std::nullopt}, // as a cancelled prompt
        {{"--name", "Älva Ω"}, 4000, std::nullopt, QStringLiteral("Älva Ω"), std::nullopt},
        {{"--colour", "255,0,0"}, 4000, std::nullopt, std::nullopt, Colour{255, 0, 0}},
        // Syntax only here: a colour too dark is refused by the selector's rule later.
        {{"--colour", " 0, 10 ,74"}, 4000, std::nullopt, std::nullopt, Colour{0, 10, 74}},
    };
    for (const Case& c : cases) {
        const auto parsed = ui::parseClientCommandLine(argv("zanthe-client", c.args));
        ASSERT_TRUE(std::holds_alternative<ui::ClientOptions>(parsed))
            << std::get<cli::Exit>(parsed).err.toStdString();
        const auto& o = std::get<ui::ClientOptions>(parsed);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.name, c.name);
        EXPECT_EQ(o.colour, c.colour);
    }
}

TEST(ClientCommandLine, QtNeverSeesThePlayersName) {
    // Qt's X11 platform would take it for the resource name, and so the window class.
    struct Case {
        std::vector<std::string> args, forQt;
    };
    // The rows cover one dash and two, and the value as a separate argument or after "=". The last
    // shows that removal goes by the argument's text: "--name" is dropped even where it follows
    // "--host".
    const Case cases[] = {
        {{"zanthe-client", "--name", "Alpha", "--host", "h"}, {"zanthe-client", "--host", "h"}},
        {{"zanthe-client", "-name", "Alpha", "-platform", "xcb"},
         {"zanthe-client", "-platform", "xcb"}},
        {{"zanthe-client", "--name=Alpha", "--colour", "1,2,3"},
         {"zanthe-client", "--colour", "1,2,3"}},
        {{"zanthe-client", "--host", "--name"}, {"zanthe-client", "--host"}}, // no value left
    };
    for (const Case& c : cases) {
        // Qt takes mutable char pointers, hence a copy of the const row. raw points into these
        // strings, so storage must not change size or go away before the comparisons below are
        // done.
        std::vector<std::string> storage = c.args;
        std::vector<char*> raw;
        for (std::string& a : storage)
            raw.push_back(a.data());
        // Ends the array with a null pointer as main()'s argv does; the count passed below leaves
        // it out.
        raw.push_back(nullptr);
        const std::vector<char*> kept =
            ui::argumentsForQt(static_cast<int>(storage.size()), raw.data());
        // The extra one is the closing null: the first row passes five arguments, loses two and
        // must come back as three plus the null. The assertion also keeps the loop from indexing
        // past the end of kept.
        ASSERT_EQ(kept.size(), c.forQt.size() + 1);
        EXPECT_EQ(kept.back(), nullptr);
        for (size_t i = 0; i < c.forQt.size(); ++i)
            EXPECT_EQ(std::string(kept[i]), c.forQt[i]);
    }
}

TEST(ClientCommandLine, HelpVersionAndBadArgumentsExitInstead) {
    // The colour rows fail for different reasons: too few or too many parts, a part outside 0 to
    // 255, hexadecimal, and an empty part among three. "-1,200,0" must be taken as the value of
    // "--colour" despite its dash, since the expected message is about the colour.
    const ExitCase cases[] = {
        {{"--help"}, 0, "--colour <R,G,B>", nullptr},
        {{"--version"}, 0, kVersionLine.c_str(), nullptr},
        {{"--port", "0"}, 2, nullptr, "bad port '0'"}, // a client needs a real port
        {{"--port", "http"}, 2, nullptr, "bad port"},
        {{"--host", ""}, 2, nullptr, "--host needs"},
        {{"--colour", "255,0"}, 2, nullptr, "bad colour '255,0'"},
        {{"--colour", "256,0,0"}, 2, nullptr, "bad colour"},
        {{"--colour", "-1,200,0"}, 2, nullptr, "bad colour"},
        {{"--colour", "1,2,3,4"}, 2, nullptr, "bad colour"},
        {{"--colour", "0x10,200,0"}, 2, nullptr, "bad colour"},
        {{"--colour", "255,,0"}, 2, nullptr, "bad colour"},
        {{"--headless"}, 2, nullptr, "Unknown option 'headless'"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(QStringList(argv("", c.args).mid(1)).join(u' ').toStdString());
        expectExit(ui::parseClientCommandLine(argv("zanthe-client", c.args)), c);
    }
}

// The answers given on the command line stand in for their prompts; every other prompt and
// every box still reaches the user.
TEST(PresetAnswers, AnswerOnlyTheirPrompts) {
    // Records what reaches the user and holds one typed answer for the prompt that has no preset.
    dialogs::ScriptedDialogs shown;
    shown.answer(QStringLiteral("typed"));
    // The empty name is a preset too, so it must be returned without asking.
    ui::PresetAnswers answers(shown, QStringLiteral("server.example"), QString());

    EXPECT_EQ(answers.inputBox(session::kHostPrompt, session::kHostTitle, session::kHostDefault),
              QStringLiteral("server.example"));
    EXPECT_EQ(answers.inputBox(session::kNamePrompt, session::kNameTitle, session::kNameDefault),
              QString());
    EXPECT_TRUE(shown.prompts.empty());

    EXPECT_EQ(answers.inputBox(QStringLiteral("Other?"), QStringLiteral("t"), QString()),
              QStringLiteral("typed"));
    answers.messageBox(QStringLiteral("text"), QStringLiteral("title"), true);
    ASSERT_EQ(shown.prompts.size(), 1u);
    ASSERT_EQ(shown.boxes.size(), 1u);

    // With nullopt for both presets even the name prompt is passed on. The recorder is shared with
    // the checks above, so its count goes from 1 to 2.
    ui::PresetAnswers none(shown, std::nullopt, std::nullopt);
    none.inputBox(session::kNamePrompt, session::kNameTitle, session::kNameDefault);
    EXPECT_EQ(shown.prompts.size(), 2u);
}

} // namespace
} // namespace zanthe
