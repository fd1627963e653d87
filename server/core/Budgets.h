#pragma once

// What one player may send the server. Caps bound the texts inside one message; budgets bound
// how many messages of a kind one player may send. Each value sits well above what honest play
// at its fastest produces (the peak is given beside it). A message over a cap or a budget is
// dropped; a player that is over a budget in kOverBudgetSecondsToDisconnect seconds in a row is
// disconnected and leaves the session as if it had quit.

#include "codec/Messages.h"

#include <QtGlobal>

namespace zanthe::core {

// A token bucket: up to `burst` messages (or bytes) at once, refilled at `perSecond` a second.
struct Budget {
    int burst;
    int perSecond;
};

// --- Caps on one message ---------------------------------------------------------------------

// The texts' caps are the layouts' (codec/Messages.h): a chat line's text behind its
// "<name>:>" prefix (no typist gets there; the client's input line stops at the same length),
// any number text the server reads or relays in PKT_COLOUR and PKT_KILL.
inline constexpr qsizetype kMaxChatTextUnits = codec::kMaxChatTextUnits;
inline constexpr qsizetype kMaxNumberTextUnits = codec::kMaxNumberTextUnits;

// A colour is red + 256 green + 65536 blue; its text is the signed form of 0 to this, exactly
// as a client writes it (" 255", not "255", "0255" or " 255.0").
inline constexpr qint32 kMaxColour = 16777215;

// A whole PKT_PLAYER_STATE, type byte included.
inline constexpr qsizetype kMaxPlayerStateBytes = codec::PlayerStateMessage::kMaxBytes;

// --- Budgets per player ----------------------------------------------------------------------

// PKT_COLOUR, repeats included. Honest peak: one after every PKT_ROSTER that reaches a client
// before its own row does, that is 1 + the players who join within its first round trip (at
// most 63 in a session of 64); after that none.
inline constexpr Budget kColourBudget{64, 4};

// PKT_CHAT lines. Honest peak: one line per press of Enter (the client's input ignores key
// repeat), about 10 a second by hand; even a key repeat's 25 to 33 a second stays inside.
inline constexpr Budget kChatBudget{40, 40};

// PKT_CHAT in bytes (the whole message). Honest peak: a fast typist's few lines of a hundred
// characters a second, some 200 bytes each; the burst takes a pasted paragraph (one line at the
// 1,000-character cap, 2,521 bytes with the longest name). Every line must reach every player,
// so this, not the line count, decides what chat can ask of a reader's link: 64 players at it,
// 64 KiB a second, and all 64 pasting at once 192 KiB, inside what a reader may have waiting.
inline constexpr Budget kChatBytesBudget{3072, 1024};

// PKT_PLAYER_STATE. Honest peak: 5 a second (one per 200 ms tick). The burst covers a link
// that stalled for up to the dead-peer time-out (6 s) and then delivers what it held at once.
inline constexpr Budget kSnapshotBudget{30, 6};

// PKT_PLAYER_STATE in bytes. Honest peak: 5 a second of at most 1,319 bytes (every float in
// exponent form; a typical one is about 650), 6,595 bytes a second; the burst holds the 30 of
// a stalled link at that size.
inline constexpr Budget kSnapshotBytesBudget{40960, 8192};

// PKT_KILL. A victim reports its own hits, and it is not killed a hundred times a second: it
// sees a shooter's shots only through that shooter's snapshots, ten shots in each, five
// snapshots a second, and reports a firing once, so at most 10 x 5 = 50 a second. Measured with
// the client's own code, a shooter dragging the pointer across its victim for 10 s with the
// button held: 482 to 495 reports, at most 55 in any one second (a second that starts amid one
// snapshot's hits may see six snapshots' worth). The burst lets two such shooters at once
// through for two seconds. The budget does not grow with the session: with it, 60 players each
// at the edge of it make the server relay 60 x 60 reports a second to each player.
inline constexpr Budget kKillBudget{100, 60};

// Messages dropped for any other reason: cut short, naming another player, a text over its
// cap, a colour that is none, a type the server does not take, sent after the player left.
// Honest peak: 2 (a snapshot or a kill report already on the way when the own PKT_PLAYER_LEFT
// went out).
inline constexpr Budget kBadMessageBudget{30, 5};

// A player over any budget in this many consecutive seconds is disconnected.
inline constexpr int kOverBudgetSecondsToDisconnect = 5;

// --- The log ---------------------------------------------------------------------------------

// Dropped messages of one player are logged at most once per this interval, with counts.
inline constexpr int kDropLogIntervalMs = 1000;

// Joins and departures are logged one by one up to this many a second; beyond it (a flood of
// connections that join and hang up) they are counted into one line a second. Honest sessions
// see a few a minute.
inline constexpr int kSessionEventLinesPerSecond = 20;

// A player with a scoreboard row that has been in the session this long is established: the
// lines about its departure or its cut are never counted away, whatever churn goes on beside
// it. Connections that join and hang up at once never get there.
inline constexpr qint64 kEstablishedAfterMs = 5000;

// A peer's text (a name, a shooter text) is cut to this many UTF-16 units in a log line.
inline constexpr qsizetype kMaxLoggedTextUnits = 32;

} // namespace zanthe::core
