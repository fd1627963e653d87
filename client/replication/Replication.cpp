#include "replication/Replication.h"

#include "codec/Messages.h"
#include "codec/NumberText.h"
#include "world/Aim.h"
#include "world/Shots.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

namespace zanthe::replication {

using world::ClientModel;

namespace {

// A snapshot carries one record per shot the tables keep.
static_assert(codec::PlayerStateMessage::kShots == world::kShotsPerPlayer);

using world::laserIndex;
using world::tableEntry;

// Assigns and reports whether the value changed, so handlers bump the scene revision only then.
template <class T> bool assign(T& target, const T& value) {
    if (target == value)
        return false;
    target = value;
    return true;
}

// A position edge is a float; a value beyond float range has no edge to land on.
std::optional<float> toEdge(double value) {
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX))
        return std::nullopt;
    return static_cast<float>(value);
}

// First row of the id column whose numeric value equals `value`, or -1.
int rowByNumber(const world::ListBox& list, double value) {
    for (int row = 0; row < list.count(); ++row)
        if (codec::numericValue(list.items.at(row)) == value)
            return row;
    return -1;
}

// First row of the id column whose text equals `text` exactly, or -1.
int rowByText(const world::ListBox& list, const QString& text) {
    for (int row = 0; row < list.count(); ++row)
        if (list.items.at(row) == text)
            return row;
    return -1;
}

std::optional<world::Colour> colourOfRow(const ClientModel& model, int row) {
    const std::optional<QString> text = model.scoreboard.colours.text(row);
    if (!text)
        return std::nullopt;
    return codec::toInt32(codec::numericValue(*text));
}

// A count plus one, written back as plain text. Counts are whole numbers; anything else keeps
// its real value so the row still reads back as what it was plus one.
QString incrementedCount(const QString& text) {
    const double next = codec::numericValue(text) + 1;
    if (std::isfinite(next) && next == std::trunc(next) && std::fabs(next) < 9.0e18)
        return codec::plainForm(static_cast<qint64>(next));
    QString real = codec::doubleText(next);
    if (real.startsWith(QLatin1Char(' ')))
        real.remove(0, 1);
    return real;
}

// Everything a snapshot would write, decided before anything is touched. A nullopt leaves
// its target as it is.
struct DecodedState {
    std::optional<float> shipLeft, shipTop;
    std::optional<qint16> destX, destY, stepX, stepY, aimSide;
    std::optional<double> aimSlope;
    struct Shot {
        std::optional<float> left, top;
        std::optional<qint16> life, vx, vy;
        bool visible = false;
    };
    std::array<Shot, world::kShotsPerPlayer> shots;
};

std::optional<float> strictEdge(const QString& text) {
    const std::optional<double> value = codec::strictNumber(text);
    if (!value)
        return std::nullopt;
    return toEdge(*value);
}

DecodedState decodeState(const codec::PlayerStateMessage& m) {
    auto int16Field = [](const QString& text) { return codec::toInt16(codec::numericValue(text)); };
    DecodedState d;
    d.shipLeft = strictEdge(m.shipLeft);
    d.shipTop = strictEdge(m.shipTop);
    d.destX = int16Field(m.destX);
    d.destY = int16Field(m.destY);
    const double slope = codec::numericValue(m.aimSlope);
    if (std::isfinite(slope))
        d.aimSlope = slope;
    d.stepX = int16Field(m.stepX);
    d.stepY = int16Field(m.stepY);
    d.aimSide = int16Field(m.aimSide);
    for (int k = 0; k < world::kShotsPerPlayer; ++k) {
        const codec::ShotFields& fields = m.shots[size_t(k)];
        DecodedState::Shot& shot = d.shots[k];
        shot.left = toEdge(codec::numericValue(fields.left));
        shot.top = toEdge(codec::numericValue(fields.top));
        shot.life = int16Field(fields.life);
        shot.vx = int16Field(fields.vx);
        shot.vy = int16Field(fields.vy);
        shot.visible = k < m.visibility.size() && m.visibility.at(k) == QLatin1Char('1');
    }
    return d;
}

