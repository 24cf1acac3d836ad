// SPDX-License-Identifier: ISC
// Configuration file texts through the parser and a lookup.
#include <uci.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "uci_internal.h"

// Loads the input as the text of package network_sync, looks up one option and aborts if a string
// or list value is longer than the whole input, since unquoting text can only shorten it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uci_context *ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 0;
    if (hostuci::loadText(ctx, "network_sync", reinterpret_cast<const char *>(data), size) == UCI_OK) {
        // A writable array, not a literal, because the lookup splits the key in place.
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
    uci_free_context(ctx);
    return 0;
}
