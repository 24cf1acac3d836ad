// SPDX-License-Identifier: ISC
// Runs a command inside a simulated router (run --help gives the options):
//   run [OPTIONS] SCENARIO -- COMMAND...
// Everything happens in private mount and network namespaces: /etc/config,
// /var/run and /tmp/.uci hold the scenario's files on memory file systems
// that vanish with the run, the bus daemon listens at the socket path, and
// the simulated driver is preloaded into COMMAND. Returns COMMAND's exit
// status, or the verdict on it where the scenario expects an answer.
// This file holds the run's steps; isolation.cpp the namespaces,
// options.cpp the command line, output_file.cpp the report and the trace
// files, command.cpp and daemon_process.cpp the two processes, verdict.cpp
// the verdict and the trace's text.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "command.h"
#include "common.h"
#include "daemon_process.h"
#include "events.h"
#include "isolation.h"
#include "launch.h"
#include "options.h"
#include "output_file.h"
#include "router_daemons.h"
#include "router_root.h"
#include "verdict.h"
#include "wan_type.h"

namespace runner {

namespace {

volatile sig_atomic_t dummy;
void noop(int) {
    dummy = 1;
}

// While the scenario is read, the run's time limit ends the runner at once:
// nothing is set up yet that needs undoing.
char readingTimedOut[128];
void onReadingTimedOut(int) {
    if (write(2, readingTimedOut, std::strlen(readingTimedOut)) < 0) {
        // the status says it
    }
    _exit(124);
}

void limitReading(double seconds) {
    std::snprintf(readingTimedOut, sizeof readingTimedOut, "run: timed out after %g s while the scenario was read\n",
                  seconds);
    struct sigaction sa {};
    sa.sa_handler = seconds > 0 ? onReadingTimedOut : SIG_DFL;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval t {};
    t.it_value.tv_sec = static_cast<time_t>(seconds);
    t.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &t, nullptr);
}

// One run: the router set up, its daemon, the command, what they did.
class Run {
  public:
    Run(Options &o, const RouterPrograms &programs) : o_(o), programs_(programs) {
        clock_gettime(CLOCK_MONOTONIC, &start_);
    }

    int main(const std::string &dir) {
        const std::string daemonBin = dir + "/wanprobe-scripted-ubusd";
        prepare(daemonBin);
        enterNamespace();
        if (bus_ == sim::Bus::SERVICE)
            showRouterScripts(programs_.libuboxShare);
        writeScenario(sc_);
        if (trace_.on)
            wanType_ = readWanType(left());
        trace_.add("scenario " + o_.scenarioPath + (sc_.title.empty() ? "" : ": " + sc_.title));
        trace_.add("configuration " + describeFile("/etc/config/network_sync") + "; saved changes " +
                   describeFile("/tmp/.uci/network_sync"));
        // each daemon reads the run's own copy, the bytes the runner read
        if (bus_ != sim::Bus::NONE && !writeFile(files_.scenario, scenarioText_))
            fail("cannot copy the scenario");
        if (bus_ == sim::Bus::NONE)
            trace_.add("no bus daemon (the scenario's bus is missing)");
        else if (bus_ == sim::Bus::SCRIPTED)
            startDaemon(daemonBin);
        else
            startRouter();
        // With an expected answer for the interface asked, the command's
        // output passes through the runner, which compares it; and through
        // it when tracing, standard error too.
        verdict_ = Verdict::of(sc_, o_);
        if (!command_.start(o_, files_, verdict_.expected != nullptr || trace_.on, trace_.on && !o_.closeStderr, orig_,
                            trace_))
            fail("pipe");
        if (!command_.notStarted.empty())
            return notStarted();
        double ran = 0;
        int status = command_.wait(o_, set_, left(), trace_, &ran);
        // a router program that went makes the run no case to judge
        std::string gone = router_.ended();
        cleanup();
        if (!gone.empty()) {
            command_.joinRelays();
            say(gone);
            return 125;
        }
        command_.joinRelays();
        if (trace_.on)
            writeTrace(status, ran);
        verdict_.unsure =
            sim::unreproducible(sc_, nullptr, static_cast<size_t>(sumLastFields(files_.busLog, "dropped")));
        int v = verdict_.exitStatus(sc_, o_, command_.output, status);
        // a run whose report or trace is lost is no run to go by
        return outputLost_ ? 125 : v;
    }

