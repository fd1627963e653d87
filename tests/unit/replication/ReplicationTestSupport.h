#pragma once

// Small helpers shared by the replication tests: a recording outbox, a field splitter that
// reads messages without the codec, scoreboard builders and a comparable picture of the world.

#include "codec/MessageBuffer.h"
#include "codec/Messages.h"
#include "world/ClientModel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <tuple>
#include <vector>

namespace zanthe::test {

struct RecordingOutbox : world::Outbox {
    std::vector<QByteArray> sent;
    bool accept = true;
    bool send(const QByteArray& message) override {
        sent.push_back(message);
        return accept;
    }
};

// A message's type byte and string fields, decoded by hand from the documented wire form
// (uint32 count of UTF-16 units, then the units little-endian). `clean` is false when bytes
// are left over that do not form a whole string.
struct SplitMessage {
    int type = -1;
    QStringList fields;
    bool clean = true;
};
SplitMessage splitStrings(const QByteArray& message);

struct BoardRow {
    QString id, colour, kills, deaths;
};
QByteArray scoreboardMessage(const std::vector<BoardRow>& rows);

// Calls `handler` on `message` with the reader just past the type byte.
template <class Handler>
void deliver(world::ClientModel& model, const QByteArray& message, Handler handler) {
    codec::MessageReader reader(message, 1);
    handler(model, reader);
}

// Everything the replication handlers may write, in a form that compares with ==.
struct WorldPicture {
    std::vector<world::ShipRecord> ships;
    std::vector<world::ShotRecord> shots;
    std::vector<std::tuple<int, float, float, bool, qint32>> shipShapes, lasers;
    std::vector<std::tuple<int, float, float, float, float, bool, qint32>> barrels;
    std::vector<std::tuple<int, QString, float, float, bool>> nameTags;
    std::vector<QStringList> columns;
    std::vector<world::RosterEntry> roster;
    QString chat;
    bool operator==(const WorldPicture&) const = default;
};
WorldPicture pictureOf(const world::ClientModel& model);

} // namespace zanthe::test