// Whether a shot in flight is the reported firing shown again.
bool isReshow(const world::ReportedShot& report, const DecodedState::Shot& shot) {
    if (*shot.vx != report.vx || *shot.vy != report.vy)
        return false;
    const double fx = world::firePoint(*shot.left, *shot.life, *shot.vx);
    const double fy = world::firePoint(*shot.top, *shot.life, *shot.vy);
    return std::fabs(fx - report.fireX) <= kFirePointTolerance &&
           std::fabs(fy - report.fireY) <= kFirePointTolerance;
}

void putOut(DecodedState::Shot& shot) {
    shot.visible = false;
    shot.life = qint16(-1);
}

// Decides, before a snapshot of slot s is applied, which of its shots in flight this client
// takes: one that breaks a bound, or that re-shows a firing already reported, is put out. A
// shot shown hidden, or a new firing of a reported number, ends what was kept for it.
void judgeShots(ClientModel& model, int s, DecodedState& d) {
    const world::Shape* ship = model.ships.at(s);
    const QString* shooter =
        s < model.scoreboard.ids.count() ? &model.scoreboard.ids.items.at(s) : nullptr;
    for (int k = 0; k < world::kShotsPerPlayer; ++k) {
        DecodedState::Shot& shot = d.shots[k];
        auto report = model.reportedShots.end();
        if (shooter)
            report = std::find_if(
                model.reportedShots.begin(), model.reportedShots.end(),
                [&](const world::ReportedShot& r) { return r.shot == k && r.shooter == *shooter; });
        const bool reported = report != model.reportedShots.end();
        if (!shot.visible) {
            if (reported)
                model.reportedShots.erase(report);
            continue;
        }
        // A field that cannot be read leaves the copy's value, which counts instead.
        const world::Shape* laser = model.lasers.at(laserIndex(s, k));
        const world::ShotRecord* rec = tableEntry(model.shots, s);
        if (!shot.left && laser)
            shot.left = laser->left;
        if (!shot.top && laser)
            shot.top = laser->top;
        if (!shot.life && rec)
            shot.life = rec->life[k];
        if (!shot.vx && rec)
            shot.vx = rec->vx[k];
        if (!shot.vy && rec)
            shot.vy = rec->vy[k];
        if (!shot.left || !shot.top || !shot.life || !shot.vx || !shot.vy || !ship) {
            putOut(shot);
            continue;
        }
        const double centreX = double(d.shipLeft.value_or(ship->left)) + ship->width * 0.5;
        const double centreY = double(d.shipTop.value_or(ship->top)) + ship->height * 0.5;
        const double fx = world::firePoint(*shot.left, *shot.life, *shot.vx);
        const double fy = world::firePoint(*shot.top, *shot.life, *shot.vy);
        if (judgeShot(*shot.life, *shot.vx, *shot.vy, fx, fy, centreX, centreY) !=
            ShotVerdict::Plausible) {
            putOut(shot);
            continue;
        }
        if (!reported)
            continue;
        if (isReshow(*report, shot)) {
            putOut(shot);
        } else {
            model.reportedShots.erase(report);
        }
    }
}

template <class T> void applyIf(T& target, const std::optional<T>& value) {
    if (value)
        target = *value;
}

