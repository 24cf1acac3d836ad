/* SPDX-License-Identifier: ISC */
/* Host stand-in for the router's libuci configuration API. */
#ifndef WANPROBE_HOST_UCI_H
#define WANPROBE_HOST_UCI_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a configuration tree whose nodes hang on circular doubly linked lists through the
   uci_list inside uci_element. A caller allocates a context, hands uci_lookup_ptr a key, reads the
   nodes found from uci_ptr and frees the context last. The values of a list option are elements
   too, walked with uci_foreach_element. */
enum {
    UCI_OK = 0,
    UCI_ERR_MEM,
    UCI_ERR_INVAL,
    UCI_ERR_NOTFOUND,
    UCI_ERR_IO,
    UCI_ERR_PARSE,
    UCI_ERR_DUPLICATE,
    UCI_ERR_UNKNOWN,
};

enum uci_type {
    UCI_TYPE_UNSPEC = 0,
    UCI_TYPE_DELTA = 1,
    UCI_TYPE_PACKAGE = 2,
    UCI_TYPE_SECTION = 3,
    UCI_TYPE_OPTION = 4,
    UCI_TYPE_PATH = 5,
    UCI_TYPE_BACKEND = 6,
    UCI_TYPE_ITEM = 7,
    UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
    UCI_TYPE_STRING = 0,
    UCI_TYPE_LIST = 1,
};

enum {
    UCI_LOOKUP_DONE = (1 << 0),
    UCI_LOOKUP_COMPLETE = (1 << 1),
    UCI_LOOKUP_EXTENDED = (1 << 2),
};

struct uci_context;
struct uci_package;
struct uci_section;

struct uci_list {
    struct uci_list *next;
    struct uci_list *prev;
};

struct uci_element {
    struct uci_list list;
    enum uci_type type;
    char *name;
};

struct uci_option {
    struct uci_element e;
    struct uci_section *section;
    /* Tells which member of v is live: the list head for UCI_TYPE_LIST, the string for
       UCI_TYPE_STRING. */
    enum uci_option_type type;
    union {
        struct uci_list list;
        char *string;
    } v;
};

struct uci_ptr {
    enum uci_type target;
    int flags;
    struct uci_package *p;
    struct uci_section *s;
    struct uci_option *o;
    /* The deepest element found, so a missing option leaves the section here. */
    struct uci_element *last;
    const char *package;
    const char *section;
    const char *option;
    const char *value;
};

struct uci_context *uci_alloc_context(void);
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);
void uci_perror(struct uci_context *ctx, const char *str);
void uci_free_context(struct uci_context *ctx);

/* walks the values of a list option: e->name is each value; libubox's
 * container_of where it was included first */
#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif
#define uci_host_list_to_element_(l) container_of(l, struct uci_element, list)
/* The step reads _ptr after the body has run, so the body must not free the current element. _list
   is evaluated again on each pass. */
#define uci_foreach_element(_list, _ptr)                                                                               \
    for ((_ptr) = uci_host_list_to_element_((_list)->next); &(_ptr)->list != (_list);                                  \
         (_ptr) = uci_host_list_to_element_((_ptr)->list.next))

#ifdef __cplusplus
}
#endif

#endif
