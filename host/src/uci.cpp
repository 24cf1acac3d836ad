// libuci stand-in: reads /etc/config/<package> in the router's
// configuration syntax and looks up "package.section.option".
#include <uci.h>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export.h"
#include "uci_internal.h"

struct uci_package {
    struct uci_element e;
    struct uci_list sections;
    int nsections;
    // open-addressing index of sections by name, so that large files
    // parse in linear time
    struct uci_section **index;
    size_t indexCap;
    size_t indexUsed;
};

struct uci_section {
    struct uci_element e;
    struct uci_list options;
    struct uci_package *package;
    char *type;
    bool anonymous;
};

struct uci_context {
    struct uci_list root;
    int err;
    char reason[64];
    int line;
    int byte;
    char *confdir;
};

namespace {

const char kConfDir[] = "/etc/config";

void listInit(uci_list *l) {
    l->next = l->prev = l;
}

void listAdd(uci_list *head, uci_list *item) {
    item->prev = head->prev;
    item->next = head;
    head->prev->next = item;
    head->prev = item;
}

void listDel(uci_list *item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    listInit(item);
}

template <typename T> T *elementOf(uci_list *l) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(l) - offsetof(uci_element, list));
}

template <typename T> T *newElement(uci_type type, const char *name, size_t namelen) {
    T *t = static_cast<T *>(calloc(1, sizeof(T)));
    if (t == nullptr)
        return nullptr;
    t->e.type = type;
    listInit(&t->e.list);
    t->e.name = strndup(name, namelen);
    if (t->e.name == nullptr) {
        free(t);
        return nullptr;
    }
    return t;
}

// Frees every element of a list through destroy, the next pointer read
// first, and leaves the head empty.
template <typename T, typename Destroy> void drainList(uci_list *head, Destroy destroy) {
    for (uci_list *it = head->next, *next = nullptr; it != head; it = next) {
        next = it->next;
        destroy(elementOf<T>(it));
    }
    listInit(head);
}

void freeOptionValue(uci_option *o) {
    if (o->type == UCI_TYPE_LIST)
        drainList<uci_element>(&o->v.list, [](uci_element *e) {
            free(e->name);
            free(e);
        });
    else
        free(o->v.string);
}

void freeSection(uci_section *s) {
    drainList<uci_option>(&s->options, [](uci_option *o) {
        freeOptionValue(o);
        free(o->e.name);
        free(o);
    });
    free(s->type);
    free(s->e.name);
    free(s);
}

// Frees a package that is no longer on the context's list.
void destroyPackage(uci_package *p) {
    drainList<uci_section>(&p->sections, freeSection);
    free(p->index);
    free(p->e.name);
    free(p);
}

