#pragma once

// The client's whole state as one plain object: identity, roster, the five scoreboard
// columns, the flight and shot tables and the visual objects. The main window owns one;
// handlers are free functions acting on it, so tests build it directly. Chat lines leave it
// through a ChatSink: the chat box and the chat input are the window's.

#include "world/Controls.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <vector>

namespace zanthe::world {

struct ShipRecord {
    qint16 destX = 0;
    qint16 destY = 0;
    qint16 stepX = 0;
    qint16 stepY = 0;
    double aimSlope = 0;
    qint16 aimSide = 0; // 1 right, 2 left or vertical, 0 never aimed
    bool operator==(const ShipRecord&) const = default;
};

struct ShotRecord {
    std::array<qint16, 10> vx{};
    std::array<qint16, 10> vy{};
    std::array<qint16, 10> life{};
    bool operator==(const ShotRecord&) const = default;
};

struct RosterEntry {
    QString name;
    qint32 id = 0;
    bool operator==(const RosterEntry&) const = default;
};

inline constexpr int kShotsPerPlayer = 10;

// A shot known to have hit (reported here, or learnt from a kill report), remembered so that
// a snapshot its shooter sent before learning of the kill cannot make the same firing score
// again, however late it comes. A firing is known by its step and its fire point (where it was
// fired: its position less its age in steps); neither can change while it flies.
struct ReportedShot {
    QString shooter; // the shooter's scoreboard id text, as the report carried it
    int shot = 0;
    qint16 vx = 0, vy = 0;
    double fireX = 0, fireY = 0;
};

// Where the client's messages to the server go. False when the transport refuses the send.
class Outbox {
public:
    virtual ~Outbox() = default;
    virtual bool send(const QByteArray& message) = 0;
};

// Told by the shot tick when another player's shot hits the own ship.
class KillReporter {
public:
    virtual ~KillReporter() = default;
    virtual void sendKill(const QString& shooterId, const QString& shotNumber) = 0;
};

// The scoreboard: five parallel columns, row r = slot r.
struct Scoreboard {
    ListBox ids, names, colours, kills, deaths;
};

// Where chat lines go: the main window's chat box, or a test's.
class ChatSink {
public:
    virtual ~ChatSink() = default;
    // One line, without its line break.
    virtual void addChatLine(const QString& line) = 0;
};

struct ClientModel {
    ClientModel(); // lays out the designed objects of the main window

    // Identity.
    QString ownName;
    qint32 ownId = 0;
    qint32 ownColour = 0;
    std::vector<RosterEntry> roster;

    Scoreboard scoreboard;

    // Per-slot flight and shot records, and the own shot cursor.
    std::vector<ShipRecord> flights;
    std::vector<ShotRecord> shots;
    qint16 nextShot = 0;

    // Visual objects: element 0 of each array is the designed template.
    ControlArray<Shape> ships;
    ControlArray<Line> barrels;
    ControlArray<Label> nameTags;
    ControlArray<Shape> lasers;

    // Fixed lines of the window: the arena's lower edge, the divider between the chat and the
    // scoreboard panel, and the rule above the scoreboard's column captions.
    Line arenaEdge, chatDivider, scoreboardEdge;

    // Where chat lines go; without a sink they are dropped.
    ChatSink* chat = nullptr;

    // Firings known to have hit that may still be shown again; one entry per shooter and shot.
    std::vector<ReportedShot> reportedShots;

    // Bumped by any handler that changed what the arena shows, so the view repaints only then.
    quint64 sceneRevision = 0;
};

// The slot's entry of flights or shots, or nullptr for a slot the table does not have.
template <class V> V* tableEntry(std::vector<V>& table, int slot) {
    return slot >= 0 && slot < static_cast<int>(table.size()) ? &table[slot] : nullptr;
}
template <class V> const V* tableEntry(const std::vector<V>& table, int slot) {
    return slot >= 0 && slot < static_cast<int>(table.size()) ? &table[slot] : nullptr;
}

// Arena limits, read from arenaEdge's right end at every use.
float arenaRight(const ClientModel& model);
float arenaBottom(const ClientModel& model);

// The own slot: the scoreboard row whose id equals ownId, or -1.
int ownSlot(const ClientModel& model);

// The most UTF-16 units a chat line carries after its "name:>" prefix; the server drops longer
// lines, so the input refuses to go beyond it.
inline constexpr int kChatInputLimit = 1000;

// Hands a line to the model's chat sink, if it has one.
void addChatLine(ClientModel& model, const QString& line);

} // namespace zanthe::world
