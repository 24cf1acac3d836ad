// SPDX-License-Identifier: ISC
// libuci stand-in: reads /etc/config/<package> line by line as the router's
// library does (its line buffer, its in-place word splitting, its error
// positions), applies the saved changes in /tmp/.uci/<package>, and looks up
// "package.section.option". Written in plain C style: no C++ runtime.
#include <uci.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export.h"
#include "uci_internal.h"

// Turns configuration text into a tree of packages, sections and options and answers key lookups
// from it. uci_lookup_ptr splits the key in place, loads the package on first use and resolves
// section and option; loadFile opens the file and its saved changes, and loadPackage runs one
// Parser over each. The nodes are linked through their own list member and own their strings, so
// freeing a package frees what hangs below it. Loaded packages stay on the context's list, and
// later lookups read that copy rather than the file.
struct uci_package {
    struct uci_element e;
    struct uci_list sections;
    int n_section;
};

struct uci_section {
    struct uci_element e;
    struct uci_list options;
    struct uci_package *package;
    char *type;
};

struct uci_context {
    struct uci_list root;
    // Result of the last load or lookup, which uci_perror turns into text.
    int err;
    // position of the last parse error
    const char *reason;
    int line;
    size_t byte;
    // NULL until set, which makes loadFile fall back to kConfDir; savedir does the same with
    // kSaveDir.
    char *confdir;
    char *savedir;
};

namespace {

const char kConfDir[] = "/etc/config";
const char kSaveDir[] = "/tmp/.uci";
// Only the starting size of the line buffer; Parser::grow doubles it for longer lines.
const size_t kLineBuf = 32;

// ---- lists and elements ----------------------------------------------------

void listInit(uci_list *l) {
    // An empty list is a head linked to itself, so a zeroed head must pass through here before it
    // is walked or added to.
    l->next = l->prev = l;
}

// inserts item after pos
void listInsert(uci_list *pos, uci_list *item) {
    item->next = pos->next;
    item->prev = pos;
    pos->next->prev = item;
    pos->next = item;
}

void listDel(uci_list *item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    // Linked to itself again, so that unlinking the same element twice does not touch its former
    // neighbours.
    listInit(item);
}

uci_element *elementOf(uci_list *l) {
    return reinterpret_cast<uci_element *>(reinterpret_cast<char *>(l) - offsetof(uci_element, list));
}

uci_option *optionOf(uci_element *e) {
    // Holds only while e is the first member of uci_option; the casts for sections and packages
    // below rest on the same layout.
    return reinterpret_cast<uci_option *>(e);
}

uci_section *sectionOf(uci_element *e) {
    return reinterpret_cast<uci_section *>(e);
}

uci_package *packageOf(uci_element *e) {
    return reinterpret_cast<uci_package *>(e);
}

// the first element of the list with that name, as the library walks it
uci_element *findElement(uci_list *head, const char *name) {
    for (uci_list *l = head->next; l != head; l = l->next)
        if (strcmp(elementOf(l)->name, name) == 0)
            return elementOf(l);
    return nullptr;
}

void *allocElement(size_t size, uci_type type, const char *name) {
    uci_element *e = static_cast<uci_element *>(calloc(1, size));
    if (e == nullptr)
        return nullptr;
    e->name = strdup(name);
    if (e->name == nullptr) {
        free(e);
        return nullptr;
    }
    e->type = type;
    // Linked to itself until it is inserted, so freeElement can also drop a node that never
    // reached a list.
    listInit(&e->list);
    return e;
}

void freeElement(uci_element *e) {
    listDel(&e->list);
    free(e->name);
    free(e);
}

// Calls destroy on every element of a list, each unlinking and freeing its
// own; the next one is read first.
template <typename Destroy> void drain(uci_list *head, Destroy destroy) {
    // destroy may leave the element in place, as delListValue does for values that differ. It must
    // not free the element after it, which is already held in next.
    for (uci_list *l = head->next, *next = nullptr; l != head; l = next) {
        next = l->next;
        destroy(elementOf(l));
    }
}

void freeOption(uci_option *o) {
    if (o->type == UCI_TYPE_LIST)
        drain(&o->v.list, freeElement);
    else
        free(o->v.string);
    freeElement(&o->e);
}

void freeSection(uci_section *s) {
    drain(&s->options, [](uci_element *e) { freeOption(optionOf(e)); });
    free(s->type);
    freeElement(&s->e);
}

void freePackage(uci_package *p) {
    drain(&p->sections, [](uci_element *e) { freeSection(sectionOf(e)); });
    freeElement(&p->e);
}

// Links the option only once both strings are copied, so a failure leaves the section's list
// untouched.
uci_option *newStringOption(uci_section *s, const char *name, const char *value, uci_list *after) {
    uci_option *o = static_cast<uci_option *>(allocElement(sizeof(uci_option), UCI_TYPE_OPTION, name));
    if (o == nullptr)
        return nullptr;
    o->v.string = strdup(value);
    if (o->v.string == nullptr) {
        freeElement(&o->e);
        return nullptr;
    }
    o->section = s;
    o->type = UCI_TYPE_STRING;
    listInsert(after, &o->e.list);
    return o;
}

bool appendItem(uci_option *o, const char *value) {
    uci_element *e = static_cast<uci_element *>(allocElement(sizeof(uci_element), UCI_TYPE_ITEM, value));
    if (e == nullptr)
        return false;
    // The head's prev is the tail, so inserting after it appends and keeps the values in the order
    // they came.
    listInsert(o->v.list.prev, &e->list);
    return true;
}

// djb hash over the type, as unnamed sections are named
unsigned typeHash(const char *type) {
    unsigned h = 5381;
    for (const char *c = type; *c; c++)
        h = ((h << 5) + h) + static_cast<unsigned>(*c);
    return h & 0x7FFFFFFF;
}

uci_section *newSection(uci_package *p, const char *type, const char *name) {
    char autoname[16];
    bool anonymous = name == nullptr || name[0] == '\0';
    // Named sections count too, and a deletion does not lower the number, so an automatic name
    // carries the order of creation. A section reopened by config does not come through here.
    p->n_section++;
    if (anonymous) {
        // The low byte of the count, then the low 16 bits of the hash. Type "a" hashes to 5381 *
        // 33 + 97 = 177670, which is 0xb606 modulo 65536, so as the first section it is named
        // cfg01b606.
        snprintf(autoname, sizeof autoname, "cfg%02x%04x", p->n_section & 0xff, typeHash(type) % (1u << 16));
        name = autoname;
    }
    uci_section *s = static_cast<uci_section *>(allocElement(sizeof(uci_section), UCI_TYPE_SECTION, name));
    if (s == nullptr)
        return nullptr;
    s->type = strdup(type);
    if (s->type == nullptr) {
        freeElement(&s->e);
        return nullptr;
    }
    listInit(&s->options);
    s->package = p;
    listInsert(p->sections.prev, &s->e.list);
    return s;
}

// ---- names -----------------------------------------------------------------

// name: letters, digits and '_' only (and '-' for a package); otherwise any
// printable character but the space
bool validStr(const char *str, bool name, bool package) {
    if (*str == '\0')
        return false;
    for (; *str; str++) {
        unsigned char c = static_cast<unsigned char>(*str);
        // Example: lan-1 passes as a type or a package, but not as a section or option name.
        if (isalnum(c) || c == '_')
            continue;
        if (c == '-' && package)
            continue;
        if (name || c < 33 || c > 126)
            return false;
    }
    return true;
}

bool validName(const char *s) {
    return validStr(s, true, false);
}

bool validType(const char *s) {
    return validStr(s, false, false);
}

bool validPackage(const char *s) {
    return validStr(s, false, true);
}

// An empty text passes, and so do tabs and bytes from 127 up; line breaks and the other control
// characters below 32 do not.
bool validText(const char *s) {
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\r' || c == '\n' || (c < 32 && c != '\t'))
            return false;
    }
    return true;
}

