#pragma once

// The chat box's text, kept apart from the widget so that the box can follow it by appending
// and dropping whole lines instead of laying the text out again.

#include "world/ClientModel.h"

#include <QString>

namespace zanthe::ui {

// The most characters the chat box holds.
inline constexpr qsizetype kChatBoxLimit = 30000;

class ChatText final : public world::ChatSink {
public:
    // Appends the line and CR LF; past kChatBoxLimit characters the oldest whole lines are
    // dropped until it fits (a single longer line is cut to fit).
    void addChatLine(const QString& line) override;
    void clear();

    const QString& text() const { return m_text; }
    // Characters ever dropped from the front to keep within the limit.
    qint64 droppedFront() const { return m_droppedFront; }
    // Moves with every change.
    quint64 revision() const { return m_revision; }

private:
    QString m_text;
    qint64 m_droppedFront = 0;
    quint64 m_revision = 0;
};

} // namespace zanthe::ui
