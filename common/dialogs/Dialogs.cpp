#include "dialogs/Dialogs.h"

namespace zanthe {

QString ScriptedDialogs::inputBox(const QString& prompt, const QString& title,
                                  const QString& defaultAnswer) {
    prompts.push_back({prompt, title, defaultAnswer});
    if (m_replies.empty())
        return defaultAnswer;
    QString answer = m_replies.front() ? *m_replies.front() : QString(); // nullopt: a cancel
    m_replies.pop_front();
    return answer;
}

void ScriptedDialogs::messageBox(const QString& text, const QString& title, bool critical) {
    boxes.push_back({text, title, critical});
}

} // namespace zanthe