// ---- setting values --------------------------------------------------------

// A key split as the library splits "package.section.option=value".
struct Ptr {
    // The four strings are borrowed from the key text, the parser's buffer or a section's name,
    // and last only as long as that storage does.
    char *package = nullptr;
    char *section = nullptr;
    char *option = nullptr;
    char *value = nullptr;
    // Set when the section part is not a plain name, such as @type[0]; both callers of splitKey
    // then turn the key down.
    bool extended = false;
    uci_package *p = nullptr;
    uci_section *s = nullptr;
    uci_option *o = nullptr;
    bool complete = false;
};

// false when the key is malformed
bool splitKey(Ptr *ptr, char *str) {
    // The value is cut off first, so dots in it do not split: net.lan.ratio=1.5 gives net, lan,
    // ratio and 1.5.
    char *eq = strchr(str, '=');
    if (eq != nullptr) {
        *eq = '\0';
        ptr->value = eq + 1;
    }
    ptr->package = strsep(&str, ".");
    ptr->section = strsep(&str, ".");
    if (ptr->section != nullptr) {
        ptr->option = strsep(&str, ".");
        // A fourth part, as in a.b.c.d, makes the key malformed. For a.b strsep has already set
        // str to null, so option stays null.
        if (ptr->option != nullptr && strsep(&str, ".") != nullptr)
            return false;
    }
    if (!validPackage(ptr->package))
        return false;
    if (ptr->section != nullptr && !validName(ptr->section))
        ptr->extended = true;
    if (ptr->option != nullptr && !validName(ptr->option))
        return false;
    return ptr->value == nullptr || validText(ptr->value);
}

