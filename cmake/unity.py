#!/usr/bin/env python3
"""Writes the batch files of a unity build: each includes a few .cpp files of
one directory, so that the headers they share are parsed once per batch.

Two files go into one batch only when neither can change how the other
compiles: no name in an anonymous namespace, static function, macro, type
definition or alias of one appears in the other, and their namespace-scope
using-directives agree (a later file sees the directives of earlier ones).
Batches include their files relative to an include directory, so that the
batch files are the same in every clone and ccache (with CCACHE_BASEDIR)
serves one clone's objects to another.

  usage: unity.py [--merge] LIST OUT_DIR BATCH_SIZE [INCLUDE_DIR;...]
LIST holds one file a line: FLAVOUR<TAB>INCLUDE_DIR<TAB>PATH_UNDER_INCLUDE_DIR.
Files of different flavours (compile options) never share a batch. Prints the
batch files written, one a line, as FLAVOUR<TAB>PATH.

--merge lets a batch left small by clashes (not only a lone file) join a
batch of its subsystem, else of any: worth it for small files compiled with
little optimisation (the tests), where each batch costs mostly its shared
headers. Batches of optimised engine files grow dearer than the sum of their
files (a batch inlines across its files), so the engine does without.
"""
import collections
import os
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert", "alignof",
    "alignas", "noexcept", "requires", "operator", "template", "typename", "const", "constexpr",
    "consteval", "constinit", "override", "final", "default", "delete", "static", "inline", "auto",
    "void", "int", "bool", "char", "double", "float", "long", "short", "unsigned", "signed",
    "explicit", "virtual", "struct", "class", "enum", "union", "namespace", "using", "public",
    "private", "protected", "friend", "mutable", "volatile", "extern", "thread_local", "new",
    "throw", "try", "catch", "else", "do", "case", "break", "continue", "true", "false", "nullptr",
    "this", "concept", "co_return", "co_await", "co_yield", "typedef", "static_cast",
    "reinterpret_cast", "const_cast", "dynamic_cast", "std", "size_t", "uint8_t", "uint16_t",
    "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t",
}


TOKENS = re.compile(r'R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'|//[^\n]*|/\*.*?\*/', re.S)


def strip_code(text):
    """Blanks out comments and the contents of string and character literals."""
    def blank(m):
        token = m.group(0)
        if token.startswith("/"):
            return "\n" * token.count("\n")
        return "0" if token.startswith("'") else '""'
    return TOKENS.sub(blank, text)


def scan(path):
    """Returns (names, directives, public): names maps each name the file
    defines at namespace scope that could meet another file's to what defines
    it; public holds the functions it defines in named namespaces."""
    raw = open(path, encoding="utf-8", errors="replace").read()
    names = {}
    directives = set()
    public = set()
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)", raw, flags=re.M):
        names[m.group(1)] = None
    text = strip_code(raw)
    text = re.sub(r"^\s*#[^\n]*(?:\\\n[^\n]*)*", "", text, flags=re.M)

    # Text at namespace scope, split into that of anonymous namespaces and the rest.
    anon_parts, named_parts = [], []
    stack = []  # per open brace: "anon", "ns" or "other"
    start = 0

    def flush(end):
        if all(kind != "other" for kind in stack):
            (anon_parts if "anon" in stack else named_parts).append(text[start:end])

    for m in re.finditer(r"[{}]", text):
        pos = m.start()
        flush(pos)
        if m.group(0) == "{":
            before = text[max(0, pos - 200):pos]
            head = re.search(r"(?:namespace\s*([\w:]*)\s*(?:\[\[[^\]]*\]\])?|extern\s*\"\")\s*$", before)
            if head and head.group(0).startswith("namespace") and not head.group(1):
                stack.append("anon")
            elif head:
                stack.append("ns")
            else:
                stack.append("other")
                if all(kind != "other" for kind in stack[:-1]):
                    (anon_parts if "anon" in stack else named_parts).append("{")
        else:
            if stack:
                stack.pop()
            if all(kind != "other" for kind in stack):
                (anon_parts if "anon" in stack else named_parts).append("};")
        start = pos + 1
    flush(len(text))

    def add(name, what=None):
        if name not in KEYWORDS and not name.isupper() and len(name) > 0:
            names[name] = what if names.get(name, what) == what else None

    for part, anonymous in ((" ".join(anon_parts), True), (" ".join(named_parts), False)):
        for m in re.finditer(r"\b(?:struct|class|enum\s+class|enum|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?[:{]", part):
            add(m.group(1))
        for m in re.finditer(r"\busing\s+(\w+)\s*=\s*([^;]*);", part):
            add(m.group(1), "=" + re.sub(r"\s+", "", m.group(2)))
        for m in re.finditer(r"\busing\s+((?:\w+::)+(\w+))\s*;", part):
            add(m.group(2), "using " + m.group(1))
        for m in re.finditer(r"\busing\s+namespace\s+([\w:]+)\s*;", part):
            directives.add(m.group(1))
        for m in re.finditer(r"\bnamespace\s+(\w+)\s*=\s*([\w:]+)\s*;", part):
            add(m.group(1), "ns=" + m.group(2))
        statements = re.split(r"[;{}]", part)
        for statement in statements:
            local = anonymous or re.match(r"\s*(?:template\s*<[^>]*>\s*)?static\b", statement)
            if re.match(r"\s*(?:using|namespace|typedef)\b", statement):
                continue
            if not local:
                # Functions of a named namespace: another file's local one of
                # the same name would make calls ambiguous.
                for m in re.finditer(r"(?<!::)(?<!\.)(?<!->)\b(\w+)\s*\(", statement):
                    if m.group(1) not in KEYWORDS:
                        public.add(m.group(1))
                continue
            for m in re.finditer(r"(?<!::)(?<!\.)(?<!->)\b(\w+)\s*(?:\(|=|\[|$)", statement):
                add(m.group(1))
    return names, directives, public


