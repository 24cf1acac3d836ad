/* SPDX-License-Identifier: ISC */
/* Host stand-in for libubox's list helpers: only container_of, which the
 * configuration header's list walk uses. Since April 2018 the router's
 * header spells it with __typeof__; before, with the GNU keyword typeof. */
#ifndef WANPROBE_HOST_LIBUBOX_LIST_H
#define WANPROBE_HOST_LIBUBOX_LIST_H

#include <stddef.h>

#ifndef container_of
#define container_of(ptr, type, member)                                                                                \
    ({                                                                                                                 \
        const __typeof__(((type *)NULL)->member) *__mptr = (ptr);                                                      \
        (type *)((char *)__mptr - offsetof(type, member));                                                             \
    })
#endif

#endif