// Needs ptr->p to be set. Fills s and o as far as the parts exist; complete means that each named
// part was found. For net.lan.dns without a dns option, s is set, o is null and complete stays
// false.
void resolve(Ptr *ptr) {
    ptr->complete = false;
    ptr->s = nullptr;
    ptr->o = nullptr;
    if (ptr->section == nullptr) {
        ptr->complete = true;
        return;
    }
    uci_element *e = findElement(&ptr->p->sections, ptr->section);
    if (e == nullptr)
        return;
    ptr->s = sectionOf(e);
    if (ptr->option != nullptr) {
        e = findElement(&ptr->s->options, ptr->option);
        if (e == nullptr)
            return;
        ptr->o = optionOf(e);
    }
    ptr->complete = true;
}

// Results of the editing calls: done, refused (the change is not applied)
// or out of memory.
enum Edit { kDone, kRefused, kNoMem };

Edit deleteTarget(Ptr *ptr) {
    if (!ptr->complete || ptr->s == nullptr)
        return kRefused;
    if (ptr->o != nullptr && ptr->o->type == UCI_TYPE_LIST && ptr->value != nullptr && ptr->value[0]) {
        // a value names the list entry to remove by its index
        int index = 0;
        if (sscanf(ptr->value, "%d", &index) != 1)
            return kRefused;
        // Counts index down along the list, so 1 removes the second entry. An index past the end
        // removes nothing and is still reported as done.
        for (uci_list *l = ptr->o->v.list.next; l != &ptr->o->v.list; l = l->next)
            if (index-- == 0) {
                freeElement(elementOf(l));
                break;
            }
        return kDone;
    }
    if (ptr->o != nullptr) {
        freeOption(ptr->o);
        ptr->o = nullptr;
    } else {
        freeSection(ptr->s);
        ptr->s = nullptr;
    }
    return kDone;
}

// the library's uci_set, with ptr resolved by the caller
Edit setValue(Ptr *ptr) {
    // A missing section is accepted only when the key names a section and no option, which is the
    // case that creates it.
    if (ptr->value == nullptr || (ptr->s == nullptr && (ptr->option != nullptr || ptr->section == nullptr)))
        return kRefused;
    if (ptr->option == nullptr && ptr->value[0] && !validType(ptr->value))
        return kRefused;
    if (ptr->value[0] == '\0')
        // setting something to nothing removes it, when it is there
        return ptr->complete ? deleteTarget(ptr) : kDone;
    if (ptr->option != nullptr && ptr->o == nullptr) {
        ptr->o = newStringOption(ptr->s, ptr->option, ptr->value, ptr->s->options.prev);
        return ptr->o ? kDone : kNoMem;
    }
    if (ptr->option == nullptr && ptr->s == nullptr) {
        ptr->s = newSection(ptr->p, ptr->value, ptr->section);
        return ptr->s ? kDone : kNoMem;
    }
    if (ptr->o != nullptr) {
        uci_option *old = ptr->o;
        // An unchanged string keeps its node, so pointers to it stay valid.
        if (old->type == UCI_TYPE_STRING && strcmp(old->v.string, ptr->value) == 0)
            return kDone;
        // the new value takes the old one's place
        ptr->o = newStringOption(ptr->s, ptr->option, ptr->value, &old->e.list);
        if (ptr->o == nullptr)
            return kNoMem;
        // Freed only after the new node is linked: the old link gave the place, and a failed
        // allocation leaves the old value standing.
        freeOption(old);
        return kDone;
    }
    // What remains is an existing section with no option named: its type is replaced and its
    // options stay.
    char *type = strdup(ptr->value);
    if (type == nullptr)
        return kNoMem;
    free(ptr->s->type);
    ptr->s->type = type;
    return kDone;
}

// the library's uci_add_list
Edit addListValue(Ptr *ptr) {
    if (ptr->s == nullptr || ptr->value == nullptr || ptr->option == nullptr)
        return kRefused;
    uci_option *old = ptr->o;
    if (old != nullptr && old->type == UCI_TYPE_LIST)
        return appendItem(old, ptr->value) ? kDone : kNoMem;
    // a new list, in place of a plain option if there is one: its value first
    uci_option *o = static_cast<uci_option *>(allocElement(sizeof(uci_option), UCI_TYPE_OPTION, ptr->option));
    if (o == nullptr)
        return kNoMem;
    o->section = ptr->s;
    o->type = UCI_TYPE_LIST;
    listInit(&o->v.list);
    // Placed right after the old option, which is removed below, or at the end of the section when
    // there was none.
    listInsert(old ? &old->e.list : ptr->s->options.prev, &o->e.list);
    // A plain option holding a, with b added, becomes the list a, b. On failure only the new node
    // is freed and the old option stays.
    if ((old != nullptr && !appendItem(o, old->v.string)) || !appendItem(o, ptr->value)) {
        freeOption(o);
        return kNoMem;
    }
    if (old != nullptr)
        freeOption(old);
    ptr->o = o;
    return kDone;
}

