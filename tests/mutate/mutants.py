# SPDX-License-Identifier: ISC
"""The mutants of a source file: the faults, each at every place it fits, with
the key that names one across reformatting. Read by the mutation tester,
mutate.py."""

import difflib
import re

# --- reading C and C++ ------------------------------------------------------


def code_mask(text):
    """One flag per character: True where it is code, not a comment, a string
    or character literal, or a preprocessor line. Also the literals' spans."""
    n = len(text)
    mask = [True] * n
    strings = []
    i = 0
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i, min(j, n)):
                mask[k] = False
            i = j
            continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                mask[k] = False
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                mask[k] = False
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            for k in range(i, j):
                mask[k] = False
            if c == '"':
                strings.append((i, j))
            i = j
        else:
            i += 1
    return mask, strings


def matching(text, mask, open_at):
    """Index of the bracket that closes the one at open_at, in code only."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    o = text[open_at]
    c = pairs[o]
    depth = 0
    for i in range(open_at, len(text)):
        if not mask[i]:
            continue
        if text[i] == o:
            depth += 1
        elif text[i] == c:
            depth -= 1
            if depth == 0:
                return i
    return -1


def prev_code(text, mask, i):
    """Index of the last code character before i that is not blank."""
    i -= 1
    while i >= 0 and (not mask[i] or text[i].isspace()):
        i -= 1
    return i


def next_code(text, mask, i):
    while i < len(text) and (not mask[i] or text[i].isspace()):
        i += 1
    return i


IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
KEYWORDS = {
    "if", "while", "for", "switch", "return", "sizeof", "else", "do", "case", "default", "static_cast",
    "reinterpret_cast", "const_cast", "alignof", "decltype", "static_assert", "defined", "new", "delete",
}


def template_brackets(text, mask):
    """Positions of < and > that open and close template arguments (casts,
    std types), which are no comparison."""
    skip = set()
    for m in re.finditer(r"\b(\w+_cast|vector|map|set|array|unique_ptr|shared_ptr|function|pair|basic_\w+)\s*<",
                         text):
        lt = m.end() - 1
        if not mask[lt]:
            continue
        depth = 0
        for i in range(lt, len(text)):
            if not mask[i]:
                continue
            if text[i] == "<":
                depth += 1
                skip.add(i)
            elif text[i] == ">":
                depth -= 1
                skip.add(i)
                if depth == 0:
                    break
            elif text[i] in ";{":
                break
    return skip


def enclosing_return_type(text, pos):
    """The declared return type of the function whose body holds pos, for
    functions whose definitions start at the line's beginning."""
    for m in reversed(list(re.finditer(r"(?m)^([A-Za-z_][^;{}()=]*?)\b([A-Za-z_]\w*)\s*\([^;{}]*\)\s*(const\s*)?\{",
                                       text[:pos]))):
        head = m.group(1)
        head = re.sub(r"\b(static|inline|extern|HOST_API|constexpr|virtual)\b", "", head)
        return head.strip()
    return ""


# --- the mutants ------------------------------------------------------------


class Mutant:
    def __init__(self, path, start, end, new, what):
        self.path = path  # relative to the tree
        self.start, self.end, self.new, self.what = start, end, new, what
        self.number = 0
        self.line = 0
        self.key = ""
        self.result = None  # killed, survived, no-build
        self.by = ""
        self.seconds = 0.0

    def apply(self, text):
        return text[: self.start] + self.new + text[self.end :]


ROR = {
    "<": ["<=", "!="],
    "<=": ["<", "=="],
    ">": [">=", "!="],
    ">=": [">", "=="],
    "==": ["!="],
    "!=": ["=="],
}


def int_neighbours(lit):
    m = re.fullmatch(r"(0[xX][0-9a-fA-F]+|\d+)([uUlL]*)", lit)
    if not m:
        return []
    body, suffix = m.group(1), m.group(2)
    hexa = body[:2].lower() == "0x"
    v = int(body, 16 if hexa else 10)
    if not hexa and len(body) > 1 and body.startswith("0"):
        return []  # octal: left alone
    out = []
    for w in (v + 1, v - 1, 0):
        if w < 0 or w == v or w in [x for x, _ in out]:
            continue
        txt = ("0x%0*x" % (len(body) - 2, w) if hexa else str(w)) + suffix
        out.append((w, txt))
    return [t for _, t in out]


def changed_char(ch):
    if ch.isalpha():
        base = "a" if ch.islower() else "A"
        return chr((ord(ch) - ord(base) + 1) % 26 + ord(base))
    if ch.isdigit():
        return str((int(ch) + 1) % 10)
    return "X" if ch != "X" else "Y"