HEADERS = {}  # header path -> (names it defines, headers it includes)


def namespaces_opened(path):
    """The names of the namespaces a file opens (each part of a::b)."""
    text = strip_code(open(path, encoding="utf-8", errors="replace").read())
    return {part for m in re.finditer(r"\bnamespace\s+([\w:]+)\s*\{", text) for part in m.group(1).split("::")}


def unqualified_calls(path):
    """The names a file calls without a qualifier: another file's headers
    that declare one of them (a namespace named like a POSIX call, say) make
    the call ambiguous or change it."""
    text = strip_code(open(path, encoding="utf-8", errors="replace").read())
    return {m.group(1) for m in re.finditer(r"(?<![\w:.>])(\w+)\s*\(", text)} - KEYWORDS


def namespace_closure(path):
    """The namespaces that a file and the project headers it includes open
    (header_closure must have read them)."""
    seen, names, todo = {path}, set(), [path]
    while todo:
        current = todo.pop()
        names |= namespaces_opened(current)
        for header in HEADERS.get(current, (None, []))[1]:
            if header not in seen:
                seen.add(header)
                todo.append(header)
    return names


def header_closure(path, include_dirs):
    """The names defined by the project headers a file includes, directly or not."""
    seen, names, todo = set(), set(), [path]
    while todo:
        current = todo.pop()
        if current not in HEADERS:
            text = open(current, encoding="utf-8", errors="replace").read()
            found = []
            for m in re.finditer(r'^\s*#\s*include\s*"([^"]+)"', text, flags=re.M):
                for base in [os.path.dirname(current)] + include_dirs:
                    candidate = os.path.normpath(os.path.join(base, m.group(1)))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            defined = set()
            if current != path:
                local, _, public = scan(current)
                defined = set(local) | public
            HEADERS[current] = (defined, found)
        defined, found = HEADERS[current]
        names |= defined
        for header in found:
            if header not in seen:
                seen.add(header)
                todo.append(header)
    return names


def compatible(a, b, calls=False):
    names_a, dirs_a, public_a, headers_a, calls_a, spaces_a = a
    names_b, dirs_b, public_b, headers_b, calls_b, spaces_b = b
    if not (dirs_a <= dirs_b or dirs_b <= dirs_a):
        return False
    # Files of far apart directories (--merge) meet headers of other layers.
    if calls and (calls_a & (headers_b - headers_a) or calls_b & (headers_a - headers_b)
                  or calls_a & (spaces_b - spaces_a) or calls_b & (spaces_a - spaces_b)):
        return False
    if names_a.keys() & public_b or names_b.keys() & public_a:
        return False
    # A local name meets what the other file's headers declare.
    if names_a.keys() & (headers_b - headers_a) or names_b.keys() & (headers_a - headers_b):
        return False
    for name in names_a.keys() & names_b.keys():
        if names_a[name] is None or names_a[name] != names_b[name]:
            return False
    return True