Edit reorder(Ptr *ptr) {
    if (!ptr->complete || ptr->s == nullptr)
        return kRefused;
    unsigned long to = strtoul(ptr->value, nullptr, 10);
    uci_list *head = &ptr->p->sections, *after = head;
    // Unlinked first, so the position counts the other sections only: with a, b, c, moving a to 1
    // steps over b and gives b, a, c. A number past the end puts the section last.
    listDel(&ptr->s->e.list);
    for (uci_list *l = head->next; l != head && to > 0; l = l->next, to--)
        after = l;
    listInsert(after, &ptr->s->e.list);
    return kDone;
}

Edit renameTarget(Ptr *ptr) {
    if (!ptr->complete || ptr->s == nullptr)
        return kRefused;
    uci_element *e = ptr->o ? &ptr->o->e : &ptr->s->e;
    // Copied before the old name is freed, so want of memory leaves the name as it was.
    char *name = strdup(ptr->value);
    if (name == nullptr)
        return kNoMem;
    free(e->name);
    e->name = name;
    return kDone;
}

Edit delListValue(Ptr *ptr) {
    if (ptr->s == nullptr || ptr->value == nullptr)
        return kRefused;
    // Nothing to remove counts as done; a plain option is left alone even when its value matches.
    if (ptr->o == nullptr || ptr->o->type != UCI_TYPE_LIST)
        return kDone;
    // Removes each equal entry, not just the first. The option itself stays, even when its list
    // ends up empty.
    drain(&ptr->o->v.list, [ptr](uci_element *e) {
        if (strcmp(e->name, ptr->value) == 0)
            freeElement(e);
    });
    return kDone;
}

// ---- the line reader and parser --------------------------------------------

struct Parser {
    // Borrowed: whoever opened the stream closes it. buf is freed by loadPackage, since Parser has
    // no destructor.
    FILE *file;
    char *buf = nullptr;
    size_t bufsz = 0;
    // Read position in buf. Offsets are kept across reads instead of pointers, because grow may
    // move the buffer.
    size_t pos = 0;
    // Offset just past the text last read. It is kept apart because the NULs written while
    // splitting make strlen useless for finding the end.
    size_t filled = 0;
    int line = 0;
    int err = UCI_OK; // set once; every step returns when it is
    const char *reason = nullptr;
    size_t errByte = 0;
    int errLine = 0;
    uci_package *pkg = nullptr;
    uci_section *section = nullptr;

    char cur() const { return buf[pos]; }
    char *str(size_t ofs) { return buf + ofs; }

    // The first failure wins, so the position reported is where parsing first went wrong. errByte
    // is an offset into buf, which for a value spread over several lines counts from the start of
    // the first.
    void fail(const char *why) {
        if (err != UCI_OK)
            return;
        err = UCI_ERR_PARSE;
        reason = why;
        errByte = pos;
        errLine = line;
    }

    void noMem() {
        if (err == UCI_OK)
            err = UCI_ERR_MEM;
    }

    // When realloc fails the old buffer stays in buf, so loadPackage can still free it.
    bool grow() {
        char *n = static_cast<char *>(realloc(buf, bufsz * 2));
        if (n == nullptr) {
            noMem();
            return false;
        }
        buf = n;
        bufsz *= 2;
        return true;
    }

    // Reads the next line into the buffer at offset, with fgets: a NUL byte
    // ends what one fgets call gave, and the next call writes over it.
    void getln(size_t offset) {
        if (buf == nullptr) {
            buf = static_cast<char *>(malloc(kLineBuf));
            if (buf == nullptr) {
                noMem();
                return;
            }
            bufsz = kLineBuf;
        }
        // fgets needs room for at least one character and its NUL.
        if (offset >= bufsz - 1 && !grow())
            return;
        size_t ofs = offset;
        for (;;) {
            char *p = buf + ofs;
            // Marks the read as empty beforehand: at end of file fgets leaves the buffer alone,
            // and the callers look for this NUL to see that nothing came.
            p[0] = '\0';
            if (fgets(p, static_cast<int>(bufsz - ofs), file) == nullptr || p[0] == '\0')
                return;
            ofs += strlen(p);
            filled = ofs;
            if (buf[ofs - 1] == '\n') {
                // Counts line ends, so continuation lines are included and a last line without a
                // newline is not.
                line++;
                return;
            }
            // A 40-byte line takes two reads: 31 bytes fill the first buffer of 32, it doubles to
            // 64, and the rest is read in at offset 31.
            if (ofs >= bufsz - 1 && !grow())
                return;
        }
    }

    void skipSpace() {
        while (cur() && isspace(static_cast<unsigned char>(cur())))
            pos++;
    }

    // Relies on target never being ahead of pos: decoding only drops characters, so the write
    // cannot overtake text still to be read.
    void addc(size_t *target) { buf[(*target)++] = buf[pos++]; }