// Writes a decoded snapshot into slot s; true when a visual object changed.
bool applyState(ClientModel& model, int s, const DecodedState& d) {
    bool visibleChange = false;
    if (world::Shape* ship = model.ships.at(s)) {
        if (d.shipLeft)
            visibleChange |= assign(ship->left, *d.shipLeft);
        if (d.shipTop)
            visibleChange |= assign(ship->top, *d.shipTop);
    }
    if (world::ShipRecord* rec = tableEntry(model.flights, s)) {
        applyIf(rec->destX, d.destX);
        applyIf(rec->destY, d.destY);
        applyIf(rec->aimSlope, d.aimSlope);
        applyIf(rec->stepX, d.stepX);
        applyIf(rec->stepY, d.stepY);
        applyIf(rec->aimSide, d.aimSide);
    }
    world::ShotRecord* shots = tableEntry(model.shots, s);
    for (int k = 0; k < world::kShotsPerPlayer; ++k) {
        const DecodedState::Shot& shot = d.shots[k];
        if (world::Shape* laser = model.lasers.at(laserIndex(s, k))) {
            if (shot.left)
                visibleChange |= assign(laser->left, *shot.left);
            if (shot.top)
                visibleChange |= assign(laser->top, *shot.top);
            visibleChange |= assign(laser->visible, shot.visible);
        }
        if (shots) {
            applyIf(shots->life[k], shot.life);
            applyIf(shots->vx[k], shot.vx);
            applyIf(shots->vy[k], shot.vy);
        }
    }
    return visibleChange;
}

// Gives every listed slot its colour and caption again.
bool recolourSlot(ClientModel& model, int row) {
    bool changed = false;
    const std::optional<world::Colour> colour = colourOfRow(model, row);
    if (colour) {
        if (world::Shape* ship = model.ships.at(row))
            changed |= assign(ship->borderColour, *colour);
        if (world::Line* barrel = model.barrels.at(row))
            changed |= assign(barrel->borderColour, *colour);
        for (int k = 0; k < world::kShotsPerPlayer; ++k)
            if (world::Shape* laser = model.lasers.at(laserIndex(row, k)))
                changed |= assign(laser->fillColour, *colour);
    }
    if (world::Label* tag = model.nameTags.at(row))
        if (const std::optional<QString> name = model.scoreboard.names.text(row))
            changed |= assign(tag->caption, *name);
    return changed;
}

// Past kMaxListedPlayers rows the rest of the board is left out: the first rows are kept, and
// the own row takes the last place if it lies beyond them.
void keepListable(codec::ScoreboardMessage& board, qint32 myId) {
    const qsizetype n = board.ids.size();
    if (n <= kMaxListedPlayers)
        return;
    qsizetype own = -1;
    for (qsizetype r = kMaxListedPlayers - 1; r < n && own < 0; ++r)
        if (codec::numericValue(board.ids.at(r)) == static_cast<double>(myId))
            own = r;
    for (QStringList* column : {&board.ids, &board.colours, &board.kills, &board.deaths}) {
        if (own >= 0)
            (*column)[kMaxListedPlayers - 1] = column->at(own);
        column->resize(kMaxListedPlayers);
    }
}

} // namespace

double shotReach(qint16 life) {
    const int age = world::kShotLife - life;
    return world::kBarrelLength + (age + 1 + kSnapshotIntervalShipTicks) * kShipTravelPerTick +
           kPositionTolerance;
}

ShotVerdict judgeShot(qint16 life, qint16 vx, qint16 vy, double fireX, double fireY, double centreX,
                      double centreY) {
    // A shot in flight has life 0 to 30: it is hidden as soon as its life falls below 0.
    if (life < 0 || life > world::kShotLife)
        return ShotVerdict::LifeOutOfRange;
    if (std::fabs(std::hypot(double(vx), double(vy)) - kShotSpeed) > kShotSpeedTolerance)
        return ShotVerdict::WrongSpeed;
    if (std::hypot(fireX - centreX, fireY - centreY) > shotReach(life))
        return ShotVerdict::TooFar;
    return ShotVerdict::Plausible;
}

