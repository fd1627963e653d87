#pragma once

// A session over emulated links: a server in the server's namespace (the core and transport in
// this process, or a server program started there), players on plain sockets behind the links
// of a LinkLab, all on the calling thread. Every
// player sends snapshots at the game's rate and reads everything; one of them also says a chat
// line every second. Measured for each group of players: how old the newest snapshot it holds
// of each sender is (sampled every 100 ms), how late chat reaches it and how many snapshots it
// gets; and whether anybody was cut.

#include "LinkLab.h"

#include <QtGlobal>
#include <string>
#include <vector>

namespace zanthe::bench {

struct LinkSessionConfig {
    // Players on link i: playersPerLink[i]. Link 0 is the fast one: its players' ages are
    // of the states of each other only.
    std::vector<int> playersPerLink;
    int snapshotsPerSecond = 5;
    int warmUpMs = 2000;
    int measureMs = 10000;
    // Empty: the server core and transport run in this process. Else the headless server
    // program at this path, started in the server's namespace on `port`.
    std::string serverProgram;
    quint16 port = 4100;
};

struct Spread {
    double p50 = 0, p99 = 0, max = 0; // milliseconds
    size_t samples = 0;
};

struct LinkGroupResult {
    Spread age;               // of the newest snapshot held, per sender
    Spread chatLate;          // from the line's sending to its arrival
    double snapshotShare = 0; // snapshots received / snapshots sent by the others
    int players = 0;
};

struct LinkSessionResult {
    bool ran = false;
    std::string whyNot;
    std::vector<LinkGroupResult> links; // one per link
    int cut = 0;                        // players the server cut or that lost their connection
    int snapshotBytes = 0;              // one snapshot frame on the wire
};

LinkSessionResult runLinkSession(LinkLab& lab, const LinkSessionConfig& config);

} // namespace zanthe::bench