def string_chars(lit):
    """(offset, length) of each character of a string literal's body, an
    escape counting as one."""
    out = []
    i = 1
    while i < len(lit) - 1:
        if lit[i] == "\\":
            j = i + 2
            if lit[i + 1] == "x":
                while j < len(lit) - 1 and lit[j] in "0123456789abcdefABCDEF":
                    j += 1
            elif lit[i + 1] in "01234567":
                while j < len(lit) - 1 and j < i + 4 and lit[j] in "01234567":
                    j += 1
            out.append((i, j - i))
            i = j
        else:
            out.append((i, 1))
            i += 1
    return out


def mutate_relational(text, mask, strings, add):
    """Relational operators replaced by their neighbours."""
    n = len(text)
    skip_lt = template_brackets(text, mask)
    for m in re.finditer(r"<=|>=|==|!=|<|>", text):
        s, e, op = m.start(), m.end(), m.group()
        if not mask[s] or s in skip_lt:
            continue
        before = text[s - 1] if s else ""
        after = text[e] if e < n else ""
        if before in "<>-=!" or after in "<>=":
            continue  # <<, >>, ->, <<=, ...
        for rep in ROR[op]:
            add(s, e, rep, "'%s' -> '%s'" % (op, rep))



def mutate_logical(text, mask, strings, add):
    """&& and || swapped."""
    for m in re.finditer(r"&&|\|\|", text):
        if mask[m.start()]:
            rep = "||" if m.group() == "&&" else "&&"
            add(m.start(), m.end(), rep, "'%s' -> '%s'" % (m.group(), rep))



def mutate_integers(text, mask, strings, add):
    """Integer constants replaced by their neighbours and 0."""
    for m in re.finditer(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+)[uUlL]*(?![\w.])", text):
        if not mask[m.start()]:
            continue
        for rep in int_neighbours(m.group()):
            add(m.start(), m.end(), rep, "%s -> %s" % (m.group(), rep))



def conditions(text, mask, keywords):
    """(where the statement starts, the condition's first index, its end,
    its text) of each if or while, in code only."""
    for m in re.finditer(r"\b(%s)\s*\(" % keywords, text):
        if not mask[m.start()]:
            continue
        o = m.end() - 1
        c = matching(text, mask, o)
        if c >= 0:
            yield m.start(), o + 1, c, text[o + 1 : c]


def mutate_conditions(text, mask, strings, add):
    """The conditions of if and while negated."""
    for _, start, end, inner in conditions(text, mask, "if|while"):
        add(start, end, "!(" + inner + ")", "condition negated")



LIBRARY_CALL = re.compile(r"\b(ubus|uci|blob|blobmsg)_\w+\s*\(")


def tests_library_result(text, mask, at, inner):
    """Whether an if's condition tests a router library call's result: it
    holds the call, or a name the statement before set from one."""
    if LIBRARY_CALL.search(inner):
        return True
    end = prev_code(text, mask, at)
    if end < 0 or text[end] != ";":
        return False
    start = end - 1
    while start >= 0 and not (mask[start] and text[start] in ";{}"):
        start -= 1
    before = text[start + 1 : end]
    m = re.search(r"(\w+)\s*=\s*" + LIBRARY_CALL.pattern, before)
    return m is not None and re.search(r"\b%s\b" % re.escape(m.group(1)), inner) is not None


def mutate_checks_removed(text, mask, strings, add):
    """The checks of a router library call's result removed: the call is
    still made, and the condition is false whatever it returned."""
    for at, start, end, inner in conditions(text, mask, "if"):
        if tests_library_result(text, mask, at, inner):
            add(start, end, "(void)(" + inner + "), false", "check of a library call's result removed")



def mutate_returns(text, mask, strings, add):
    """Returned values replaced."""
    n = len(text)
    for m in re.finditer(r"\breturn\b", text):
        s = m.start()
        if not mask[s]:
            continue
        semi = s
        while semi < n and not (mask[semi] and text[semi] == ";"):
            semi += 1
        expr_at = next_code(text, mask, m.end())
        expr = text[expr_at:semi].strip()
        if not expr:
            continue
        rtype = enclosing_return_type(text, s)
        if rtype == "void" or rtype == "":
            continue
        if rtype == "bool":
            choices = ["true", "false"]
            same = {"true": ["true", "1"], "false": ["false", "0"]}
        elif "*" in rtype:
            choices = ["0"]
            same = {"0": ["0", "NULL", "nullptr"]}
        else:
            choices = ["0", "-1", "1"]
            same = {c: [c] for c in choices}
        for rep in choices:
            if expr in same[rep]:
                continue
            add(expr_at, semi, rep, "returned value -> %s" % rep)