    // false when the backslash ended the line and the next one was read
    bool backslash() {
        pos++;
        char c = cur();
        // A carriage return before the final newline belongs to the line end too. The next line is
        // read over the break, so neither the backslash nor the break reaches the value.
        if (c == '\0' || c == '\n' || (c == '\r' && buf[pos + 1] == '\n' && buf[pos + 2] == '\0')) {
            getln(pos);
            return false;
        }
        return true;
    }

    void quoted(size_t *target, char q) {
        // Runs until the closing quote. A line break inside the quotes is copied like any other
        // character and stays in the value, and within single quotes a backslash is plain text.
        while (err == UCI_OK) {
            char c = cur();
            if (c == q) {
                pos++;
                return;
            }
            if (c == '\0') {
                // the value goes on in the next line
                getln(pos);
                if (cur() == '\0')
                    fail(q == '\'' ? "EOF with unterminated '" : "EOF with unterminated \"");
            } else if (c == '\\' && q == '"') {
                if (backslash())
                    addc(target);
            } else {
                addc(target);
            }
        }
    }

    // Decodes one word in place, from pos to target.
    void word(size_t *target) {
        // Quoted and bare pieces join into one word: the seven characters a"b c"d become the five
        // characters ab cd, written from the word's own start.
        do {
            switch (cur()) {
            case '\'':
            case '"':
                pos++;
                quoted(target, buf[pos - 1]);
                if (err != UCI_OK)
                    return;
                break;
            case '#':
                // Cuts off the rest of the line, so a later argument finds the end. This also
                // happens in the middle of a word: a#b yields a.
                buf[pos] = '\0';
                goto done;
            case '\0':
            case ';':
                goto done;
            case '\\':
                // In a do-while, continue goes to the condition, so a next line that starts with a
                // blank ends the word there.
                if (!backslash())
                    continue;
                addc(target);
                break;
            default:
                addc(target);
                break;
            }
        } while (err == UCI_OK && cur() && !isspace(static_cast<unsigned char>(cur())));
    done:
        if (err != UCI_OK)
            return;
        // the separator is overwritten by the terminator below
        if (cur() && cur() != ';')
            pos++;
        // When nothing was dropped, target is the separator's own position. Had pos stayed there,
        // the next argument would take this NUL for the end of the line.
        buf[*target] = '\0';
    }

    // Returns the argument's offset, since a later read may move buf. A missing argument shows as
    // an empty string at that offset and is an error only when required is set.
    size_t nextArg(bool required, bool name, bool package) {
        skipSpace();
        size_t val = pos, target = pos;
        // A semicolon where a word would begin gives an empty argument and is stepped over, so
        // parseLine can go on with another command behind it.
        if (cur() == ';') {
            buf[pos] = '\0';
            pos++;
        } else {
            word(&target);
        }
        if (err != UCI_OK)
            return val;
        if (required && buf[val] == '\0')
            fail("insufficient arguments");
        else if (name && buf[val] != '\0' && !validStr(str(val), true, package))
            fail("invalid character in name field");
        return val;
    }

    void assertEol() {
        skipSpace();
        size_t rest = nextArg(false, false, false);
        if (err == UCI_OK && buf[rest] != '\0')
            fail("too many arguments");
    }

    // Steps over the keyword that strtok cut out; false (and an error) when
    // the line read ends with it.
    bool keyword(const char *without) {
        // The length from pos covers skipped blanks and the word, up to the NUL strtok_r wrote.
        // When the last line is just config with no newline, 0 + 6 + 1 = 7 lies past filled = 6,
        // so there is no argument to read.
        size_t next = pos + strlen(str(pos)) + 1;
        if (next > filled) {
            fail(without);
            return false;
        }
        pos = next;
        return true;
    }

    void package() {
        if (!keyword("package without name"))
            return;
        nextArg(true, true, true);
        if (err == UCI_OK)
            assertEol();
        // a single package is loaded: the name in the file is not used
    }

    void config() {
        if (!keyword("config without name"))
            return;
        size_t typeOfs = nextArg(true, false, false);
        if (err != UCI_OK)
            return;
        if (!validType(str(typeOfs))) {
            fail("invalid character in type field");
            return;
        }
        size_t nameOfs = nextArg(false, true, false);
        if (err == UCI_OK)
            assertEol();
        if (err != UCI_OK)
            return;
        // Turned into pointers only now, because reading the arguments above may have moved buf.
        const char *type = str(typeOfs), *name = str(nameOfs);
        if (name[0] == '\0') {
            section = newSection(pkg, type, nullptr);
            if (section == nullptr)
                noMem();
            return;
        }
        // A repeated name with the same type reopens the earlier section, and the options that
        // follow add to it or replace its values.
        uci_element *e = findElement(&pkg->sections, name);
        if (e != nullptr && strcmp(sectionOf(e)->type, type) != 0) {
            fail("section of different type overwrites prior section with same name");
            return;
        }
        if (e != nullptr) {
            section = sectionOf(e);
            return;
        }
        section = newSection(pkg, type, name);
        if (section == nullptr)
            noMem();
    }

