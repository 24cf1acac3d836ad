// SPDX-License-Identifier: ISC
// Hooks of the configuration stand-in for its own tests and fuzzers; the
// probe never sees them.
#ifndef WANPROBE_HOST_UCI_INTERNAL_H
#define WANPROBE_HOST_UCI_INTERNAL_H

#include <stddef.h>
#include <uci.h>

namespace hostuci {

// Reads packages from dir instead of /etc/config.
bool setConfDir(uci_context *ctx, const char *dir);

// Reads saved changes from dir instead of /tmp/.uci.
bool setSaveDir(uci_context *ctx, const char *dir);

// Parses text as the package name, as if read from its file, then applies
// changes as its saved changes when changes is not null; returns the
// library's error code and leaves the package loaded on success.
int loadText(uci_context *ctx, const char *name, const char *text, size_t len, const char *changes = nullptr,
             size_t changesLen = 0);

} // namespace hostuci

#endif