QByteArray buildOwnSnapshot(const ClientModel& model) {
    const int slot = world::ownSlot(model);
    if (slot < 0)
        return {};

    // A missing source still fills its field, so the receiver's field positions never shift.
    const QString zero = codec::signedForm(0);
    codec::PlayerStateMessage m;
    m.id = codec::signedForm(model.ownId);
    const world::Shape* ship = model.ships.at(slot);
    m.shipLeft = ship ? codec::floatText(ship->left) : zero;
    m.shipTop = ship ? codec::floatText(ship->top) : zero;
    const world::ShipRecord rec =
        tableEntry(model.flights, slot) ? model.flights[slot] : world::ShipRecord{};
    m.destX = codec::signedForm(rec.destX);
    m.destY = codec::signedForm(rec.destY);
    m.aimSlope = codec::doubleText(rec.aimSlope);
    m.stepX = codec::signedForm(rec.stepX);
    m.stepY = codec::signedForm(rec.stepY);
    m.aimSide = codec::signedForm(rec.aimSide);

    const world::ShotRecord shots =
        tableEntry(model.shots, slot) ? model.shots[slot] : world::ShotRecord{};
    m.visibility.reserve(world::kShotsPerPlayer);
    for (int k = 0; k < world::kShotsPerPlayer; ++k) {
        const world::Shape* laser = model.lasers.at(laserIndex(slot, k));
        codec::ShotFields& shot = m.shots[size_t(k)];
        shot.left = laser ? codec::floatText(laser->left) : zero;
        shot.top = laser ? codec::floatText(laser->top) : zero;
        shot.life = codec::signedForm(shots.life[k]);
        shot.vx = codec::signedForm(shots.vx[k]);
        shot.vy = codec::signedForm(shots.vy[k]);
        m.visibility.append(laser && laser->visible ? QLatin1Char('1') : QLatin1Char('0'));
    }
    return codec::buildPlayerState(m);
}

bool sendOwnSnapshot(const ClientModel& model, world::Outbox& out) {
    const QByteArray message = buildOwnSnapshot(model);
    if (message.isEmpty())
        return false;
    return out.send(message);
}

void sendSnapshot(const ClientModel& model, world::Outbox& out) {
    if (world::ownSlot(model) < 0)
        return;
    sendOwnSnapshot(model, out);
}

void applyPlayerState(ClientModel& model, codec::MessageReader& reader) {
    // No sender writes fewer than 60 fields; a cut-off snapshot is dropped rather than half
    // applied.
    const std::optional<codec::PlayerStateMessage> message = codec::readPlayerState(reader);
    if (!message)
        return;
    if (world::ownSlot(model) < 0)
        return;
    const double sender = codec::numericValue(message->id);
    if (sender == static_cast<double>(model.ownId))
        return;
    const int s = rowByNumber(model.scoreboard.ids, sender);
    if (s < 0)
        return;
    DecodedState state = decodeState(*message);
    judgeShots(model, s, state);
    if (applyState(model, s, state))
        ++model.sceneRevision;
}