    void option(bool list) {
        if (section == nullptr) {
            fail("option/list command found before the first section");
            return;
        }
        if (!keyword("option without name"))
            return;
        size_t nameOfs = nextArg(true, true, false);
        if (err != UCI_OK)
            return;
        size_t valueOfs = nextArg(false, false, false);
        if (err == UCI_OK)
            assertEol();
        if (err != UCI_OK)
            return;
        // Filled by hand from the current section instead of through resolve. complete therefore
        // stays false, and setValue takes an empty value as nothing to do: after option a 1, the
        // line option a '' leaves a at 1.
        Ptr ptr;
        ptr.p = pkg;
        ptr.s = section;
        ptr.section = section->e.name;
        ptr.option = str(nameOfs);
        ptr.value = str(valueOfs);
        uci_element *e = findElement(&section->options, ptr.option);
        ptr.o = e ? optionOf(e) : nullptr;
        // not a lookup: an empty value changes nothing
        Edit r = list ? addListValue(&ptr) : setValue(&ptr);
        if (r == kNoMem)
            noMem();
    }

    // The first letter alone is enough: c stands for config and o for option.
    static bool is(const char *word, const char *keyword) {
        return word[0] == keyword[0] && (word[1] == '\0' || strcmp(word + 1, keyword + 1) == 0);
    }

    void parseLine() {
        skipSpace();
        // Each pass handles one command. After the last one pos rests on the terminating NUL,
        // strtok_r finds no word and the line is finished.
        while (err == UCI_OK) {
            char *saved = nullptr;
            char *w = strtok_r(str(pos), " \t", &saved);
            // pos stays where the search began, also when it skipped blanks
            if (w == nullptr || w[0] == '#')
                return;
            if (is(w, "package"))
                package();
            else if (is(w, "config"))
                config();
            else if (is(w, "option"))
                option(false);
            else if (is(w, "list"))
                option(true);
            else
                fail("invalid command");
        }
    }

    void run() {
        // A last line without a newline sets the end-of-file mark while it is being read, and is
        // still parsed in the same pass.
        while (err == UCI_OK && !feof(file)) {
            pos = 0;
            getln(0);
            if (err == UCI_OK && buf[0])
                parseLine();
        }
    }

    // One saved change; a line that does not parse, or whose change cannot
    // be made, is passed over.
    void change() {
        size_t argOfs = nextArg(false, false, false);
        // The change must be a single word filling the whole line, so a value with blanks has to
        // be quoted.
        if (err != UCI_OK || cur() != '\0')
            return;
        char *arg = str(argOfs);
        char cmd = '=';
        // strchr would also match the terminating NUL, hence the test for an empty argument.
        // Without a sign the change is a plain set; a plus sign is stripped and takes the same
        // default case.
        if (arg[0] != '\0' && strchr("^-@+|~", arg[0]) != nullptr)
            cmd = *arg++;
        Ptr ptr;
        if (!splitKey(&ptr, arg) || ptr.section == nullptr || ptr.extended)
            return;
        // ^ moves a whole section and needs a position, @ needs a valid new name, and | and ~ work
        // on an option. reorder and renameTarget use the value without testing it for null, so
        // these checks must come first.
        if ((cmd == '^' && (ptr.value == nullptr || ptr.option != nullptr)) ||
            (cmd == '@' && (ptr.value == nullptr || !validName(ptr.value))) ||
            ((cmd == '|' || cmd == '~') && ptr.option == nullptr))
            return;
        if (strcmp(ptr.package, pkg->e.name) != 0)
            return;
        ptr.p = pkg;
        // Looked up afresh for each line, since earlier changes may have added, renamed or freed
        // the nodes.
        resolve(&ptr);
        Edit r = kDone;
        switch (cmd) {
        case '^':
            r = reorder(&ptr);
            break;
        case '@':
            r = renameTarget(&ptr);
            break;
        case '-':
            r = deleteTarget(&ptr);
            break;
        case '|':
            r = addListValue(&ptr);
            break;
        case '~':
            r = delListValue(&ptr);
            break;
        default:
            r = setValue(&ptr);
            break;
        }
        if (r == kNoMem)
            noMem();
    }

    void runChanges() {
        while (err != UCI_ERR_MEM && !feof(file)) {
            pos = 0;
            // An error lasts for one line only; want of memory is what stops the loop early. A
            // parse error left by the last line is cleared after the loop.
            err = UCI_OK;
            getln(0);
            if (err == UCI_OK && buf[0])
                change();
        }
        if (err != UCI_ERR_MEM)
            err = UCI_OK;
    }
};

void setError(uci_context *ctx, int err) {
    ctx->err = err;
}