  private:
    Options &o_;
    sim::Scenario sc_;
    sim::Bus bus_ = sim::Bus::NONE; // what plays its bus
    std::string scenarioText_;
    struct timespec start_; // the time limit counts from here
    sigset_t set_{}, orig_{};
    sim::Trace trace_;
    OutputFile report_, traceOut_;
    bool outputLost_ = false; // the report or the trace could not be written
    const RouterPrograms &programs_;
    DaemonProcess daemon_;
    RouterDaemons router_;
    CommandProcess command_;
    Verdict verdict_;
    sim::WanType wanType_;
    const StateFiles files_;

    [[noreturn]] void fail(const std::string &m) {
        cleanup();
        die(m);
    }

    double left() const { return o_.timeoutSec - since(start_); }

    [[noreturn]] void timedOut(const char *during) {
        cleanup();
        say(std::string("timed out after ") + std::to_string(o_.timeoutSec) + " s " + during);
        _exit(124);
    }

    // Everything that can be checked before the namespace, with the
    // machine's own paths.
    void prepare(const std::string &daemonBin) {
        trace_.on = o_.trace;
        std::string err;
        limitReading(left());
        bool read = sim::loadScenario(o_.scenarioPath, sc_, err, &scenarioText_);
        limitReading(0);
        if (!read)
            die(err);
        if (left() <= 0)
            timedOut("while the scenario was read");
        // a replay with nothing to check its answer against would pass
        // whatever the command answered
        if (sc_.expect.empty() && !o_.commandStatus)
            die("scenario " + o_.scenarioPath +
                (scenarioText_.empty() ? " is empty (a capture that refused wrote nothing into it)"
                                       : " has no expect line (expect IFNAME true|false|error)") +
                ", so nothing would check the answer; --command-status gives the command's own exit status");
        if (access(o_.driver.c_str(), R_OK) != 0)
            die("simulated driver not found: " + o_.driver);
        o_.driver = absolute(o_.driver);
        // without its driver a probe would ask the kernel, and the trace
        // would blame the probe or the driver for the answer; unemulated,
        // a program this machine cannot run is told so when it starts
        if (o_.preload && !o_.command.empty()) {
            std::string other = otherProcessor(o_.command[0], o_.driver, o_.emulator.empty());
            if (!other.empty())
                die(other);
        }
        bus_ = sim::busOf(sc_);
        if (bus_ == sim::Bus::SCRIPTED && access(daemonBin.c_str(), X_OK) != 0)
            die("simulated bus daemon not found: " + daemonBin);
        if (bus_ == sim::Bus::ROUTER || bus_ == sim::Bus::SERVICE)
            for (const std::string &p : {programs_.ubusd, programs_.objectd})
                if (access(p.c_str(), X_OK) != 0)
                    die("the router's bus daemon or the object server not found: " + p);
        if (bus_ == sim::Bus::SERVICE && access(programs_.netifd.c_str(), X_OK) != 0)
            die("the scenario gives /etc/config/network, for the router's interface service, which this build lacks (" +
                (programs_.netifd.empty() ? std::string("netifd did not build") : programs_.netifd) + ")");
        if (!o_.report.empty())
            report_.prepare(o_.report, "--report");
        if (!o_.traceFile.empty())
            traceOut_.prepare(o_.traceFile, "--trace=");
        // Signals are taken synchronously, so that a stop always cleans up.
        sigemptyset(&set_);
        for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set_, s);
        struct sigaction sa {};
        sa.sa_handler = noop;
        sigaction(SIGCHLD, &sa, nullptr);
        sigprocmask(SIG_BLOCK, &set_, &orig_);
    }

    void startDaemon(const std::string &daemonBin) {
        std::string why;
        if (!daemon_.start(daemonBin, o_, files_, orig_, left(), why)) {
            if (left() <= 0)
                timedOut("while the simulated bus daemon started");
            fail(why);
        }
        trace_.add("the scripted bus daemon listening at " + o_.socketPath + " (" + sc_.scripted + ")");
    }

    // The router's own daemon, the object server, and the interface
    // service where the scenario gives its configuration.
    void startRouter() {
        std::string why;
        bool service = bus_ == sim::Bus::SERVICE;
        if (!router_.start(programs_, makeRouterRoot(programDirs()), o_, files_, service, orig_, left(), why)) {
            if (left() <= 0)
                timedOut("while the router's bus daemon started");
            fail(why);
        }
        std::string serving = std::to_string(sc_.objects.size()) + " objects of the scenario's";
        if (service)
            serving = learnedObjects();
        trace_.add("the router's bus daemon (ubusd) listening at " + o_.socketPath + "; " + serving);
    }

