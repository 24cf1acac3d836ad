// SPDX-License-Identifier: ISC
// The router's configuration command for tests on a PC, on the
// configuration stand-in: only what the capture uses,
//   uci [-q] get PACKAGE.SECTION.OPTION
// prints the option's value (a list's values separated by spaces) and exits
// 0; 1 when it is not there or the configuration cannot be read, with the
// library's message on standard error unless -q is given.
#include <cstdio>
#include <cstring>
#include <string>

#include <uci.h>

int main(int argc, char **argv) {
    int i = 1;
    bool quiet = argc > i && std::strcmp(argv[i], "-q") == 0;
    if (quiet)
        i++;
    if (argc != i + 2 || std::strcmp(argv[i], "get") != 0) {
        std::fprintf(stderr, "usage: uci [-q] get PACKAGE.SECTION.OPTION\n");
        return 2;
    }
    std::string key = argv[i + 1];
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 1;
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
