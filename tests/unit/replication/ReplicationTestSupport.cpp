/*
 * Helpers that turn messages and models into plain values for the replication tests. splitStrings
 * decodes the wire form by itself, without the codec's reader, so a sender is checked
 * independently; scoreboardMessage goes the other way through the codec's builder. pictureOf
 * copies the visible state of a model.
 */
#include "ReplicationTestSupport.h"
#include "ui/ChatText.h"

#include <QtEndian>

namespace zanthe::test {

// Fits only messages made of strings behind the type byte. For a kill of "42" the count is read at
// 1 and the text at 5, and the next count is at 9. Damage clears the clean flag but keeps the
// fields found so far.
SplitMessage splitStrings(const QByteArray& message) {
    SplitMessage out;
    if (message.isEmpty()) {
        out.clean = false;
        return out;
    }
    out.type = static_cast<quint8>(message.at(0));
    qsizetype at = 1;
    while (at < message.size()) {
        if (message.size() - at < 4) {
            out.clean = false;
            break;
        }
        const quint32 units = qFromLittleEndian<quint32>(message.constData() + at);
        at += 4;
        // Compares in units, so the count is never doubled before it is known to fit.
        if ((message.size() - at) / 2 < static_cast<qsizetype>(units)) {
            out.clean = false;
            break;
        }
        QString text;
        for (quint32 i = 0; i < units; ++i)
            text.append(QChar(qFromLittleEndian<quint16>(message.constData() + at + 2 * i)));
        at += 2 * static_cast<qsizetype>(units);
        out.fields.append(text);
    }
    return out;
}

QByteArray scoreboardMessage(const std::vector<BoardRow>& rows) {
    codec::ScoreboardMessage board;
    // Every row adds to all four columns, which keeps them equally long.
    for (const BoardRow& row : rows) {
        board.ids.append(row.id);
        board.colours.append(row.colour);
        board.kills.append(row.kills);
        board.deaths.append(row.deaths);
    }
    return codec::buildScoreboard(board);
}

WorldPicture pictureOf(const world::ClientModel& model) {
    WorldPicture p;
    p.ships = model.flights;
    p.shots = model.shots;
    model.ships.forEach([&](int i, const world::Shape& s) {
        p.shipShapes.emplace_back(i, s.left, s.top, s.visible, s.borderColour);
    });
    model.lasers.forEach([&](int i, const world::Shape& s) {
        p.lasers.emplace_back(i, s.left, s.top, s.visible, s.fillColour);
    });
    model.barrels.forEach([&](int i, const world::Line& l) {
        p.barrels.emplace_back(i, l.x1, l.y1, l.x2, l.y2, l.visible, l.borderColour);
    });
    model.nameTags.forEach([&](int i, const world::Label& l) {
        p.nameTags.emplace_back(i, l.caption, l.left, l.top, l.visible);
    });
    for (const world::ListBox* list :
         {&model.scoreboard.ids, &model.scoreboard.names, &model.scoreboard.colours,
          &model.scoreboard.kills, &model.scoreboard.deaths})
        p.columns.push_back(list->items);
    p.roster = model.roster;
    // The cast gives null when the model has no chat or one of another kind, and the picture's
    // chat then stays as constructed.
    if (const auto* chat = dynamic_cast<const ui::ChatText*>(model.chat))
        p.chat = chat->text();
    return p;
}

} // namespace zanthe::test
