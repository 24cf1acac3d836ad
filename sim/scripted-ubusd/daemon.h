// SPDX-License-Identifier: ISC
// The simulated bus daemon's state and its two jobs: the bus's answers to
// a client (daemon_bus.cpp) and the event loop that carries them
// (daemon_loop.cpp).
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "wire.h"

namespace ubusd {

using namespace wire;

// set by SIGTERM or SIGINT: the loop ends
extern volatile sig_atomic_t stopRequested;

constexpr size_t kMaxClients = 64;

struct Conn {
    int fd = -1;
    uint32_t peer = 0;
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;
    bool closeWhenFlushed = false;
    bool silenced = false;        // after a scripted hang-up or bad frame, nothing more is sent
    int64_t unansweredSince = -1; // a call left without its final status, for the trace
};

struct Timed {
    uint64_t connSerial;
    std::vector<uint8_t> bytes;
    bool hangup;
    bool reply;       // a reply the probe's library takes
    std::string what; // for the trace, when it is sent
};

struct Daemon {
    sim::Scenario sc;
    int listenFd = -1;
    FILE *log = nullptr;
    FILE *traceFile = nullptr;
    std::map<uint64_t, std::unique_ptr<Conn>> conns; // by serial
    std::multimap<int64_t, Timed> timers;
    uint64_t nextSerial = 1;
    uint32_t nextPeer = 0x147611fc;

    void logLine(const char *what);

    // One event of a kind, with its time, for the runner's trace.
    void trace(const char *kind, const std::string &what, const std::string &data = "-");

    // Bytes a client sent that are no frame; the runner counts these lines.
    void logStray(size_t n, uint64_t serial);

    void send(Conn &c, const std::vector<uint8_t> &bytes);

    void hangup(Conn &c);

    // Faults that end a connection: hang-up, a cut frame, a huge frame.
    void fault(Conn &c, sim::Action::Kind kind, uint16_t seq, uint32_t peer);

    std::vector<uint8_t> statusFrame(uint16_t seq, uint32_t peer, int code, bool withObj);

    void accept();

    void lookup(uint64_t serial, Conn &c, const Message &m);

    void invoke(uint64_t serial, Conn &c, const Message &m);

    // One step of a call's answer, to be sent when its time comes.
    Timed step(const sim::Action &a, uint64_t serial, uint16_t seq, uint32_t id, const std::string &name);

    // Handles every complete frame in the connection's input.
    void receive(uint64_t serial, Conn &c);
    // What the client sent, read into its input; false when it closed.
    bool readInput(uint64_t serial, Conn &c);
    void closedByClient(uint64_t serial, Conn &c);
    // One frame's answer, where the connection is still heard.
    void answer(uint64_t serial, Conn &c, const Message &m);

    void flush(Conn &c);

    void runTimers();

    int loop();
    // One wait for the listening socket, the connections and the next
    // timer, and what came: 1, or 0 when a signal cut it short, -1 failed.
    int pollOnce(const sigset_t &orig);
    void closeFlushed();
};

} // namespace ubusd