void dropPackage(uci_package *p) {
    listDel(&p->e.list);
    destroyPackage(p);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool validName(const char *s, bool dash) {
    if (*s == '\0')
        return false;
    for (; *s; s++)
        if (!isNameChar(*s) && !(dash && *s == '-'))
            return false;
    return true;
}

size_t hashName(const char *s) {
    size_t h = 1469598103u;
    for (; *s; s++)
        h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

uci_section *findSection(uci_package *p, const char *name) {
    if (p->indexCap == 0)
        return nullptr;
    for (size_t i = hashName(name) & (p->indexCap - 1);; i = (i + 1) & (p->indexCap - 1)) {
        uci_section *s = p->index[i];
        if (s == nullptr || strcmp(s->e.name, name) == 0)
            return s;
    }
}

void indexInsert(uci_section **index, size_t cap, uci_section *s) {
    size_t i = hashName(s->e.name) & (cap - 1);
    while (index[i] != nullptr)
        i = (i + 1) & (cap - 1);
    index[i] = s;
}

bool indexAdd(uci_package *p, uci_section *s) {
    if ((p->indexUsed + 1) * 2 > p->indexCap) {
        size_t cap = p->indexCap ? p->indexCap * 2 : 16;
        // an array of pointers to sections
        uci_section **n =
            static_cast<uci_section **>(calloc(cap, sizeof(uci_section *))); // NOLINT(bugprone-sizeof-expression)
        if (n == nullptr)
            return false;
        for (size_t i = 0; i < p->indexCap; i++)
            if (p->index[i] != nullptr)
                indexInsert(n, cap, p->index[i]);
        free(p->index);
        p->index = n;
        p->indexCap = cap;
    }
    indexInsert(p->index, p->indexCap, s);
    p->indexUsed++;
    return true;
}

uci_option *findOption(uci_section *s, const char *name) {
    for (uci_list *l = s->options.next; l != &s->options; l = l->next) {
        uci_option *o = elementOf<uci_option>(l);
        if (strcmp(o->e.name, name) == 0)
            return o;
    }
    return nullptr;
}

// A word being collected by the tokenizer.
struct Word {
    char *s = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool bad = false;

    Word() = default;
    Word(const Word &) = delete;
    Word &operator=(const Word &) = delete;
    ~Word() { free(s); }
    void reset() {
        len = 0;
        if (s)
            s[0] = '\0';
    }
    void push(char c) {
        if (len + 2 > cap) {
            size_t ncap = cap ? cap * 2 : 32;
            char *n = static_cast<char *>(realloc(s, ncap));
            if (n == nullptr) {
                bad = true;
                return;
            }
            s = n;
            cap = ncap;
        }
        s[len++] = c;
        s[len] = '\0';
    }
    const char *str() const { return s ? s : ""; }
};

// Parser over the whole file. Positions are reported as the reference
// library does: the line number of the line being read and the byte offset
// from the start of the statement's first line.
struct Parser {
    Parser(const char *t, size_t n) : text(t), len(n) {}

    const char *text;
    size_t len;
    size_t pos = 0;
    size_t stmtStart = 0; // offset where the current logical line began
    int line = 0;
    bool eol = false; // the last word ended its line
    const char *error = nullptr;
    int errLine = 0;
    int errByte = 0;
    bool nomem = false;
    uci_package *pkg = nullptr;
    uci_section *section = nullptr;
    // scratch words, reused by every statement
    Word kw, first, second, extra;

    bool atEnd() const { return pos >= len; }
    char cur() const { return text[pos]; }

    bool fail(const char *why) {
        if (error == nullptr) {
            error = why;
            errLine = line;
            errByte = static_cast<int>(pos - stmtStart);
        }
        return false;
    }

    void skipSpace() {
        while (!atEnd() && (cur() == ' ' || cur() == '\t'))
            pos++;
    }

    bool lineEndsHere() const { return atEnd() || cur() == '\n' || cur() == '#'; }

    // Reads one word; false on an error. An absent word leaves w empty with
    // present false.
    bool word(Word &w, bool *present) {
        w.reset();
        *present = false;
        if (eol)
            return true;
        skipSpace();
        if (atEnd() || cur() == '\n' || cur() == '#')
            return true;
        *present = true;
        for (;;) {
            if (atEnd()) {
                eol = true;
                break;
            }
            char c = text[pos++];
            if (c == ' ' || c == '\t')
                break;
            if (c == '\n') {
                eol = true;
                break;
            }
            if (c == '\'' || c == '"') {
                if (!quoted(w, c))
                    return false;
            } else if (c == '\\') {
                if (atEnd())
                    continue;
                char n = text[pos++];
                if (n == '\n' && !atEnd())
                    line++; // continuation
                else if (n != '\n')
                    w.push(n);
            } else {
                w.push(c);
            }
        }
        if (w.bad) {
            nomem = true;
            return false;
        }
        return true;
    }

    bool quoted(Word &w, char q) {
        for (;;) {
            if (atEnd())
                return fail(q == '\'' ? "EOF with unterminated '" : "EOF with unterminated \"");
            char c = text[pos++];
            if (c == q)
                return true;
            // the string goes on in the next line, if there is one
            if (c == '\n' && !atEnd())
                line++;
            if (c == '\\' && q == '"' && !atEnd()) {
                char n = text[pos++];
                if (n == '\n' && !atEnd())
                    line++;
                else if (n != '\n')
                    w.push(n);
                continue;
            }
            w.push(c);
        }
    }

    bool requireWord(Word &w) {
        bool present = false;
        if (!word(w, &present))
            return false;
        if (!present)
            return fail("insufficient arguments");
        return true;
    }

    bool assertEol() {
        if (eol)
            return true;
        skipSpace();
        if (lineEndsHere())
            return true;
        bool present = false;
        if (!word(extra, &present))
            return false;
        return fail("too many arguments");
    }

    bool doConfig() {
        Word &type = first, &name = second;
        if (!requireWord(type))
            return false;
        if (!validName(type.str(), true))
            return fail("invalid character in type field");
        bool present = false;
        if (!eol && !word(name, &present))
            return false;
        if (present && !validName(name.str(), false))
            return fail("invalid character in name field");
        if (!assertEol())
            return false;
        uci_section *s = present ? findSection(pkg, name.str()) : nullptr;
        if (s == nullptr) {
            char gen[16];
            const char *nm = name.str();
            if (!present) {
                unsigned sum = 0;
                for (const char *t = type.str(); *t; t++)
                    sum = sum * 31 + static_cast<unsigned char>(*t);
                snprintf(gen, sizeof gen, "cfg%02x%04x", static_cast<unsigned>(pkg->nsections) & 0xff, sum & 0xffff);
                nm = gen;
            }
            s = newElement<uci_section>(UCI_TYPE_SECTION, nm, strlen(nm));
            if (s == nullptr) {
                nomem = true;
                return false;
            }
            listInit(&s->options);
            s->package = pkg;
            s->anonymous = !present;
            listAdd(&pkg->sections, &s->e.list);
            pkg->nsections++;
            if (!indexAdd(pkg, s)) {
                nomem = true;
                return false;
            }
        }
        char *t = strdup(type.str());
        if (t == nullptr) {
            nomem = true;
            return false;
        }
        free(s->type);
        s->type = t;
        section = s;
        return true;
    }

    bool doOption(bool isList) {
        if (section == nullptr)
            return fail("option/list command found before the first section");
        Word &name = first, &value = second;
        bool present = false;
        if (!word(kw, &present) || !requireWord(name))
            return false;
        if (!validName(name.str(), false))
            return fail("invalid character in name field");
        if (!eol && !word(value, &present))
            return false;
        if (!assertEol())
            return false;
        uci_option *o = findOption(section, name.str());
        if (o == nullptr) {
            o = newElement<uci_option>(UCI_TYPE_OPTION, name.str(), name.len);
            if (o == nullptr) {
                nomem = true;
                return false;
            }
            o->section = section;
            o->type = UCI_TYPE_STRING;
            listAdd(&section->options, &o->e.list);
        }
        char *v = strdup(value.str());
        if (v == nullptr) {
            nomem = true;
            return false;
        }
        if (!isList) {
            freeOptionValue(o);
            o->type = UCI_TYPE_STRING;
            o->v.string = v;
            return true;
        }
        if (o->type == UCI_TYPE_STRING) {
            // a list after a plain option keeps the old value as its first
            char *old = o->v.string;
            o->type = UCI_TYPE_LIST;
            listInit(&o->v.list);
            if (old != nullptr && !appendValue(o, old)) {
                free(v);
                return false;
            }
        }
        return appendValue(o, v);
    }

    bool appendValue(uci_option *o, char *v) {
        uci_element *e = static_cast<uci_element *>(calloc(1, sizeof *e));
        if (e == nullptr) {
            free(v);
            nomem = true;
            return false;
        }
        e->type = UCI_TYPE_ITEM;
        e->name = v;
        listAdd(&o->v.list, &e->list);
        return true;
    }

    bool doPackage() {
        bool present = false;
        if (!word(kw, &present) || !requireWord(first))
            return false;
        return assertEol();
    }

    bool statement() {
        stmtStart = pos;
        line++;
        eol = false;
        first.reset();
        second.reset();
        skipSpace();
        if (lineEndsHere()) {
            skipLine();
            return true;
        }
        size_t kwStart = pos;
        size_t kwEnd = kwStart;
        while (kwEnd < len && text[kwEnd] != ' ' && text[kwEnd] != '\t' && text[kwEnd] != '\n')
            kwEnd++;
        size_t kwLen = kwEnd - kwStart;
        const char *kwText = text + kwStart;
        bool ok;
        if (kwLen == 6 && memcmp(kwText, "config", 6) == 0) {
            bool present = false;
            ok = word(kw, &present) && doConfig();
        } else if (kwLen == 6 && memcmp(kwText, "option", 6) == 0) {
            ok = doOption(false);
        } else if (kwLen == 4 && memcmp(kwText, "list", 4) == 0) {
            ok = doOption(true);
        } else if (kwLen == 7 && memcmp(kwText, "package", 7) == 0) {
            ok = doPackage();
        } else {
            ok = fail("invalid command");
        }
        if (ok && !eol)
            skipLine();
        return ok;
    }

    void skipLine() {
        while (!atEnd() && cur() != '\n')
            pos++;
        if (!atEnd())
            pos++;
    }

    bool run() {
        while (!atEnd())
            if (!statement())
                return false;
        return true;
    }
};

void setError(uci_context *ctx, int err) {
    ctx->err = err;
}

// A physical line ends at its first NUL byte, as a line-reading parser sees it.
char *dropAfterNul(const char *text, size_t len, size_t *outLen) {
    char *out = static_cast<char *>(malloc(len + 1));
    if (out == nullptr)
        return nullptr;
    size_t o = 0;
    bool skipping = false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\n')
            skipping = false;
        else if (c == '\0')
            skipping = true;
        if (!skipping)
            out[o++] = c;
    }
    out[o] = '\0';
    *outLen = o;
    return out;
}

int parseInto(uci_context *ctx, const char *name, const char *text, size_t len) {
    uci_package *p = newElement<uci_package>(UCI_TYPE_PACKAGE, name, strlen(name));
    if (p == nullptr)
        return UCI_ERR_MEM;
    listInit(&p->sections);
    listAdd(&ctx->root, &p->e.list);
    size_t clean = 0;
    char *buf = dropAfterNul(text, len, &clean);
    if (buf == nullptr) {
        dropPackage(p);
        return UCI_ERR_MEM;
    }
    Parser ps{buf, clean};
    ps.pkg = p;
    bool ok = ps.run();
    free(buf);
    if (ok)
        return UCI_OK;
    dropPackage(p);
    if (ps.nomem)
        return UCI_ERR_MEM;
    snprintf(ctx->reason, sizeof ctx->reason, "%s", ps.error ? ps.error : "");
    ctx->line = ps.errLine;
    ctx->byte = ps.errByte;
    return UCI_ERR_PARSE;
}

uci_package *findPackage(uci_context *ctx, const char *name) {
    for (uci_list *l = ctx->root.next; l != &ctx->root; l = l->next) {
        uci_package *p = elementOf<uci_package>(l);
        if (strcmp(p->e.name, name) == 0)
            return p;
    }
    return nullptr;
}

int loadFile(uci_context *ctx, const char *name, uci_package **out) {
    const char *dir = ctx->confdir ? ctx->confdir : kConfDir;
    size_t plen = strlen(dir) + 1 + strlen(name) + 1;
    char *path = static_cast<char *>(malloc(plen));
    if (path == nullptr)
        return UCI_ERR_MEM;
    snprintf(path, plen, "%s/%s", dir, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    free(path);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return UCI_ERR_NOTFOUND;
    }
    size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    char *text = static_cast<char *>(malloc(cap + 1));
    size_t len = 0;
    int rc = text ? UCI_OK : UCI_ERR_MEM;
    while (rc == UCI_OK) {
        if (len == cap) {
            // the file grew while being read
            char *n = static_cast<char *>(realloc(text, cap * 2 + 4096 + 1));
            if (n == nullptr) {
                rc = UCI_ERR_MEM;
                break;
            }
            text = n;
            cap = cap * 2 + 4096;
        }
        ssize_t r = read(fd, text + len, cap - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            rc = UCI_ERR_IO;
        else if (r == 0)
            break;
        else
            len += static_cast<size_t>(r);
    }
    close(fd);
    if (rc == UCI_OK)
        rc = parseInto(ctx, name, text, len);
    free(text);
    if (rc == UCI_OK)
        *out = findPackage(ctx, name);
    return rc;
}

// "@type[index]", index counted from the end when negative.
uci_section *findExtended(uci_package *p, char *sel, int *err) {
    char *open = strchr(sel, '[');
    size_t slen = strlen(sel);
    if (open == nullptr || slen < 4 || sel[slen - 1] != ']') {
        *err = UCI_ERR_INVAL;
        return nullptr;
    }
    *open = '\0';
    sel[slen - 1] = '\0';
    const char *type = sel + 1;
    char *end = nullptr;
    long idx = strtol(open + 1, &end, 10);
    if (end == open + 1 || *end != '\0' || (*type != '\0' && !validName(type, true))) {
        *err = UCI_ERR_INVAL;
        return nullptr;
    }
    int count = 0;
    for (uci_list *l = p->sections.next; l != &p->sections; l = l->next)
        if (*type == '\0' || strcmp(elementOf<uci_section>(l)->type, type) == 0)
            count++;
    if (idx < 0)
        idx += count;
    if (idx < 0 || idx >= count)
        return nullptr;
    for (uci_list *l = p->sections.next; l != &p->sections; l = l->next) {
        uci_section *s = elementOf<uci_section>(l);
        if ((*type == '\0' || strcmp(s->type, type) == 0) && idx-- == 0)
            return s;
    }
    return nullptr;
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

} // namespace

namespace hostuci {

bool setConfDir(uci_context *ctx, const char *dir) {
    char *d = strdup(dir);
    if (d == nullptr)
        return false;
    free(ctx->confdir);
    ctx->confdir = d;
    return true;
}

int loadText(uci_context *ctx, const char *name, const char *text, size_t len) {
    uci_package *old = findPackage(ctx, name);
    if (old != nullptr)
        dropPackage(old);
    int rc = parseInto(ctx, name, text, len);
    setError(ctx, rc);
    return rc;
}

} // namespace hostuci

extern "C" {

HOST_API struct uci_context *uci_alloc_context(void) {
    uci_context *ctx = static_cast<uci_context *>(calloc(1, sizeof *ctx));
    if (ctx != nullptr)
        listInit(&ctx->root);
    return ctx;
}

HOST_API void uci_free_context(struct uci_context *ctx) {
    if (ctx == nullptr)
        return;
    drainList<uci_package>(&ctx->root, destroyPackage);
    free(ctx->confdir);
    free(ctx);
}

HOST_API int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended) {
    if (ctx == nullptr)
        return UCI_ERR_INVAL;
    if (ptr == nullptr || str == nullptr) {
        setError(ctx, UCI_ERR_INVAL);
        return UCI_ERR_INVAL;
    }
    memset(ptr, 0, sizeof *ptr);
    // split "package.section.option=value" in place
    char *value = strchr(str, '=');
    if (value != nullptr) {
        *value++ = '\0';
        ptr->value = value;
    }
    char *parts[3] = {str, nullptr, nullptr};
    for (int i = 1; i < 3; i++) {
        char *dot = strchr(parts[i - 1], '.');
        if (dot == nullptr)
            break;
        *dot = '\0';
        parts[i] = dot + 1;
    }
    ptr->package = parts[0];
    ptr->section = parts[1];
    ptr->option = parts[2];
    bool ext = parts[1] != nullptr && parts[1][0] == '@';
    if (!validName(parts[0], true) || (parts[1] && !ext && !validName(parts[1], false)) || (ext && !extended) ||
        (parts[2] && (strchr(parts[2], '.') || !validName(parts[2], false)))) {
        setError(ctx, UCI_ERR_INVAL);
        return UCI_ERR_INVAL;
    }
    ptr->target = parts[2] ? UCI_TYPE_OPTION : parts[1] ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;

    uci_package *p = findPackage(ctx, parts[0]);
    if (p == nullptr) {
        int rc = loadFile(ctx, parts[0], &p);
        if (rc != UCI_OK) {
            setError(ctx, rc);
            return rc;
        }
    }
    ptr->p = p;
    ptr->last = &p->e;
    ptr->flags = UCI_LOOKUP_DONE | (ext ? UCI_LOOKUP_EXTENDED : 0);
    bool complete = true;
    if (parts[1] != nullptr) {
        int err = UCI_OK;
        ptr->s = ext ? findExtended(p, parts[1], &err) : findSection(p, parts[1]);
        if (err != UCI_OK) {
            setError(ctx, err);
            return err;
        }
        if (ptr->s != nullptr) {
            ptr->last = &ptr->s->e;
            if (ext)
                ptr->section = ptr->s->e.name;
        } else {
            complete = false;
        }
    }
    if (parts[2] != nullptr) {
        ptr->o = ptr->s ? findOption(ptr->s, parts[2]) : nullptr;
        if (ptr->o != nullptr)
            ptr->last = &ptr->o->e;
        else
            complete = false;
    }
    if (complete)
        ptr->flags |= UCI_LOOKUP_COMPLETE;
    setError(ctx, UCI_OK);
    return UCI_OK;
}

HOST_API void uci_perror(struct uci_context *ctx, const char *str) {
    if (ctx == nullptr)
        return;
    const char *sep = str ? ": " : "";
    if (str == nullptr)
        str = "";
    if (ctx->err == UCI_ERR_PARSE)
        fprintf(stderr, "%s%s%s (%s) at line %d, byte %d\n", str, sep, errorText(ctx->err), ctx->reason, ctx->line,
                ctx->byte);
    else
        fprintf(stderr, "%s%s%s\n", str, sep, errorText(ctx->err));
}

} // extern "C"
