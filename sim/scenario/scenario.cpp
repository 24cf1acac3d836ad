// SPDX-License-Identifier: ISC
// What a scenario says, for the programs that are not the runner: the
// virtual router, the demo and the tests ask here and never read the file.
//   scenario files SCENARIO DIR   its configuration into DIR/config, its
//                                 saved changes into DIR/changes
//   scenario expect SCENARIO      "IFNAME WORD [STANDARD-ERROR]" for each expect line
//   scenario driver SCENARIO      "IFNAME 0xWORD ERROR" for each driver line (ERROR 0: it answers)
//   scenario title SCENARIO       its title
//   scenario simulated-only SCENARIO  why only the simulated router can play it, or nothing
//   scenario scripted SCENARIO        why the scripted daemon plays it, or nothing
//   scenario daemon SCENARIO          what plays its bus: router, service,
//                                     scripted or none
//   scenario packages SCENARIO        "SOURCE COMMIT DATE NAME VERSION" for each
//                                     package of its [packages] (COMMIT: the
//                                     version's 8 hex digits); nothing without
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printable.h"
#include "scenario.h"

namespace {

const char kUsage[] = "usage: scenario files SCENARIO DIR | expect SCENARIO | driver SCENARIO | title SCENARIO |\n"
                      "       simulated-only SCENARIO | scripted SCENARIO | daemon SCENARIO | packages SCENARIO\n";

int fail(const std::string &m) {
    std::fprintf(stderr, "scenario: %s\n", sim::printable(m).c_str());
    return 1;
}

int folder(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0)
        return -1;
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int files(const sim::Scenario &sc, const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot make " + dir + ": " + std::strerror(errno));
    int config = folder(dir + "/config"), changes = folder(dir + "/changes");
    std::string error;
    bool ok = config >= 0 && changes >= 0 && sim::writeScenarioFiles(sc, config, changes, error);
    if (config >= 0)
        close(config);
    if (changes >= 0)
        close(changes);
    return ok ? 0 : fail("cannot write into " + dir + (error.empty() ? "" : ": " + error));
}

// What each command but files prints of a scenario.
using Printer = void (*)(const sim::Scenario &);
const struct {
    const char *name;
    Printer print;
} kCommands[] = {
    {"title", [](const sim::Scenario &sc) { std::printf("%s\n", sim::printable(sc.title).c_str()); }},
    {"expect",
     [](const sim::Scenario &sc) {
         for (auto &e : sc.expect)
             std::printf("%s %s%s%s\n", sim::printable(e.iface).c_str(), e.word.c_str(), e.err.empty() ? "" : " ",
                         sim::printable(e.err).c_str());
     }},
    {"driver",
     [](const sim::Scenario &sc) {
         for (auto &d : sc.driver)
             std::printf("%s 0x%08x %d\n", sim::printable(d.name).c_str(), d.word, d.error);
     }},
    {"simulated-only",
     [](const sim::Scenario &sc) {
         if (!sc.simulatedOnly.empty())
             std::printf("%s\n", sim::printable(sc.simulatedOnly).c_str());
     }},
    {"scripted",
     [](const sim::Scenario &sc) {
         if (!sc.scripted.empty())
             std::printf("%s\n", sim::printable(sc.scripted).c_str());
     }},
    {"daemon", [](const sim::Scenario &sc) { std::printf("%s\n", sim::busName(sim::busOf(sc))); }},
    {"packages",
     [](const sim::Scenario &sc) {
         for (auto &p : sc.packages) {
             std::string date, commit;
             sim::packageVersion(p.version, date, commit);
             std::printf("%s %s %s %s %s\n", sim::packageSource(p.name).c_str(), commit.c_str(), date.c_str(),
                         p.name.c_str(), p.version.c_str());
         }
     }},
};

// The printer the command line names (none for files), or the exit status
// of one that asks for no scenario, or for none of the commands.
int commandLine(int argc, char **argv, Printer &print) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "--help" || what == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-') {
            fail(std::string("unknown option '") + argv[i] + "'; scenario --help gives the usage");
            return 2;
        }
    print = nullptr;
    for (const auto &c : kCommands)
        if (what == c.name)
            print = c.print;
    if (print == nullptr && what != "files") {
        fail(what.empty() ? "no command; scenario --help gives the usage"
                          : "unknown command '" + what + "'; scenario --help gives the usage");
        return 2;
    }
    if (argc != (what == "files" ? 4 : 3)) {
        fail(what + (what == "files" ? " takes a scenario and a folder" : " takes one scenario") +
             "; scenario --help gives the usage");
        return 2;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    Printer print = nullptr;
    int status = commandLine(argc, argv, print);
    if (status >= 0)
        return status;
    sim::Scenario sc;
    std::string err;
    if (!sim::loadScenario(argv[2], sc, err))
        return fail(err);
    if (print == nullptr)
        return files(sc, argv[3]);
    print(sc);
    return 0;
}