void applyScoreboard(ClientModel& model, codec::MessageReader& reader) {
    // A negative count lists nobody, like a count of 0.
    std::optional<codec::ScoreboardMessage> read =
        codec::readScoreboard(reader, codec::NegativeRows::ListNobody);
    if (!read)
        return;
    codec::ScoreboardMessage board = std::move(*read);
    keepListable(board, model.ownId);
    const int n = static_cast<int>(board.ids.size());

    // The first roster entry of each ID names its row.
    QHash<qint32, const QString*> names;
    names.reserve(static_cast<qsizetype>(model.roster.size()));
    for (const world::RosterEntry& entry : model.roster)
        if (!names.contains(entry.id))
            names.insert(entry.id, &entry.name);

    model.scoreboard.ids.clear();
    model.scoreboard.names.clear();
    for (int r = 0; r < n; ++r) {
        const QString& idText = board.ids.at(r);
        model.scoreboard.ids.addItem(idText);
        const double id = codec::numericValue(idText);
        // The server sends the roster before any scoreboard listing the player; should it
        // not, the row still gets its slot, only without a name.
        QString name;
        const std::optional<qint32> whole = codec::toInt32(id);
        if (whole && static_cast<double>(*whole) == id)
            if (const auto found = names.constFind(*whole); found != names.constEnd())
                name = **found;
        model.scoreboard.names.addItem(name);
    }
    model.scoreboard.colours.clear();
    for (int r = 0; r < n; ++r)
        model.scoreboard.colours.addItem(board.colours.at(r));

    // An empty board keeps the slots; nothing can address them until a board lists players.
    if (n > 0) {
        model.flights.resize(n);
        model.shots.resize(n);
    }

    bool changed = false;
    for (int r = 0; r < n; ++r) {
        const std::optional<world::Colour> colour = colourOfRow(model, r);
        changed |= model.ships.create(r);
        if (world::Shape* ship = model.ships.at(r)) {
            changed |= assign(ship->visible, true);
            if (colour)
                changed |= assign(ship->borderColour, *colour);
        }
        changed |= model.barrels.create(r);
        if (world::Line* barrel = model.barrels.at(r)) {
            changed |= assign(barrel->visible, true);
            if (colour)
                changed |= assign(barrel->borderColour, *colour);
        }
        changed |= model.nameTags.create(r);
        if (world::Label* tag = model.nameTags.at(r)) {
            changed |= assign(tag->caption, model.scoreboard.names.items.at(r));
            changed |= assign(tag->visible, true);
        }
        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            model.lasers.create(laserIndex(r, k)); // stays hidden until a shot shows it
            if (colour)
                if (world::Shape* laser = model.lasers.at(laserIndex(r, k)))
                    changed |= assign(laser->fillColour, *colour);
        }
    }

    // Reports are kept only for shooters still listed.
    const QSet<QString> listed(model.scoreboard.ids.items.cbegin(),
                               model.scoreboard.ids.items.cend());
    std::erase_if(model.reportedShots,
                  [&](const world::ReportedShot& r) { return !listed.contains(r.shooter); });

    model.scoreboard.kills.clear();
    for (int r = 0; r < n; ++r)
        model.scoreboard.kills.addItem(board.kills.at(r));
    model.scoreboard.deaths.clear();
    for (int r = 0; r < n; ++r)
        model.scoreboard.deaths.addItem(board.deaths.at(r));

    if (changed)
        ++model.sceneRevision;
}

void applyPlayerLeft(ClientModel& model, codec::MessageReader& reader) {
    const std::optional<codec::PlayerLeftMessage> message = codec::readPlayerLeft(reader);
    if (!message)
        return;
    removePlayer(model, message->id);
}