def mutate_calls(text, mask, strings, add):
    """Call statements deleted."""
    n = len(text)
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", text):
        s, name = m.start(), m.group(1)
        if not mask[s] or name in KEYWORDS:
            continue
        if s and (text[s - 1] in ".>" or text[s - 1:s] == ":"):
            continue
        p = prev_code(text, mask, s)
        starts = p < 0 or text[p] in ";{}"
        if not starts and p >= 0 and text[p] == ")":
            # the closing bracket of an if, for or while header
            depth, k = 0, p
            while k >= 0:
                if mask[k] and text[k] == ")":
                    depth += 1
                elif mask[k] and text[k] == "(":
                    depth -= 1
                    if depth == 0:
                        break
                k -= 1
            head = text[max(0, k - 8) : k].rstrip()
            starts = re.search(r"\b(if|for|while)$", head) is not None
        if not starts and p >= 3 and text[p - 3 : p + 1] == "else":
            starts = True
        if not starts:
            continue
        o = m.end() - 1
        c = matching(text, mask, o)
        if c < 0:
            continue
        semi = next_code(text, mask, c + 1)
        if semi >= n or text[semi] != ";":
            continue
        add(s, semi + 1, "(void)0;", "call deleted: %s(...)" % name)



def mutate_strings_changed(text, mask, strings, add):
    """The first and the last character of string constants changed."""
    for s, e in strings:
        lit = text[s:e]
        if re.search(r"extern\s*$", text[max(0, s - 12) : s]):
            continue
        chars = string_chars(lit)
        if not chars:
            add(s, e, '"X"', 'string "" -> "X"')
            continue
        seen = set()
        for idx in (0, len(chars) - 1):
            if idx in seen:
                continue
            seen.add(idx)
            off, ln = chars[idx]
            old = lit[off : off + ln]
            new = changed_char(old) if ln == 1 else "X"
            add(s + off, s + off + ln, new, "string %s: character %d '%s' -> '%s'" % (lit[:24] + ("..." if len(lit) > 24 else ""), idx, old, new))



FAMILIES = [mutate_relational, mutate_logical, mutate_integers, mutate_conditions, mutate_checks_removed,
            mutate_returns, mutate_calls, mutate_strings_changed]


def mutants_of(path, text):
    mask, strings = code_mask(text)
    found = []

    def add(start, end, new, what):
        found.append(Mutant(path, start, end, new, what))

    for family in FAMILIES:
        family(text, mask, strings, add)
    found.sort(key=lambda mu: (mu.start, mu.end, mu.new))
    name_keys(path, text, mask, found)
    return found


TOKEN = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|\w+|&&|\|\||[<>=!]=|<<|>>|->|::|\S')


def tokens_of(text, mask, strings):
    """(start, end) of each token of the code, literals included."""
    literal = {s: e for s, e in strings}
    out, i, n = [], 0, len(text)
    while i < n:
        if i in literal:
            out.append((i, literal[i]))
            i = literal[i]
            continue
        if not mask[i] or text[i].isspace():
            i += 1
            continue
        m = TOKEN.match(text, i)
        out.append((i, m.end()))
        i = m.end()
    return out


def functions_of(text, mask):
    """(start, end, name) of each body at the top level; name "" where it is
    no function's (an initializer, a struct)."""
    spans, depth, header, start, name = [], 0, 0, 0, ""
    for i, c in enumerate(text):
        if not mask[i]:
            continue
        if c == "{":
            if depth == 0:
                code = "".join(ch if mask[header + k] else " " for k, ch in enumerate(text[header:i]))
                m = re.search(r"(\w+)\s*\(", code)
                name, start = (m.group(1) if m else ""), i
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                spans.append((start, i, name))
                header = i + 1
        elif c == ";" and depth == 0:
            header = i + 1
    return spans


def name_keys(path, text, mask, found):
    """A key for each mutant that survives reformatting and renames elsewhere:
    the file, the function, the mutated code with three tokens on each side,
    the change, and which of the same it is; the line only for reading."""
    _, strings = code_mask(text)
    toks = tokens_of(text, mask, strings)
    funcs = functions_of(text, mask)
    counts = {}
    for mu in found:
        mu.line = text.count("\n", 0, mu.start) + 1
        first = next((k for k, (s, e) in enumerate(toks) if e > mu.start), len(toks))
        last = next((k for k, (s, e) in enumerate(toks) if s >= mu.end), len(toks))
        window = toks[max(0, first - 3): min(len(toks), max(last, first + 1) + 3)]
        context = " ".join(text[s:e] for s, e in window)
        func = next((nm for s, e, nm in funcs if s <= mu.start <= e), "")
        base = "%s: %s: `%s` %s" % (path, func or "(top level)", context, mu.what)
        counts[base] = counts.get(base, 0) + 1
        mu.key = base if counts[base] == 1 else "%s #%d" % (base, counts[base])


def diff_of(mu, text):
    new = mu.apply(text)
    d = difflib.unified_diff(text.splitlines(True), new.splitlines(True), "a/" + mu.path, "b/" + mu.path, n=0)
    return "".join(l for l in d if not l.startswith("@@ -"))  # without the hunk header's positions
