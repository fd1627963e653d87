#pragma once

// Admission: what the server keeps of each welcomed connection while it lasts (after its player
// left, too), whether or not it ever got a scoreboard row: its budgets, its seconds over them
// and whether it was cut for them; and the checks that a message speaks for its sender.

#include "codec/FieldStreams.h"
#include "codec/MessageBuffer.h"
#include "core/Budgets.h"

#include <QHash>
#include <QString>
#include <optional>

namespace zanthe::core {

// The player ID a number text stands for, when its numeric value is one exactly.
std::optional<qint32> exactId(double value);

// What an honest client writes for a colour: the signed form of 0 to kMaxColour, so " 255" but
// not "255", " 0255", " 255.0" or " 16777216".
bool isColourText(QStringView text);

inline constexpr const char* kEndsEarly = "the message ends before its last field";
inline constexpr const char* kChatControlCharacters =
    "the line holds a line break, a tab or another control character";

// How a message names the player it speaks for, checked against its transport sender.
enum class Speaker {
    ChatPrefix, // the line begins with the sender's name and ":>"
    FirstField, // the first field is the sender's ID: an int32, or a number text of its value
};

// nullptr when the first field of `M` at `reader` speaks for its sender, else the reason to
// drop the message: `mismatch` when it names another speaker.
const char* judgeSpeaker(Speaker speaker, const char* mismatch, qint32 senderId,
                         const QString& senderName, const codec::FirstField& first);
template <class M>
const char* speakerMismatch(Speaker speaker, const char* mismatch, qint32 senderId,
                            const QString& senderName, codec::MessageReader reader) {
    const codec::Caps caps = codec::Caps::held(senderName.size() + 2);
    return judgeSpeaker(speaker, mismatch, senderId, senderName,
                        codec::firstField<M>(reader, caps));
}

class Admission {
public:
    // One budget's tokens: a message takes one (or its size in bytes), and they come back at
    // the budget's rate.
    struct Bucket {
        double tokens = -1; // below 0 until first used, then full
        qint64 at = 0;
        bool take(const Budget& budget, qint64 now, qint64 amount = 1);
    };
    struct Connection {
        Bucket colour, chat, chatBytes, snapshot, snapshotBytes, kill, bad;
        qint64 lastSecondOver = -2; // the last whole second in which it went over a budget
        int secondsOver = 0;        // consecutive seconds over a budget, up to that one
        bool cut = false;           // disconnected for its budgets; the rest of it is ignored
    };
    using BucketOf = Bucket Connection::*;

    // How a dropped message counts against its sender: honest clients repeat a colour, and an
    // over-budget message was not looked at.
    enum class Counts { Bad, Repeat, OverBudget };
    // What a drop did to its sender: nothing more (it was cut before), counted, or it was the
    // one that makes it over a budget kOverBudgetSecondsToDisconnect seconds in a row.
    enum class Standing { AlreadyCut, Counted, CutNow };

    // The transport welcomed a connection: its entry starts here.
    void welcome(qint32 id) { m_connections[id]; }
    // The connection ended: its entry goes.
    void forget(qint32 id) { m_connections.remove(id); }

    // Takes `amount` of the connection's tokens from `bucket`; false when it has too few left.
    bool withinBudget(qint32 id, BucketOf bucket, const Budget& budget, qint64 now,
                      qint64 amount = 1);
    Standing countDrop(qint32 id, Counts counts, qint64 now);
    int secondsOver(qint32 id) const { return m_connections.value(id).secondsOver; }

private:
    // True when this second makes the connection over a budget long enough to be cut.
    bool wentOverBudget(Connection& connection, qint64 now);

    QHash<qint32, Connection> m_connections;
};

} // namespace zanthe::core