void removePlayer(ClientModel& model, qint32 id) {
    std::vector<world::RosterEntry> kept;
    kept.reserve(model.roster.size());
    for (world::RosterEntry& entry : model.roster) {
        if (entry.id == id)
            world::addChatLine(model, entry.name + QStringLiteral(" has left"));
        else
            kept.push_back(std::move(entry));
    }
    model.roster = std::move(kept);

    const int d = rowByNumber(model.scoreboard.ids, static_cast<double>(id));
    if (d < 0)
        return;

    const QString departed = model.scoreboard.ids.items.at(d);
    std::erase_if(model.reportedShots,
                  [&](const world::ReportedShot& r) { return r.shooter == departed; });

    if (d < static_cast<int>(model.flights.size()))
        model.flights.erase(model.flights.begin() + d);
    if (d < static_cast<int>(model.shots.size()))
        model.shots.erase(model.shots.begin() + d);

    // The barrel moves whole: a shot fired before the next ship tick takes its step from both
    // points, and a start left at the old slot's ship would make it many times too fast.
    const int lastRow = model.scoreboard.ids.count() - 1;
    for (int j = d; j <= lastRow; ++j) {
        world::Shape* ship = model.ships.at(j);
        const world::Shape* nextShip = model.ships.at(j + 1);
        if (ship && nextShip) {
            ship->left = nextShip->left;
            ship->top = nextShip->top;
        }
        world::Line* barrel = model.barrels.at(j);
        const world::Line* nextBarrel = model.barrels.at(j + 1);
        if (barrel && nextBarrel) {
            barrel->x1 = nextBarrel->x1;
            barrel->y1 = nextBarrel->y1;
            barrel->x2 = nextBarrel->x2;
            barrel->y2 = nextBarrel->y2;
        }
        world::Label* tag = model.nameTags.at(j);
        const world::Label* nextTag = model.nameTags.at(j + 1);
        if (tag && nextTag) {
            tag->left = nextTag->left;
            tag->top = nextTag->top;
        }
        // The shots move down with their shots entry, so each slot's lasers stay its own.
        for (int k = 0; k < world::kShotsPerPlayer; ++k) {
            world::Shape* laser = model.lasers.at(laserIndex(j, k));
            const world::Shape* nextLaser = model.lasers.at(laserIndex(j + 1, k));
            if (laser && nextLaser) {
                laser->left = nextLaser->left;
                laser->top = nextLaser->top;
                laser->visible = nextLaser->visible;
            }
        }
    }
    // The last slot no longer exists: no tick would move its shots again.
    for (int k = 0; k < world::kShotsPerPlayer; ++k)
        if (world::Shape* laser = model.lasers.at(laserIndex(lastRow, k)))
            laser->visible = false;

    model.scoreboard.ids.removeItem(d);
    model.scoreboard.deaths.removeItem(d);
    model.scoreboard.colours.removeItem(d);
    model.scoreboard.names.removeItem(d);
    model.scoreboard.kills.removeItem(d);

    // Lasers are kept (hidden) for the next slot that needs them.
    model.ships.destroy(model.ships.highestIndex());
    model.barrels.destroy(model.barrels.highestIndex());
    model.nameTags.destroy(model.nameTags.highestIndex());

    for (int j = 0; j < model.scoreboard.ids.count(); ++j)
        recolourSlot(model, j);
    ++model.sceneRevision;
}

void applyKill(ClientModel& model, codec::MessageReader& reader) {
    const std::optional<codec::KillMessage> report = codec::readKill(reader);
    if (!report)
        return;
    // Exact text: every scoreboard holds the server's plain ID texts, and the victim writes
    // its own ID the same way.
    const int v = rowByText(model.scoreboard.ids, report->victim);
    if (v < 0)
        return;
    if (const std::optional<QString> deaths = model.scoreboard.deaths.text(v))
        model.scoreboard.deaths.setText(v, incrementedCount(*deaths));

    const int s = rowByText(model.scoreboard.ids, report->shooter);
    if (s < 0)
        return;
    if (const std::optional<QString> kills = model.scoreboard.kills.text(s))
        model.scoreboard.kills.setText(s, incrementedCount(*kills));

    const std::optional<qint32> k = codec::toInt32(codec::numericValue(report->shot));
    if (!k || *k < 0 || *k >= world::kShotsPerPlayer)
        return;
    // The shooter's snapshots sent before it heard of the kill show this firing again; they
    // must not fly it on into this player. The own shots need nothing: own snapshots are not
    // applied.
    const world::Shape* shown = model.lasers.at(laserIndex(s, *k));
    if (shown && shown->visible && s != world::ownSlot(model))
        world::rememberHit(model, s, report->shooter, *k);
    if (world::ShotRecord* shots = tableEntry(model.shots, s))
        shots->life[*k] = -1;
    if (world::Shape* laser = model.lasers.at(laserIndex(s, *k)))
        if (assign(laser->visible, false))
            ++model.sceneRevision;
}

KillSender::KillSender(const ClientModel& model, world::Outbox& out) : m_model(model), m_out(out) {}

void KillSender::sendKill(const QString& shooterId, const QString& shotNumber) {
    // A refused send is dropped: the hit has already hidden the shot here.
    m_out.send(codec::buildKill(codec::plainForm(m_model.ownId), shooterId, shotNumber));
}

} // namespace zanthe::replication