def main():
    merge = "--merge" in sys.argv
    argv = [arg for arg in sys.argv if arg != "--merge"]
    list_file, out_dir, size = argv[1], argv[2], int(argv[3])
    entries = []
    for line in open(list_file, encoding="utf-8"):
        line = line.rstrip("\n")
        if line:
            flavour, include_dir, rel = line.split("\t")
            entries.append((flavour, include_dir, rel))

    # A directory with few files joins its parent's group.
    per_dir = collections.Counter(os.path.dirname(rel) for _, _, rel in entries)
    common = os.path.commonpath([os.path.dirname(rel) for _, _, rel in entries]) if entries else ""
    groups = collections.defaultdict(list)
    for flavour, include_dir, rel in sorted(entries, key=lambda e: e[2]):
        group = os.path.dirname(rel)
        while per_dir[group] * 2 < size and "/" in os.path.relpath(group, common):
            group = os.path.dirname(group)
        groups[(flavour, group)].append((include_dir, rel))

    include_dirs = argv[4].split(";") if len(argv) > 4 else []
    infos = {}
    for _, include_dir, rel in entries:
        path = os.path.join(include_dir, rel)
        infos[rel] = scan(path) + (header_closure(path, [include_dir] + include_dirs), unqualified_calls(path))
        infos[rel] += (namespace_closure(path),)
    fits = lambda rel, batch: all(compatible(infos[rel], infos[other], merge) for other in batch)
    planned = []  # (flavour, group, files)
    for (flavour, group), files in sorted(groups.items()):
        count = -(-len(files) // size)
        batches = [[] for _ in range(count)]
        # First fit over batches of even size; a file that fits none opens one.
        even = -(-len(files) // count)
        for _, rel in files:
            for batch in batches:
                if len(batch) < even and fits(rel, batch):
                    batch.append(rel)
                    break
            else:
                batches.append([rel])
        planned += [(flavour, group, batch) for batch in batches if batch]

    # A file left alone joins a batch of a neighbouring directory of the same
    # subsystem where it fits.
    subsystem = lambda group: os.path.relpath(group, common).split("/")[0]
    for flavour, group, batch in planned:
        if len(batch) != 1:
            continue
        for other_flavour, other_group, other in planned:
            if (other is not batch and other and other_flavour == flavour and len(other) < size
                    and subsystem(other_group) == subsystem(group) and fits(batch[0], other)):
                other.append(batch.pop())
                break

    # With --merge, a batch still small joins another where all its files
    # fit, the fullest first: one of the same subsystem, else any.
    for same_subsystem in (True, False) if merge else ():
        for flavour, group, batch in sorted(planned, key=lambda p: len(p[2])):
            if not batch or len(batch) * 2 > size:
                continue
            for other_flavour, other_group, other in sorted(planned, key=lambda p: -len(p[2])):
                if (other is not batch and other and other_flavour == flavour
                        and len(other) + len(batch) <= size
                        and (not same_subsystem or subsystem(other_group) == subsystem(group))
                        and all(fits(rel, other) for rel in batch)):
                    other.extend(batch)
                    batch.clear()
                    break

    os.makedirs(out_dir, exist_ok=True)
    written = []
    index = collections.Counter()
    for flavour, group, batch in planned:
        if not batch:
            continue
        stem = os.path.relpath(group, common).replace("/", "_").replace(".", "root")
        stem += "" if flavour == "0" else "_" + flavour
        path = os.path.join(out_dir, "%s_%d.cpp" % (stem, index[stem]))
        index[stem] += 1
        # Files with fewer using-directives first: the directives of a file
        # reach every later file of its batch.
        batch.sort(key=lambda rel: (len(infos[rel][1]), rel))
        body = "// Generated by cmake/unity.py: one compile for these files.\n"
        body += "".join('#include "%s"\n' % rel for rel in batch)
        old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
        if old != body:
            with open(path, "w", encoding="utf-8") as out:
                out.write(body)
        written.append((flavour, path))
    keep = {os.path.basename(path) for _, path in written}
    for name in os.listdir(out_dir):
        if name.endswith(".cpp") and name not in keep:
            os.remove(os.path.join(out_dir, name))
    for flavour, path in written:
        print("%s\t%s" % (flavour, path))


if __name__ == "__main__":
    main()
