/*
 * Plays back queued replies in place of a user and records each prompt and box, so a test can
 * check what was asked.
 */
#include "dialogs/Dialogs.h"

namespace zanthe::dialogs {

QString ScriptedDialogs::inputBox(const QString& prompt, const QString& title,
                                  const QString& defaultAnswer) {
    return askInput(prompt, title, defaultAnswer).value_or(QString());
}

std::optional<QString> ScriptedDialogs::askInput(const QString& prompt, const QString& title,
                                                 const QString& defaultAnswer) {
    prompts.push_back({prompt, title, defaultAnswer});
    // Cleared before the hook runs, so only a cancelPrompt() made during this prompt counts. Its
    // queued reply is still used up below.
    m_cancelled = false;
    if (whilePrompting)
        whilePrompting(prompts.back());
    std::optional<QString> answer = defaultAnswer;
    if (!m_replies.empty()) {
        answer = std::move(m_replies.front()); // nullopt: a cancel
        m_replies.pop_front();
    }
    if (m_cancelled)
        return std::nullopt;
    return answer;
}

void ScriptedDialogs::messageBox(const QString& text, const QString& title, bool critical) {
    boxes.push_back({text, title, critical});
}

} // namespace zanthe::dialogs