// Opens a file as the library does: anything that is not a regular file
// (a folder, a FIFO, a dangling link, a link loop) is not found.
FILE *openStream(const char *path, int *err) {
    struct stat st;
    if (stat(path, &st) < 0 || !S_ISREG(st.st_mode)) {
        *err = UCI_ERR_NOTFOUND;
        return nullptr;
    }
    // no waiting on a FIFO put in place after the check
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The type is checked again on the descriptor, as the path may have been replaced since stat.
    // The shared lock waits for a holder of an exclusive one and is released when the stream is
    // closed.
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_SH) < 0) {
        if (fd >= 0)
            close(fd);
        *err = UCI_ERR_IO;
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    // On success the stream owns the descriptor. On failure errno is read before close, which
    // could change it.
    if (f == nullptr) {
        *err = errno == ENOMEM ? UCI_ERR_MEM : UCI_ERR_IO;
        close(fd);
    }
    return f;
}

char *joinPath(const char *dir, const char *name) {
    size_t n = strlen(dir) + 1 + strlen(name) + 1;
    char *path = static_cast<char *>(malloc(n));
    if (path != nullptr)
        snprintf(path, n, "%s/%s", dir, name);
    return path;
}

// Parses a package from file and, when changes is set, applies them; on
// success the package is on the context's list.
int loadPackage(uci_context *ctx, const char *name, FILE *file, FILE *changes) {
    uci_package *p = static_cast<uci_package *>(allocElement(sizeof(uci_package), UCI_TYPE_PACKAGE, name));
    if (p == nullptr)
        return UCI_ERR_MEM;
    listInit(&p->sections);
    Parser ps{file};
    ps.pkg = p;
    ps.run();
    free(ps.buf);
    // A parse error drops the whole package, including sections already read. reason points at a
    // string literal, so it outlives the parser.
    if (ps.err != UCI_OK) {
        freePackage(p);
        ctx->reason = ps.reason;
        ctx->line = ps.errLine;
        ctx->byte = ps.errByte;
        return ps.err;
    }
    listInsert(ctx->root.prev, &p->e.list);
    if (changes != nullptr) {
        // A parser of its own, so positions in the saved changes do not mix with those of the
        // file; its reason and line are not passed on to the context.
        Parser pc{changes};
        pc.pkg = p;
        pc.runChanges();
        free(pc.buf);
        if (pc.err != UCI_OK)
            return pc.err;
    }
    return UCI_OK;
}

int loadFile(uci_context *ctx, const char *name) {
    char *path = joinPath(ctx->confdir ? ctx->confdir : kConfDir, name);
    if (path == nullptr)
        return UCI_ERR_MEM;
    int err = UCI_OK;
    // The stream keeps its shared lock until the fclose at the end, so the file stays locked while
    // the saved changes are applied.
    FILE *file = openStream(path, &err);
    free(path);
    if (file == nullptr)
        return err;
    int rc = UCI_OK;
    FILE *changes = nullptr;
    char *savePath = joinPath(ctx->savedir ? ctx->savedir : kSaveDir, name);
    if (savePath == nullptr) {
        rc = UCI_ERR_MEM;
    } else {
        // no saved changes, or none that can be read, is no error; saved
        // changes passed over for want of memory would change the answer
        int changesErr = UCI_OK;
        changes = openStream(savePath, &changesErr);
        free(savePath);
        if (changes == nullptr && changesErr == UCI_ERR_MEM)
            rc = UCI_ERR_MEM;
    }
    if (rc == UCI_OK)
        rc = loadPackage(ctx, name, file, changes);
    if (changes != nullptr)
        fclose(changes);
    fclose(file);
    return rc;
}

const char *errorText(int err) {
    switch (err) {
    case UCI_OK:
        return "Success";
    case UCI_ERR_MEM:
        return "Out of memory";
    case UCI_ERR_INVAL:
        return "Invalid argument";
    case UCI_ERR_NOTFOUND:
        return "Entry not found";
    case UCI_ERR_IO:
        return "I/O error";
    case UCI_ERR_PARSE:
        return "Parse error";
    case UCI_ERR_DUPLICATE:
        return "Duplicate entry";
    default:
        return "Unknown error";
    }
}

// Copies first and frees afterwards, so a failure keeps the old string in the slot.
bool replaceString(char **slot, const char *value) {
    char *d = strdup(value);
    if (d == nullptr)
        return false;
    free(*slot);
    *slot = d;
    return true;
}

void unload(uci_context *ctx, const char *name) {
    uci_element *e = findElement(&ctx->root, name);
    if (e != nullptr)
        freePackage(packageOf(e));
}

} // namespace

