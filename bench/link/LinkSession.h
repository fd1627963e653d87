#pragma once

// A session over emulated links: the server core and transport in the server's namespace,
// players on plain sockets behind the links of a LinkLab, all on the calling thread. Every
// player sends snapshots at the game's rate and reads everything; one of them also says a chat
// line every second. Measured for each group of players: how old the newest snapshot it holds
// of each sender is (sampled every 100 ms), how late chat reaches it and how many snapshots it
// gets; and whether anybody was cut.

#include "LinkLab.h"

#include <string>
#include <vector>

namespace zanthe::bench {

struct LinkSessionConfig {
    // Players on link i: playersPerLink[i]. Link 0 is usually the fast one.
    std::vector<int> playersPerLink;
    int snapshotsPerSecond = 5;
    int warmUpMs = 2000;
    int measureMs = 10000;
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
