#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace zanthe::dialogs {

// Modal prompts and message boxes. The Qt implementation (widgets/QtDialogs.h) keeps the event
// loop running underneath; tests script the answers.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The answer, or the empty text when the user cancels.
    virtual QString inputBox(const QString& prompt, const QString& title,
                             const QString& defaultAnswer) = 0;
    // An OK box; `title` empty means the program's title.
    virtual void messageBox(const QString& text, const QString& title, bool critical) = 0;
    // The answer, or nullopt when the user cancels (Cancel, Escape or the prompt's close box).
    // While it is up, the window beneath it still takes its close request.
    virtual std::optional<QString> askInput(const QString& prompt, const QString& title,
                                            const QString& defaultAnswer) {
        return inputBox(prompt, title, defaultAnswer);
    }
    // The same for a secret (a password): what is typed is not shown, and there is no default.
    virtual std::optional<QString> askSecret(const QString& prompt, const QString& title) {
        return askInput(prompt, title, QString());
    }
    // Closes the prompt that is up, if any, as if cancelled.
    virtual void cancelPrompt() {}
};

// Answers prompts from a queue (nullopt stands for a cancel) and records what was shown.
class ScriptedDialogs : public Dialogs {
public:
    struct Prompt {
        QString prompt, title, defaultAnswer;
    };
    struct Box {
        QString text, title;
        bool critical;
    };

    void answer(std::optional<QString> reply) { m_replies.push_back(std::move(reply)); }

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultAnswer) override;
    void messageBox(const QString& text, const QString& title, bool critical) override;
    std::optional<QString> askInput(const QString& prompt, const QString& title,
                                    const QString& defaultAnswer) override;
    // The prompt that is up answers as cancelled.
    void cancelPrompt() override { m_cancelled = true; }

    std::vector<Prompt> prompts;
    std::vector<Box> boxes;
    // Runs as each prompt comes up, before it is answered: a test may close a window there.
    std::function<void(const Prompt&)> whilePrompting;

private:
    bool m_cancelled = false;
    // When the queue is empty a prompt is answered with its default.
    std::deque<std::optional<QString>> m_replies;
};

} // namespace zanthe::dialogs
