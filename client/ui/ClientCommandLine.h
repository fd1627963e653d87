#pragma once

// zanthe-client's command line: --host, --name and --colour answer the start-up prompts and
// the colour selector in advance, --password the prompt of a private session, --port picks
// the session's port.

#include "cli/CommandLine.h"
#include "dialogs/Dialogs.h"
#include "transport/TransportTypes.h"

#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace zanthe::ui {

struct ClientOptions {
    quint16 port = transport::kSessionPort;
    std::optional<QString> host;     // never empty
    std::optional<QString> name;     // may be empty, as a cancelled name prompt gives
    std::optional<QString> password; // answers the password prompt of a private session
    // Red, green, blue, each 0 to 255; whether the selector accepts it is checked later.
    std::optional<std::array<int, 3>> colour;
    // The host prompt lists the sessions that answer LAN discovery; --no-discovery: it asks
    // nothing of the network and shows no list.
    bool discovery = true;
};

std::variant<ClientOptions, cli::Exit> parseClientCommandLine(const QStringList& arguments);

// The arguments to hand to QApplication: all but the player's name (--name NAME, --name=NAME),
// which Qt's X11 platform would take for the resource name and so for the window class that
// docks match windows with. The pointers are argv's own.
std::vector<char*> argumentsForQt(int argc, char** argv);

// "R,G,B" with each component a whole number from 0 to 255; nullopt for anything else.
std::optional<std::array<int, 3>> parseColour(QStringView text);

// The prompts with an answer from the command line are not shown: the answer is returned as
// if typed. Every other prompt and box goes to the wrapped dialogs.
class PresetAnswers : public dialogs::Dialogs {
public:
    PresetAnswers(dialogs::Dialogs& dialogs, std::optional<QString> host,
                  std::optional<QString> name, std::optional<QString> password = std::nullopt)
        : m_dialogs(dialogs), m_host(std::move(host)), m_name(std::move(name)),
          m_password(std::move(password)) {}

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultAnswer) override;
    void messageBox(const QString& text, const QString& title, bool critical) override {
        m_dialogs.messageBox(text, title, critical);
    }
    std::optional<QString> askInput(const QString& prompt, const QString& title,
                                    const QString& defaultAnswer) override;
    std::optional<QString> askSecret(const QString& prompt, const QString& title) override;
    void cancelPrompt() override { m_dialogs.cancelPrompt(); }

private:
    dialogs::Dialogs& m_dialogs;
    std::optional<QString> m_host;
    std::optional<QString> m_name;
    std::optional<QString> m_password;
};

} // namespace zanthe::ui
