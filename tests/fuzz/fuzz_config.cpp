// SPDX-License-Identifier: ISC
// Configuration file texts through the router's parser and the probe's
// lookup.
#include <uci.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The router's libuci doubles its line buffer for each line that holds a
    // NUL byte (uci_getln, file.c): a few dozen such lines ask for gigabytes.
    // The library's fault, not the probe's; the capture refuses such files.
    if (std::memchr(data, 0, size) != nullptr)
        return 0;
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 0;
    // the library's own file reader, on the bytes as a file's
    FILE *file = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr;
    uci_package *pkg = nullptr;
    if (file != nullptr && uci_import(ctx, file, "network_sync", &pkg, true) == UCI_OK) {
        char key[] = "network_sync.wan.wan_type";
        uci_ptr ptr;
        if (uci_lookup_ptr(ctx, &ptr, key, true) == UCI_OK && ptr.o != nullptr) {
            if (ptr.o->type == UCI_TYPE_STRING) {
                if (std::strlen(ptr.o->v.string) > size)
                    std::abort();
            } else {
                uci_element *e;
                uci_foreach_element(&ptr.o->v.list, e) {
                    if (std::strlen(e->name) > size)
                        std::abort();
                }
            }
        }
    }
    if (file != nullptr)
        std::fclose(file);
    uci_free_context(ctx);
    return 0;
}
