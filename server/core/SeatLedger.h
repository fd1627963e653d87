#pragma once

// Every welcomed connection the core knows of, from its welcome to its end, whether or not it
// has a roster entry or a scoreboard row. A seat is held by the connection, not by the entry:
// a player that said PKT_PLAYER_LEFT but keeps its connection open, or one that never sends
// its colour, would otherwise hold a seat nobody sees and nobody can kick. The ledger says
// when such a connection is due to be closed; the core closes it.

#include <QHash>
#include <QtGlobal>
#include <vector>

namespace zanthe::core {

struct SeatLimits {
    // A client sends its goodbye right behind its PKT_PLAYER_LEFT; one that is still connected
    // this long after it is closed.
    qint64 goodbyeGraceMs = 2000;
    // An honest client sends its colour as soon as its first roster arrives, right behind the
    // welcome. The roster is whole within the frame deadline (10 s) even on the slowest link a
    // player can use; five more seconds cover the colour's way back.
    qint64 registrationDeadlineMs = 15000;
};

class SeatLedger {
public:
    enum class Stage {
        Unregistered, // welcomed, no scoreboard row yet
        Registered,   // has its row
        Left,         // sent PKT_PLAYER_LEFT or was removed, connection still open
    };
    struct Seat {
        qint32 id = 0;
        Stage stage = Stage::Unregistered;
        qint64 since = 0; // the welcome, or the departure once it has left
        qint64 welcomedAt = 0;
        quint64 order = 0;    // welcome order
        bool closing = false; // its close was asked for
    };
    enum class Overdue { NoColour, LingersAfterLeaving };
    struct Due {
        qint32 id;
        Overdue why;
        qint64 heldMs; // how long it has been in its stage
    };

    void welcomed(qint32 id, qint64 now);
    void registered(qint32 id);
    void left(qint32 id, qint64 now);
    void ended(qint32 id);
    // The close was asked for: it is not due again.
    void closing(qint32 id);

    // The connections that hold a seat past their stage's limit, oldest welcome first.
    std::vector<Due> overdue(qint64 now, const SeatLimits& limits) const;
    // Every seat, in welcome order.
    std::vector<Seat> seats() const;
    const Seat* find(qint32 id) const;
    qsizetype size() const { return m_seats.size(); }

private:
    QHash<qint32, Seat> m_seats;
    quint64 m_nextOrder = 0;
};

} // namespace zanthe::core
