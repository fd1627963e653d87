#pragma once

// Keeping every client's picture of the other players current: the own player-state snapshot
// sent on a timer, remote snapshots applied to the flight and shot tables, the scoreboard
// rebuilt from the server's lists, departures closed up, and kill reports both ways.

#include "codec/MessageBuffer.h"
#include "world/ClientModel.h"

#include <QByteArray>
#include <QString>

namespace zanthe::replication {

// The own snapshot as a complete message; empty when PlayerIndex < 0.
QByteArray BuildPlayerState(const world::ClientModel& model);
// Sends the own snapshot; false when nothing was sent (own ID not listed, or refused).
bool SendPlayerState(const world::ClientModel& model, world::Outbox& out);
// The send timer's handler.
void tmrSendPlayerData_Timer(const world::ClientModel& model, world::Outbox& out);

// Each takes a reader positioned just past the type byte.
void ApplyPlayerState(world::ClientModel& model, MessageReader& reader);
void ApplyScoreboard(world::ClientModel& model, MessageReader& reader);
void HandlePlayerLeft(world::ClientModel& model, MessageReader& reader);
// Removes the player's row and closes the gap in the tables and on screen.
void RemovePlayer(world::ClientModel& model, qint32 id);
void ApplyKill(world::ClientModel& model, MessageReader& reader);

// Sends PKT_KILL: MyID in plain form, then the shooter and shot texts unchanged.
// Holds references: the model and the outbox must outlive it.
class KillSender : public world::KillReporter {
public:
    KillSender(const world::ClientModel& model, world::Outbox& out);
    void SendKill(const QString& shooterId, const QString& shotNumber) override;

private:
    const world::ClientModel& m_model;
    world::Outbox& m_out;
};

} // namespace zanthe::replication
