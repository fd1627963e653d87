#pragma once

// Keeping every client's picture of the other players current: the own player-state snapshot
// sent on a timer, remote snapshots applied to the flight and shot tables, the scoreboard
// rebuilt from the server's lists, departures closed up, and kill reports both ways.

#include "codec/MessageBuffer.h"
#include "world/ClientModel.h"

#include <QByteArray>
#include <QString>

namespace zanthe::replication {

// The most scoreboard rows a client keeps, each a slot with a ship, a name tag and ten shots;
// far above any session that can be played (every snapshot goes to every player), and small
// enough that the ticks and every frame stay well inside their intervals whatever a server
// lists. The rest of a longer board is left out (the own row is always kept).
inline constexpr int kMaxListedPlayers = 1024;

// What a receiver accepts of the shots in a snapshot: only what an honest sender can show. A
// shot in flight that breaks a bound is put out on arrival (hidden, life -1), like a shot that
// has killed.
//
// Every fired shot flies at a third of the barrel's 500 twips a shot tick; rounding each axis
// to a whole twip moves the speed by less than 0.71.
inline constexpr double kShotSpeed = 500.0 / 3;
inline constexpr double kShotSpeedTolerance = 1.0;
// The farthest a ship gets in one ship tick: a 150-twip step on one axis and a put-back into
// the arena (at most 151) on the other.
inline constexpr double kShipTravelPerTick = 214;
// A ship tick never runs twice without a shot tick between, so a shot of age a (shot ticks) has
// seen at most a + 1 ship ticks of its owner; a snapshot interval (4 ship ticks) on top covers
// a ship position the snapshot could not carry and timers that slip.
inline constexpr int kSnapshotIntervalShipTicks = 4;
// Float texts carry 7 significant digits.
inline constexpr double kPositionTolerance = 2.0;

enum class ShotVerdict { Plausible, LifeOutOfRange, WrongSpeed, TooFar };

// The farthest an honest shot's fire point lies from its owner's ship centre at a given life.
double shotReach(qint16 life);
// Judges a shot in flight against the bounds above; the centre is that of the owner's ship in
// the same snapshot.
ShotVerdict judgeShot(qint16 life, qint16 vx, qint16 vy, double fireX, double fireY, double centreX,
                      double centreY);

// A re-show of a firing known to have hit has its step and its fire point within this many
// twips on each axis, and comes before any snapshot of its shooter showed that shot number out
// of flight. Its life is no guide: a late snapshot shows a life far above the receiver's count.
inline constexpr double kFirePointTolerance = 1.0;

// The own snapshot as a complete message; empty when ownSlot < 0.
QByteArray buildOwnSnapshot(const world::ClientModel& model);
// Sends the own snapshot; false when nothing was sent (own ID not listed, or refused).
bool sendOwnSnapshot(const world::ClientModel& model, world::Outbox& out);
// The send timer's handler.
void sendSnapshot(const world::ClientModel& model, world::Outbox& out);

// Each takes a reader positioned just past the type byte.
void applyPlayerState(world::ClientModel& model, codec::MessageReader& reader);
void applyScoreboard(world::ClientModel& model, codec::MessageReader& reader);
void applyPlayerLeft(world::ClientModel& model, codec::MessageReader& reader);
// Removes the player's row and closes the gap in the tables and on screen.
void removePlayer(world::ClientModel& model, qint32 id);
void applyKill(world::ClientModel& model, codec::MessageReader& reader);

// Sends PKT_KILL: ownId in plain form, then the shooter and shot texts unchanged.
// Holds references: the model and the outbox must outlive it.
class KillSender : public world::KillReporter {
public:
    KillSender(const world::ClientModel& model, world::Outbox& out);
    void sendKill(const QString& shooterId, const QString& shotNumber) override;

private:
    const world::ClientModel& m_model;
    world::Outbox& m_out;
};

} // namespace zanthe::replication
