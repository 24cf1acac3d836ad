// SPDX-License-Identifier: ISC
#include "wan_type.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <uci.h>

namespace runner {

namespace {

// The configuration library's message for a failed lookup, as the
// router's uci command prints it.
std::string uciMessage(uci_context *ctx) {
    std::fflush(stderr);
    int saved = dup(2);
    FILE *said = std::tmpfile(); // in the private /tmp
    if (saved < 0 || said == nullptr)
        return "uci: the message could not be read";
    dup2(fileno(said), 2);
    uci_perror(ctx, "uci");
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(said);
    char line[512] = "";
    if (std::fgets(line, sizeof line, said) == nullptr)
        line[0] = '\0';
    std::fclose(said);
    std::string m = line;
    return m.substr(0, m.find('\n'));
}

} // namespace

// What the configuration library makes of the WAN type here, where the
// scenario's files are in place, in the words of the router's uci command.
sim::WanType readWanType() {
    sim::WanType wt;
    const char conf[] = "/etc/config/network_sync";
    struct stat st;
    bool there = stat(conf, &st) == 0, file = there && S_ISREG(st.st_mode);
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr) {
        wt.state = sim::WanType::UNREADABLE;
        wt.text = "uci: Out of memory";
        return wt;
    }
    uci_ptr ptr{};
    char key[] = "network_sync.wan.wan_type";
    if (uci_lookup_ptr(ctx, &ptr, key, true) != UCI_OK || !file) {
        wt.state = sim::WanType::UNREADABLE;
        std::string said = uciMessage(ctx);
        wt.text = file ? said
                       : std::string(there && S_ISDIR(st.st_mode) ? "a folder, not a file, at " : "no file ") + conf +
                             " (" + said + ")";
    } else if (ptr.o != nullptr) {
        wt.state = sim::WanType::VALUE;
        if (ptr.o->type == UCI_TYPE_STRING)
            wt.text = ptr.o->v.string;
        else if (ptr.o->v.list.next != &ptr.o->v.list)
            wt.text = reinterpret_cast<uci_element *>(ptr.o->v.list.next)->name;
    }
    uci_free_context(ctx);
    return wt;
}

} // namespace runner
