#include "ui/ChatText.h"

#include <algorithm>

namespace zanthe::ui {

void ChatText::addChatLine(const QString& line) {
    const QString lineBreak = QStringLiteral("\r\n");
    ++m_revision;
    if (line.size() + lineBreak.size() > kChatBoxLimit) {
        // A line longer than the box is all the box shows, cut to fit and never inside a
        // surrogate pair.
        qsizetype keep = kChatBoxLimit - lineBreak.size();
        if (keep > 0 && line.at(keep - 1).isHighSurrogate())
            --keep;
        m_droppedFront += m_text.size();
        m_text = line.left(keep) + lineBreak;
        return;
    }
    const qsizetype oldSize = m_text.size();
    m_text += line + lineBreak;
    const qsizetype excess = m_text.size() - kChatBoxLimit;
    if (excess <= 0)
        return;
    // The oldest whole lines go, as few as make the box fit; the new line always stays.
    qsizetype cut = m_text.indexOf(lineBreak, std::max<qsizetype>(0, excess - 2));
    cut = cut < 0 ? oldSize : std::min(cut + 2, oldSize);
    m_text.remove(0, cut);
    m_droppedFront += cut;
}

void ChatText::clear() {
    m_text.clear();
    ++m_revision;
}

} // namespace zanthe::ui
