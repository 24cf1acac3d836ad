// SPDX-License-Identifier: ISC
// The router's configuration command for tests on a PC, on the
// configuration stand-in: only what the capture uses,
//   uci [-q] [-c CONFIG-DIR] [-P SAVE-DIR] get PACKAGE.SECTION.OPTION
// prints the option's value (a list's values separated by spaces) and exits
// 0; 1 when it is not there or the configuration cannot be read, with the
// library's message on standard error unless -q is given.
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <uci.h>

#include "uci_internal.h"

int main(int argc, char **argv) {
    bool quiet = false;
    const char *confDir = nullptr, *saveDir = nullptr;
    for (int opt; (opt = getopt(argc, argv, "qc:P:")) != -1;) {
        if (opt == 'q')
            quiet = true;
        else if (opt == 'c')
            confDir = optarg;
        else if (opt == 'P')
            saveDir = optarg;
        else
            optind = argc + 1;
    }
    int i = optind;
    if (argc != i + 2 || std::strcmp(argv[i], "get") != 0) {
        std::fprintf(stderr, "usage: uci [-q] [-c CONFIG-DIR] [-P SAVE-DIR] get PACKAGE.SECTION.OPTION\n");
        return 2;
    }
    std::string key = argv[i + 1];
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 1;
    if ((confDir != nullptr && !hostuci::setConfDir(ctx, confDir)) ||
        (saveDir != nullptr && !hostuci::setSaveDir(ctx, saveDir))) {
        uci_free_context(ctx);
        return 1;
    }
    uci_ptr ptr{};
    int rc = 1;
    if (uci_lookup_ptr(ctx, &ptr, &key[0], true) != UCI_OK) {
        if (!quiet)
            uci_perror(ctx, "uci");
    } else if (ptr.o != nullptr) {
        if (ptr.o->type == UCI_TYPE_STRING) {
            std::printf("%s\n", ptr.o->v.string);
        } else {
            const char *sep = "";
            uci_element *e;
            uci_foreach_element(&ptr.o->v.list, e) {
                std::printf("%s%s", sep, e->name);
                sep = " ";
            }
            std::printf("\n");
        }
        rc = 0;
    } else if (!quiet) {
        std::fprintf(stderr, "uci: Entry not found\n");
    }
    uci_free_context(ctx);
    return rc;
}
