// SPDX-License-Identifier: ISC
// Symbols of the stand-in libraries' C API stay visible when the internal
// wire code is hidden inside a shared library.
#ifndef WANPROBE_HOST_EXPORT_H
#define WANPROBE_HOST_EXPORT_H
#define HOST_API __attribute__((visibility("default")))
#endif
