// SPDX-License-Identifier: ISC
// The daemon's event loop: connections accepted, read and written, timed
// steps sent when their time comes, and what it saw logged and traced.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon.h"
#include "events.h"
#include "printable.h"
#include "trace.h"

namespace ubusd {

// Runs the daemon on one thread, in rounds of due timers, one poll and a flush. Input collects in
// a connection's rx until receive() can cut a whole frame from it for answer(); answers and timed
// steps go through send(), which only appends to tx, and closeFlushed() does the writing and
// closing. Connections are looked up by serial, so a timer that outlives its connection finds
// nothing. The silenced flag stops further answers, and closeWhenFlushed lets the connection be
// closed once tx is empty.
void Daemon::logLine(const char *what) {
    sim::writeLogLine(log, what);
}

// One event of a kind, with its time, for the runner's trace.
void Daemon::trace(const char *kind, const std::string &what, const std::string &data) {
    sim::writeBusEvent(traceFile, kind, data, what);
}

// Bytes a client sent that are no frame; the runner counts these lines.
void Daemon::logStray(size_t n, uint64_t serial) {
    std::string line = "stray " + std::to_string(n);
    logLine(line.c_str());
    trace(SIM_EV_STRAY, "connection " + std::to_string(serial) + ": " + std::to_string(n) + " bytes that are no frame");
}

void Daemon::send(Conn &c, const std::vector<uint8_t> &bytes) {
    if (!c.silenced)
        c.tx.insert(c.tx.end(), bytes.begin(), bytes.end());
}

// Bytes already in tx are still written before the close, later ones are dropped, so a last frame
// must be queued before this call.
void Daemon::hangup(Conn &c) {
    c.closeWhenFlushed = true;
    c.silenced = true;
}

bool Daemon::readInput(uint64_t serial, Conn &c) {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.rx.insert(c.rx.end(), buf, buf + n);
            // The limit counts all input not yet processed, whole frames included, as receive()
            // cuts frames only after the reading ends.
            if (c.rx.size() > kMaxMsgLen + 64) {
                hangup(c);
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of input still returns true; closedByClient() has emptied rx by then, so receive()
        // finds nothing to decode.
        if (n == 0)
            closedByClient(serial, c);
        return true;
    }
}

void Daemon::closedByClient(uint64_t serial, Conn &c) {
    std::string after;
    // Negative means no call was left unanswered. With the silence set at 5000 and the close at
    // 35000, the trace says 30000 ms.
    if (c.unansweredSince >= 0)
        after = ", " + std::to_string(monotonicMs() - c.unansweredSince) +
                " ms after its call went unanswered (the client's time-out)";
    trace(SIM_EV_CLOSED, "connection " + std::to_string(serial) + " closed by the client" + after);
    c.closeWhenFlushed = true;
    c.silenced = true;
    // Nobody is left to read these bytes, and an empty tx lets closeFlushed() close the descriptor
    // in this round.
    c.tx.clear();
    // a cut frame at the end: bytes that never became a frame
    if (!c.rx.empty()) {
        logStray(c.rx.size(), serial);
        c.rx.clear();
    }
}

void Daemon::answer(uint64_t serial, Conn &c, const Message &m) {
    // The frame gets no status, but receive() still takes it out of rx.
    if (c.silenced)
        return;
    if (m.hdr.type == UBUS_MSG_LOOKUP)
        lookup(serial, c, m);
    else if (m.hdr.type == UBUS_MSG_INVOKE)
        invoke(serial, c, m);
    else if (m.hdr.type == UBUS_MSG_PING)
        send(c, statusFrame(m.hdr.seq, m.hdr.peer, UBUS_STATUS_OK, false));
    else
        send(c, statusFrame(m.hdr.seq, m.hdr.peer, UBUS_STATUS_INVALID_COMMAND, false));
}

void Daemon::receive(uint64_t serial, Conn &c) {
    if (!readInput(serial, c))
        return;
    while (!c.rx.empty()) {
        size_t total = 0;
        FrameCheck chk = checkFrameStart(c.rx.data(), c.rx.size(), &total);
        // A partial frame stays in rx and is checked again from its start when more bytes arrive.
        if (chk == FRAME_NEED_MORE || (chk == FRAME_OK && c.rx.size() < total))
            return;
        Message m;
        if (chk == FRAME_INVALID || !decodeFrame(c.rx.data(), total, &m)) {
            // After a bad frame the start of the next one cannot be told, so everything left in rx
            // counts as stray.
            logStray(c.rx.size(), serial);
            c.rx.clear();
            hangup(c);
            return;
        }
        answer(serial, c, m);
        // One read can bring several frames: with 100 bytes in rx and a total of 60, the last 40
        // are left for the next pass.
        c.rx.erase(c.rx.begin(), c.rx.begin() + static_cast<long>(total));
    }
}

void Daemon::flush(Conn &c) {
    while (!c.tx.empty()) {
        ssize_t n = ::send(c.fd, c.tx.data(), c.tx.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full socket buffer leaves the rest in tx, for which pollOnce() then asks for
            // POLLOUT. Any other error drops the rest and marks the connection for closing.
            if (errno != EAGAIN)
                c.tx.clear(), c.closeWhenFlushed = true;
            return;
        }
        c.tx.erase(c.tx.begin(), c.tx.begin() + n);
    }
}

void Daemon::runTimers() {
    int64_t now = monotonicMs();
    while (!timers.empty() && timers.begin()->first <= now) {
        // Moved out before the erase, which destroys the entry.
        Timed t = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        auto it = conns.find(t.connSerial);
        if (it == conns.end())
            continue;
        // Taken before the hang-up below, so the trace tells whether this step's own bytes are
        // queued.
        bool open = !it->second->silenced;
        trace(t.reply && open ? SIM_EV_REPLY : SIM_EV_SENT, t.what + (open ? "" : " (not: the connection is closed)"));
        send(*it->second, t.bytes);
        if (t.hangup)
            hangup(*it->second);
    }
}

int Daemon::pollOnce(const sigset_t &orig) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> serials;
    // The listener takes slot 0 with a filler serial, so fds and serials share their indexes.
    fds.push_back({listenFd, POLLIN, 0});
    serials.push_back(0);
    for (auto &kv : conns) {
        short ev = POLLIN;
        if (!kv.second->tx.empty())
            ev |= POLLOUT;
        fds.push_back({kv.second->fd, ev, 0});
        serials.push_back(kv.first);
    }
    timespec ts{};
    timespec *tsp = nullptr;
    if (!timers.empty()) {
        // A wait of 1500 ms becomes 1 s and 500000000 ns, and an overdue step waits 0. Without
        // timers tsp stays null and the poll has no time limit.
        int64_t wait = timers.begin()->first - monotonicMs();
        if (wait < 0)
            wait = 0;
        ts.tv_sec = wait / 1000;
        ts.tv_nsec = (wait % 1000) * 1000000;
        tsp = &ts;
    }
    // The stop signals are let in only for the wait, in one step with it. One that arrives after
    // loop() tested stopRequested therefore still ends the wait instead of being missed.
    int r = ppoll(fds.data(), fds.size(), tsp, &orig);
    if (r < 0) {
        if (errno == EINTR)
            return 0;
        std::perror("wanprobe-scripted-ubusd: poll");
        return -1;
    }
    if (fds[0].revents & POLLIN)
        accept();
    // A connection just accepted is not in fds and is read in a later round. POLLOUT needs nothing
    // here, as closeFlushed() tries each connection.
    for (size_t i = 1; i < fds.size(); i++) {
        auto it = conns.find(serials[i]);
        if (it != conns.end() && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            receive(serials[i], *it->second);
    }
    return 1;
}

void Daemon::closeFlushed() {
    for (auto it = conns.begin(); it != conns.end();) {
        Conn &c = *it->second;
        flush(c);
        if (c.closeWhenFlushed && c.tx.empty()) {
            close(c.fd);
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

int Daemon::loop() {
    sigset_t blocked, orig;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &orig);
    while (!stopRequested) {
        runTimers();
        int polled = pollOnce(orig);
        if (polled < 0)
            return 1;
        if (polled > 0)
            closeFlushed();
    }
    return 0;
}

} // namespace ubusd