namespace hostuci {

bool setConfDir(uci_context *ctx, const char *dir) {
    return replaceString(&ctx->confdir, dir);
}

bool setSaveDir(uci_context *ctx, const char *dir) {
    return replaceString(&ctx->savedir, dir);
}

int loadText(uci_context *ctx, const char *name, const char *text, size_t len, const char *changes, size_t changesLen) {
    // Drops a loaded package of the same name, so lookups find the new text; pointers into the old
    // tree are dead from here on.
    unload(ctx, name);
    // fmemopen needs a buffer of at least one byte
    FILE *file = fmemopen(const_cast<char *>(len ? text : ""), len ? len : 1, "r");
    FILE *delta =
        changes ? fmemopen(const_cast<char *>(changesLen ? changes : ""), changesLen ? changesLen : 1, "r") : nullptr;
    int rc = UCI_ERR_MEM;
    if (file != nullptr && (changes == nullptr || delta != nullptr)) {
        if (len == 0)
            fgetc(file); // at the end: an empty text
        if (delta != nullptr && changesLen == 0)
            fgetc(delta);
        rc = loadPackage(ctx, name, file, delta);
    }
    if (delta != nullptr)
        fclose(delta);
    if (file != nullptr)
        fclose(file);
    setError(ctx, rc);
    return rc;
}

} // namespace hostuci

extern "C" {

HOST_API struct uci_context *uci_alloc_context(void) {
    // Zeroed memory leaves both folders unset and err at UCI_OK; only the list head needs setting
    // up by hand.
    uci_context *ctx = static_cast<uci_context *>(calloc(1, sizeof *ctx));
    if (ctx != nullptr)
        listInit(&ctx->root);
    return ctx;
}

HOST_API void uci_free_context(struct uci_context *ctx) {
    if (ctx == nullptr) {
        // the router's library dereferences it: a caller that frees a
        // context it never got must fail here just as loudly
        static const char says[] = "uci_free_context: NULL configuration context\n";
        if (write(2, says, sizeof says - 1) < 0) {
            // nothing more to say
        }
        abort();
    }
    // The nodes go with the context, so p, s, o and last of an earlier uci_ptr must not be used
    // after this.
    drain(&ctx->root, [](uci_element *e) { freePackage(packageOf(e)); });
    free(ctx->confdir);
    free(ctx->savedir);
    free(ctx);
}

HOST_API int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended) {
    if (ctx == nullptr)
        return UCI_ERR_INVAL;
    (void)extended; // "@type[n]" sections are not offered by the stand-in
    Ptr key;
    // splitKey writes NULs into str, and the strings in ptr point into it, so the caller must pass
    // writable text and keep it alive as long as ptr is used.
    if (ptr == nullptr || str == nullptr || !splitKey(&key, str) || key.extended) {
        setError(ctx, ptr == nullptr || str == nullptr || key.extended ? UCI_ERR_INVAL : UCI_ERR_PARSE);
        return ctx->err;
    }
    memset(ptr, 0, sizeof *ptr);
    ptr->package = key.package;
    ptr->section = key.section;
    ptr->option = key.option;
    ptr->value = key.value;
    ptr->target = key.option ? UCI_TYPE_OPTION : key.section ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;
    ptr->flags = UCI_LOOKUP_DONE;

    // A package already on the list is not read again, so later edits to its file do not show in
    // lookups through this context.
    uci_element *e = findElement(&ctx->root, key.package);
    if (e == nullptr) {
        // the name becomes part of a path
        if (!validStr(key.package, true, true)) {
            // splitKey lets any printable character into the package part, so a key such as a/b
            // gets this far and is refused before a path is built from it.
            setError(ctx, UCI_ERR_INVAL);
            return UCI_ERR_INVAL;
        }
        int rc = loadFile(ctx, key.package);
        if (rc != UCI_OK) {
            setError(ctx, rc);
            return rc;
        }
        e = findElement(&ctx->root, key.package);
    }
    key.p = packageOf(e);
    ptr->p = key.p;
    ptr->last = e;
    // A missing section or option still ends in UCI_OK. The caller can tell from the absent
    // UCI_LOOKUP_COMPLETE flag, while last stays at the deepest element found.
    resolve(&key);
    ptr->s = key.s;
    ptr->o = key.o;
    if (key.o != nullptr)
        ptr->last = &key.o->e;
    else if (key.s != nullptr)
        ptr->last = &key.s->e;
    if (key.complete)
        ptr->flags |= UCI_LOOKUP_COMPLETE;
    setError(ctx, UCI_OK);
    return UCI_OK;
}

HOST_API void uci_perror(struct uci_context *ctx, const char *str) {
    const char *sep = str ? ": " : "";
    if (str == nullptr)
        str = "";
    // without a context the router's library names an invalid argument
    if (ctx == nullptr)
        fprintf(stderr, "%s%s%s\n", str, sep, errorText(UCI_ERR_INVAL));
    else if (ctx->err == UCI_ERR_PARSE && ctx->reason != nullptr)
        fprintf(stderr, "%s%s%s (%s) at line %d, byte %zu\n", str, sep, errorText(ctx->err), ctx->reason, ctx->line,
                ctx->byte);
    else
        fprintf(stderr, "%s%s%s\n", str, sep, errorText(ctx->err));
}

} // extern "C"