    // What the router's programs are given to run: their folders, their
    // libraries' and scripts' prefix.
    std::vector<std::string> programDirs() const {
        std::vector<std::string> dirs;
        for (const std::string &p : {programs_.ubusd, programs_.netifd, programs_.objectd})
            if (!p.empty())
                dirs.push_back(p.substr(0, p.rfind('/')));
        for (const std::string &d : {programs_.handlers, programs_.prefix})
            dirs.push_back(d);
        return dirs;
    }

    // The interface service's objects, as the object server found them,
    // for the decision's rules: what each answered the same call.
    std::string learnedObjects() {
        sim::Scenario learned;
        std::string err;
        if (!sim::loadScenario(files_.serviceObjects, learned, err))
            fail("the object server's list of the interface service's objects: " + err);
        std::string names;
        for (const sim::Object &o : learned.objects)
            names += (names.empty() ? "" : ", ") + o.path;
        sc_.objects = learned.objects;
        return "the router's interface service (netifd) serving " + (names.empty() ? "no interface" : names);
    }

    // Stops what still runs and writes the report; the private file
    // systems go with the namespace.
    void cleanup() {
        command_.kill();
        daemon_.stop();
        router_.stop();
        if (report_.folder < 0)
            return;
        std::ostringstream r;
        r << "bus_connections " << countLines(files_.busLog, "connect") << "\n";
        // only the scripted daemon sees bytes that are no frame
        if (bus_ == sim::Bus::SCRIPTED)
            r << "stray_bytes " << countLines(files_.busLog, "stray") << "\n";
        r << "driver_requests " << countLines(files_.driverLog, "") << "\n"
          << "driver_nonzero_bytes " << sumLastFields(files_.driverLog) << "\n"
          << "daemon_pid " << (bus_ == sim::Bus::SCRIPTED ? daemon_.pid() : router_.pid()) << "\n";
        if (!report_.write(r.str())) {
            say("cannot write the report " + report_.path + ": " + std::strerror(errno));
            outputLost_ = true;
        }
        close(report_.folder);
        report_.folder = -1;
    }

    // No answer to judge: the run failed, and says why in one line.
    int notStarted() {
        cleanup();
        command_.joinRelays();
        say(command_.notStarted);
        if (trace_.on)
            writeTrace(command_.notStartedStatus, 0);
        return outputLost_ ? 125 : command_.notStartedStatus;
    }

    void writeTrace(int status, double ran) {
        trace_.read(files_.busTrace);
        trace_.read(files_.driverTrace);
        // the router's daemon reports no connection that ends: what the
        // events show is a call without its final status
        size_t open = trace_.count(SIM_EV_CALL) - std::min(trace_.count(SIM_EV_CALL), trace_.count(SIM_EV_SENT));
        if (bus_ != sim::Bus::SCRIPTED && open > 0)
            trace_.add("the command ended with " + std::to_string(open) + (open == 1 ? " call" : " calls") +
                       " on the bus still without a final status");
        std::string out = traceText(trace_, {sc_, wanType_, o_, verdict_, command_.output, command_.errorLines, status,
                                             ran, command_.notStarted});
        if (traceOut_.folder >= 0 ? !traceOut_.write(out) : std::fputs(out.c_str(), stderr) < 0) {
            say("cannot write the trace to " + (o_.traceFile.empty() ? "standard error" : o_.traceFile) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
            outputLost_ = true;
        }
    }
};

} // namespace

} // namespace runner

int main(int argc, char **argv) {
    using namespace runner;
    try {
        Options o;
        // every path the runner needs is fixed before it enters its namespace
        const std::string dir = selfDir(argv[0]);
        o.driver = dir + "/libwanprobe-fakedrv.so";
        int rc = parseOptions(argc, argv, o);
        if (rc >= 0)
            return rc;
        const std::string prefix = WANPROBE_ROUTER_PREFIX_PATH;
        const RouterPrograms programs{WANPROBE_ROUTER_UBUSD_PATH, WANPROBE_ROUTER_NETIFD_PATH,
                                      prefix + "/lib/netifd",     prefix + "/bin",
                                      prefix + "/share/libubox",  dir + "/netifd",
                                      dir + "/wanprobe-objectd",  prefix};
        Run run(o, programs);
        return run.main(dir);
    } catch (const std::exception &e) {
        die(std::string("stopped: ") + e.what());
    }
}
