"""Randomised differential test of Cypher reads: random small graphs written
through the client (part flushed to SSTs, part left in the memtable), random
read queries from a small grammar, each run under every executor and compared
with a reference evaluation over plain dicts."""
import functools
import random
from collections import Counter

import pytest

from korvel import Client

TYPES = ["R", "S", "T"]
LABELS = ["P", "Q"]
EXECUTORS = {
    "walker": {},
    "factorised": {"KORVEL_FACTORIZE": "1"},
    "multiway": {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"},
}


def uid(i):
    return f"00000000-0000-0000-0000-{i:012x}"


class Model:
    """The graph as dicts: node k -> (labels, props); (type, src, dst) -> props."""

    def __init__(self):
        self.nodes = {}
        self.edges = {}

    def alive_edges(self):
        # A hop never passes a node that does not exist.
        return [(e, p) for e, p in self.edges.items() if e[1] in self.nodes and e[2] in self.nodes]


def build_graph(client, rng):
    m = Model()
    n = rng.randint(5, 9)
    labels = {k: rng.choice([["P"], ["Q"], ["P", "Q"]]) for k in range(n)}

    def node_props():
        return {} if rng.random() < 0.2 else {"k": None, "v": rng.randint(0, 3)}

    def put_node(k):
        props = node_props()
        props["k"] = k
        if len(labels[k]) == 1:
            client.upsert_node(labels[k][0], uid(k), props)
        else:
            client.upsert_node_with_labels(labels[k], uid(k), props)
        m.nodes[k] = (labels[k], props)

    def put_edge():
        keys = list(m.nodes)
        s = rng.choice(keys)
        d = s if rng.random() < 0.15 else rng.choice(keys)
        t = rng.choice(TYPES)
        props = {} if rng.random() < 0.2 else {"w": rng.randint(0, 2)}
        client.upsert_edge(t, uid(s), uid(d), props)
        m.edges[(t, s, d)] = props

    for k in range(n):
        put_node(k)
    for _ in range(rng.randint(n, 2 * n)):
        put_edge()
    client.commit()
    client.flush()
    # The second half stays in the memtable: updates, new edges, tombstones.
    for _ in range(rng.randint(1, 3)):
        put_node(rng.randrange(n))
    for _ in range(rng.randint(2, n)):
        put_edge()
    if rng.random() < 0.6 and m.edges:
        e = rng.choice(sorted(m.edges))
        client.tombstone_edge(*e[:1], uid(e[1]), uid(e[2]))
        del m.edges[e]
    single = [k for k in m.nodes if len(labels[k]) == 1]
    if rng.random() < 0.5 and single:
        k = rng.choice(single)
        client.tombstone_node(labels[k][0], uid(k))
        del m.nodes[k]
    client.commit()
    return m


# --- reference evaluation -------------------------------------------------------

def cmp_lt(a, b):
    return None if a is None or b is None else a < b


def cmp_eq(a, b):
    return None if a is None or b is None else a == b


def compare(op, a, b):
    if a is None or b is None:
        return None
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def and3(a, b):
    if a is False or b is False:
        return False
    return None if a is None or b is None else True


def trunc_mod(a, m):
    """Cypher's integer %: the remainder takes the dividend's sign."""
    r = abs(a) % abs(m)
    return -r if a < 0 else r


INT_MIN, INT_MAX = -2 ** 63, 2 ** 63 - 1
# A query that must fail with an integer overflow, as korvel's must.
OVERFLOW = "integer overflow"


def match_pattern(m, pattern):
    """All bindings of a chain pattern, with relationship uniqueness: no edge
    twice in one pattern, var-length paths included."""
    nodes, rels = pattern
    edges = m.alive_edges()

    def node_ok(k, spec):
        return spec is None or spec in m.nodes[k][0]

    def steps(k, rel):
        types, direction = rel["types"], rel["dir"]
        for e, p in edges:
            if types and e[0] not in types:
                continue
            if direction == ">" and e[1] == k:
                yield e, e[2]
            elif direction == "<" and e[2] == k:
                yield e, e[1]
            elif direction == "-" and k in (e[1], e[2]):
                # A self-loop is one step, not two.
                yield e, e[2] if e[1] == k else e[1]

    out = []

    def go(i, binding, used):
        if i == len(rels):
            out.append(dict(binding))
            return
        rel, cur = rels[i], binding[f"n{i}"]
        nspec = nodes[i + 1]
        if rel["var"] is None:
            for e, nxt in steps(cur, rel):
                if e in used or not node_ok(nxt, nspec):
                    continue
                binding[f"n{i + 1}"], binding[f"r{i}"] = nxt, e
                go(i + 1, binding, used | {e})
            return
        lo, hi = rel["var"]

        def walk(k, path, used_now):
            if lo <= len(path) and node_ok(k, nspec):
                binding[f"n{i + 1}"], binding[f"r{i}"] = k, tuple(path)
                go(i + 1, binding, used_now)
            if len(path) == hi:
                return
            for e, nxt in steps(k, rel):
                if e not in used_now:
                    walk(nxt, path + [e], used_now | {e})

        walk(cur, [], used)

    for k in sorted(m.nodes):
        if node_ok(k, nodes[0]):
            go(0, {"n0": k}, frozenset())
    return out


def far_end(e, direction, k):
    if direction == ">":
        return e[2]
    if direction == "<":
        return e[1]
    return e[2] if e[1] == k else e[1]


def path_of(pattern, b):
    """The nodes and relationships of a binding's whole path, in order."""
    nodes, rels = [b["n0"]], []
    for i, rel in enumerate(pattern[1]):
        hop = b[f"r{i}"] if rel["var"] is not None else (b[f"r{i}"],)
        for e in hop:
            rels.append(e)
            nodes.append(far_end(e, rel["dir"], nodes[-1]))
    return nodes, rels


def prop_of(m, b, var, key):
    x = b.get(var)
    if x is None:
        return None
    if var.startswith("n"):
        return m.nodes[x][1].get(key)
    return m.edges[x].get(key)


def or3(p, q):
    if p is True or q is True:
        return True
    return None if p is None or q is None else False


def has_edge(m, x, types, direction, y=None):
    """Whether a live edge of one of `types` (any, when empty) runs from x
    (to y, when given) in `direction`: the reference of a pattern predicate."""
    return edge_count(m, x, types, direction, y) > 0


def edge_count(m, x, types, direction, y=None):
    n = 0
    for e, _ in m.alive_edges():
        if types and e[0] not in types:
            continue
        src, dst = (e[1], e[2]) if direction == ">" else (e[2], e[1])
        if src == x and (y is None or dst == y):
            n += 1
    return n


def predicate_text(a, types, direction, b=None):
    t = (":" + "|".join(types)) if types else ""
    far = f"({b})" if b else "()"
    return f"({a})-[{t}]->{far}" if direction == ">" else f"({a})<-[{t}]-{far}"


def gen_pattern_predicate(rng, m, nvars):
    """A pattern predicate over the bound nodes, alone, negated or inside a
    larger test, and its reference."""
    types = rng.choice([[], ["R"], ["S", "T"]])
    direction = rng.choice([">", "<"])
    choice = rng.randrange(3)
    if choice == 0:
        a, b = rng.choice(nvars), rng.choice(nvars)
        text = predicate_text(a, types, direction, b)
        if rng.random() < 0.3:
            return f"NOT {text}", lambda bd: not has_edge(m, bd[a], types, direction, bd[b])
        return text, lambda bd: has_edge(m, bd[a], types, direction, bd[b])
    if choice == 1:
        # Under OR, to an anonymous node.
        a, c = rng.choice(nvars), rng.randint(0, 3)
        return (f"{a}.v = {c} OR {predicate_text(a, types, direction)}",
                lambda bd: or3(cmp_eq(prop_of(m, bd, a, "v"), c),
                               has_edge(m, bd[a], types, direction)))
    a = rng.choice(nvars)
    return (f"NOT ({predicate_text(a, types, '>')} AND {predicate_text(a, [], '<')})",
            lambda bd: not (has_edge(m, bd[a], types, ">") and has_edge(m, bd[a], [], "<")))


def gen_filter(rng, m, pattern):
    """A WHERE of gen_where, a pattern predicate, both joined, or None."""
    where = gen_where(rng, m, pattern) if rng.random() < 0.5 else None
    if rng.random() >= 0.3:
        return where
    nvars = [f"n{i}" for i in range(len(pattern[0]))]
    pred = gen_pattern_predicate(rng, m, nvars)
    if where is None:
        return pred
    (w, wf), (p, pf) = where, pred
    if rng.random() < 0.5:
        return f"({w}) AND ({p})", lambda bd: wf(bd) is True and pf(bd) is True
    return f"({w}) OR ({p})", lambda bd: or3(wf(bd), pf(bd))


# --- query generation -------------------------------------------------------------

def gen_pattern(rng, hops):
    """Relationships of one pattern may share types, so the reference's
    relationship uniqueness is checked too."""
    nodes = [rng.choice([None, None, "P", "Q"]) for _ in range(hops + 1)]
    rels = []
    var_at = rng.randrange(hops) if rng.random() < 0.35 else -1
    for i in range(hops):
        types = rng.choice([[], ["R"], ["S"], ["R", "S"], ["R", "S", "T"]])
        var = None
        if i == var_at:
            var = rng.choice([(1, 2), (1, 3), (2, 2), (0, 2)])
        rels.append({"types": types, "dir": rng.choice([">", ">", "<"]), "var": var})
    return nodes, rels


def pattern_text(pattern, skip_first_label=False):
    nodes, rels = pattern
    out = []
    for i, lab in enumerate(nodes):
        lab_text = "" if lab is None or (i == 0 and skip_first_label) else f":{lab}"
        out.append(f"(n{i}{lab_text})")
        if i < len(rels):
            r = rels[i]
            t = (":" + "|".join(r["types"])) if r["types"] else ""
            v = f"*{r['var'][0]}..{r['var'][1]}" if r["var"] else ""
            body = f"[r{i}{t}{v}]"
            out.append(f"-{body}->" if r["dir"] == ">" else f"<-{body}-")
    return "".join(out)


def gen_where(rng, m, pattern):
    """A WHERE text and its three-valued reference predicate, or None."""
    nodes, rels = pattern
    nvars = [f"n{i}" for i in range(len(nodes))]
    rvars = [f"r{i}" for i, r in enumerate(rels) if r["var"] is None]
    choice = rng.randrange(6 if rvars else 5)
    if choice == 0:
        a, b = rng.sample(nvars, 2)
        return f"{a}.v < {b}.v", lambda bd: cmp_lt(prop_of(m, bd, a, "v"), prop_of(m, bd, b, "v"))
    if choice == 1:
        a, c = rng.choice(nvars), rng.randint(0, 3)
        return f"{a}.v = {c}", lambda bd: cmp_eq(prop_of(m, bd, a, "v"), c)
    if choice == 2:
        a, b = rng.sample(nvars, 2)
        return f"{a}.k <> {b}.k", lambda bd: not cmp_eq(prop_of(m, bd, a, "k"), prop_of(m, bd, b, "k"))
    if choice == 3:
        # A chained comparison: lo op v op hi is lo op v AND v op hi.
        a, lo, hi = rng.choice(nvars), rng.randint(-1, 2), rng.randint(1, 4)
        op1, op2 = rng.choice(["<", "<=", ">", ">="]), rng.choice(["<", "<=", ">", ">="])
        return f"{lo} {op1} {a}.v {op2} {hi}", lambda bd: and3(
            compare(op1, lo, prop_of(m, bd, a, "v")), compare(op2, prop_of(m, bd, a, "v"), hi))
    if choice == 4:
        # Integer % over negative and positive dividends and divisors.
        a, k = rng.choice(nvars), rng.randint(0, 3)
        d, r = rng.choice([-3, -2, 2, 3]), rng.randint(-2, 2)

        def mod_eq(bd):
            v = prop_of(m, bd, a, "v")
            return None if v is None else trunc_mod(v - k, d) == r
        return f"({a}.v - {k}) % {d} = {r}", mod_eq
    r = rng.choice(rvars)
    return f"{r}.w > 0 OR {r}.w IS NULL", lambda bd: (
        prop_of(m, bd, r, "w") is None or prop_of(m, bd, r, "w") > 0)


# v * BIG never overflows for v in 0..3; a sum of two such products may.
BIG = 3074457345618258602
# v * HUGE overflows for v of 2 and more.
HUGE = 2 ** 62


def agg(fn, values):
    vals = [x for x in values if x is not None]
    if fn == "count":
        return len(vals)
    # A sum over no values is 0; min and max over none are null.
    if fn == "sumbig":
        total = sum(x * BIG for x in vals)
        return total if INT_MIN <= total <= INT_MAX else OVERFLOW
    if fn == "sum":
        return sum(vals)
    if not vals:
        return None
    return min(vals) if fn == "min" else max(vals)


def gen_match(rng, m):
    """A MATCH (or MATCH and OPTIONAL MATCH) with its filters: the text, the
    bindings it yields and its node variables."""
    hops = rng.randint(1, 3)
    pattern = gen_pattern(rng, hops)
    nvars = [f"n{i}" for i in range(hops + 1)]
    optional = rng.random() < 0.25
    if optional:
        # MATCH (n0[:L]) OPTIONAL MATCH <pattern from n0> [WHERE]
        text = f"MATCH (n0{':' + pattern[0][0] if pattern[0][0] else ''}) OPTIONAL MATCH " + \
            pattern_text(pattern, skip_first_label=True)
        where = gen_filter(rng, m, pattern)
        if where:
            text += f" WHERE {where[0]}"
        matches = match_pattern(m, pattern)
        bindings = []
        for k in sorted(m.nodes):
            if pattern[0][0] is not None and pattern[0][0] not in m.nodes[k][0]:
                continue
            mine = [b for b in matches if b["n0"] == k and (where is None or where[1](b) is True)]
            bindings.extend(mine or [{"n0": k}])
        if hops and rng.random() < 0.4:
            # A later MATCH on what OPTIONAL MATCH may have left null: a
            # null node matches nothing.
            late = rng.choice(nvars[1:])
            if rng.random() < 0.5:
                text += f" WITH * MATCH ({late})"
                bindings = [b for b in bindings if b.get(late) is not None]
            else:
                types = rng.choice([[], ["R"], ["R", "S"]])
                direction = rng.choice([">", "<"])
                t = (":" + "|".join(types)) if types else ""
                rel = f"-[q0{t}]->" if direction == ">" else f"<-[q0{t}]-"
                text += f" WITH * MATCH (n0){rel}({late})"
                bindings = [b for b in bindings if b.get(late) is not None
                            for _ in range(edge_count(m, b["n0"], types, direction, b[late]))]
    else:
        text = "MATCH " + pattern_text(pattern)
        where = gen_filter(rng, m, pattern)
        if where:
            text += f" WHERE {where[0]}"
        bindings = [b for b in match_pattern(m, pattern) if where is None or where[1](b) is True]
    return text, bindings, nvars


def gen_query(rng, m):
    """Returns (cypher, expected rows as tuples, ordered?)."""
    text, bindings, nvars = gen_match(rng, m)
    shape = rng.choice(["rows", "count", "group", "distinct", "order", "predicate"])
    if shape == "predicate":
        # A pattern predicate as a returned value, grouped on too.
        types = rng.choice([[], ["R"], ["S", "T"]])
        direction = rng.choice([">", "<"])
        pred = predicate_text("n0", types, direction)
        groups = Counter(has_edge(m, b["n0"], types, direction) for b in bindings)
        return (f"{text} RETURN {pred} AS p, count(*) AS c", list(groups.items()), False)
    if shape == "rows":
        cols = [(f"{v}.k", v, "k") for v in nvars] + [(f"{nvars[-1]}.v", nvars[-1], "v")]
        ret = ", ".join(f"{c} AS c{i}" for i, (c, _, _) in enumerate(cols))
        rows = [tuple(prop_of(m, b, v, p) for _, v, p in cols) for b in bindings]
        if rng.random() < 0.3:
            # A product out of range on any row fails the whole query.
            a = rng.choice(nvars)
            ret += f", {a}.v * {HUGE} AS big"
            vs = [prop_of(m, b, a, "v") for b in bindings]
            if any(v is not None and not INT_MIN <= v * HUGE <= INT_MAX for v in vs):
                return f"{text} RETURN {ret}", OVERFLOW, False
            rows = [row + (None if v is None else v * HUGE,) for row, v in zip(rows, vs)]
        return f"{text} RETURN {ret}", rows, False
    if shape == "count":
        return f"{text} RETURN count(*) AS c", [(len(bindings),)], False
    if shape == "group":
        g = rng.choice(nvars)
        fn = rng.choice(["count", "sum", "min", "max", "sumbig"])
        a = rng.choice(nvars)
        groups = {}
        for b in bindings:
            groups.setdefault(prop_of(m, b, g, "k"), []).append(prop_of(m, b, a, "v"))
        rows = [(key, agg(fn, vals)) for key, vals in groups.items()]
        call = f"sum({a}.v * {BIG})" if fn == "sumbig" else f"{fn}({a}.v)"
        if any(r[1] == OVERFLOW for r in rows):
            rows = OVERFLOW
        return f"{text} RETURN {g}.k AS g, {call} AS a", rows, False
    if shape == "distinct":
        a, b2 = nvars[0], nvars[-1]
        rows = sorted({(prop_of(m, b, a, "k"), prop_of(m, b, b2, "v")) for b in bindings},
                      key=repr)
        return f"{text} RETURN DISTINCT {a}.k AS x, {b2}.v AS y", rows, False
    # ORDER BY every returned column: equal keys mean equal rows, so the order is fixed.
    desc = rng.random() < 0.5
    skip = rng.choice([0, 0, 1, 3])
    limit = rng.choice([None, 1, 2, 5])
    cols = nvars
    keyed = [tuple(prop_of(m, b, v, "k") for v in cols) for b in bindings]
    # Nulls sort last ascending, first descending.
    keyed.sort(key=lambda t: tuple((x is None, x if x is not None else 0) for x in t), reverse=desc)
    rows = keyed[skip:]
    if limit is not None:
        rows = rows[:limit]
    d = " DESC" if desc else ""
    q = f"{text} RETURN " + ", ".join(f"{v}.k AS c{i}" for i, v in enumerate(cols))
    q += " ORDER BY " + ", ".join(f"c{i}{d}" for i in range(len(cols)))
    if skip:
        q += f" SKIP {skip}"
    if limit is not None:
        q += f" LIMIT {limit}"
    return q, rows, True


def sort_rows(rows, descending):
    """ORDER BY over every column of integer-or-null rows, each column in its
    own direction: nulls sort last ascending and first descending."""
    def cmp(a, b):
        for x, y, desc in zip(a, b, descending):
            if x == y:
                continue
            less = y is None if x is None or y is None else x < y
            return (1 if less else -1) if desc else (-1 if less else 1)
        return 0
    return sorted(rows, key=functools.cmp_to_key(cmp))


def window(rng, rows):
    """A random SKIP and LIMIT text and the rows they leave."""
    skip = rng.choice([None, None, 0, 1, 2])
    limit = rng.choice([None, None, 0, 1, 3])
    text = ""
    if skip is not None:
        text += f" SKIP {skip}"
        rows = rows[skip:]
    if limit is not None:
        text += f" LIMIT {limit}"
        rows = rows[:limit]
    return text, rows


def gen_sorted_query(rng, m):
    """DISTINCT and aggregation above ORDER BY, with and without SKIP and
    LIMIT. Returns (cypher, expected rows, ordered?)."""
    text, bindings, nvars = gen_match(rng, m)
    # One or two projected properties; each sort key names the column or
    # repeats the projected expression.
    items = [(rng.choice(nvars), rng.choice(["k", "v"])) for _ in range(rng.randint(1, 2))]
    if len(items) == 2 and items[0] == items[1]:
        items.pop()
    values = [tuple(prop_of(m, b, v, p) for v, p in items) for b in bindings]
    desc = [rng.random() < 0.5 for _ in items]
    keys = ", ".join((f"c{i}" if rng.random() < 0.5 else f"{v}.{p}") + (" DESC" if d else "")
                     for i, ((v, p), d) in enumerate(zip(items, desc)))
    cols = ", ".join(f"{v}.{p} AS c{i}" for i, (v, p) in enumerate(items))
    shape = rng.choice(["distinct", "with_distinct", "collect", "grouped_collect"])
    if shape == "distinct":
        rows = sort_rows(list(dict.fromkeys(values)), desc)
        cut, rows = window(rng, rows)
        return f"{text} RETURN DISTINCT {cols} ORDER BY {keys}{cut}", rows, True
    if shape == "with_distinct":
        rows = sort_rows(list(dict.fromkeys(values)), desc)
        cut, rows = window(rng, rows)
        # collect drops nulls and keeps the sorted order.
        lists = tuple([r[i] for r in rows if r[i] is not None] for i in range(len(items)))
        ret = ", ".join(f"collect(c{i}) AS l{i}" for i in range(len(items)))
        return f"{text} WITH DISTINCT {cols} ORDER BY {keys}{cut} RETURN {ret}", [lists], True
    if shape == "collect":
        rows = sort_rows(values, desc)
        cut, rows = window(rng, rows)
        ret = ", ".join(f"collect(c{i}) AS l{i}" for i in range(len(items)))
        lists = tuple([r[i] for r in rows if r[i] is not None] for i in range(len(items)))
        return f"{text} WITH {cols} ORDER BY {keys}{cut} RETURN {ret}", [lists], True
    # Grouped: each group's list follows the sort; groups come in any order.
    g = rng.choice(nvars)
    v, p = items[0]
    rows = sort_rows([(prop_of(m, b, v, p), prop_of(m, b, g, "k")) for b in bindings],
                     [desc[0], False])
    cut, rows = window(rng, rows)
    groups = {}
    for x, key in rows:
        groups.setdefault(key, [])
        if x is not None:
            groups[key].append(x)
    ordered_by = ("c0" if rng.random() < 0.5 else f"{v}.{p}") + (" DESC" if desc[0] else "")
    q = f"{text} WITH {v}.{p} AS c0, {g}.k AS g ORDER BY {ordered_by}, g{cut} RETURN g, collect(c0) AS l"
    return q, [(key, tuple(xs)) for key, xs in groups.items()], False


# --- relationship lists, named paths, shortest paths, bound relationships ------

def frozen(value):
    if isinstance(value, (list, tuple)):
        return tuple(frozen(v) for v in value)
    return value


def edge_w(m, e):
    return m.edges[e].get("w")


def gen_rel_list_query(rng, m):
    """A variable-length relationship read as the list it binds."""
    hops = rng.randint(1, 2)
    pattern = gen_pattern(rng, hops)
    i = rng.randrange(hops)
    pattern[1][i]["var"] = rng.choice([(0, 2), (1, 2), (1, 3), (2, 2)])
    text = f"MATCH {pattern_text(pattern)} RETURN n0.k AS a, n{hops}.k AS b, size(r{i}) AS s, " \
        f"[e IN r{i} | type(e)] AS t, [e IN r{i} | e.w] AS w"
    rows = [(prop_of(m, b, "n0", "k"), prop_of(m, b, f"n{hops}", "k"), len(b[f"r{i}"]),
             tuple(e[0] for e in b[f"r{i}"]), tuple(edge_w(m, e) for e in b[f"r{i}"]))
            for b in match_pattern(m, pattern)]
    return text, rows


def gen_named_path_query(rng, m):
    """A named path through variable-length segments, anywhere in it."""
    hops = rng.randint(1, 3)
    pattern = gen_pattern(rng, hops)
    for rel in pattern[1]:
        if rng.random() < 0.4:
            rel["var"] = rng.choice([(0, 1), (1, 2), (0, 2), (1, 1)])
    text = f"MATCH p = {pattern_text(pattern)} RETURN length(p) AS l, " \
        "[n IN nodes(p) | n.k] AS ns, [e IN relationships(p) | type(e)] AS ts"
    rows = []
    for b in match_pattern(m, pattern):
        nodes, rels = path_of(pattern, b)
        rows.append((len(rels), tuple(m.nodes[k][1].get("k") for k in nodes),
                     tuple(e[0] for e in rels)))
    return text, rows


def shortest_paths(m, source, rel, hi):
    """Per node reached from `source` within 1..hi steps: its distance and
    the number of paths of that length."""
    dist, count = {source: 0}, {source: 1}
    frontier = [source]
    for depth in range(1, hi + 1):
        reached = {}
        for k in frontier:
            for e, nxt in shortest_steps(m, k, rel):
                if nxt in dist:
                    continue
                reached[nxt] = reached.get(nxt, 0) + count[k]
        for k, c in reached.items():
            dist[k], count[k] = depth, c
        frontier = list(reached)
    del dist[source], count[source]
    return dist, count


def shortest_steps(m, k, rel):
    for e, _ in m.alive_edges():
        if rel["types"] and e[0] not in rel["types"]:
            continue
        if rel["dir"] == ">":
            if e[1] == k:
                yield e, e[2]
        elif rel["dir"] == "<":
            if e[2] == k:
                yield e, e[1]
        elif k in (e[1], e[2]):
            yield e, e[2] if e[1] == k else e[1]


def gen_shortest_query(rng, m):
    """shortestPath and allShortestPaths with the WHERE on their ends."""
    rel = {"types": rng.choice([[], ["R"], ["R", "S"]]), "dir": rng.choice([">", "<", "-"]),
           "var": None}
    hi = rng.randint(1, 4)
    labels = [rng.choice([None, None, "P", "Q"]) for _ in range(2)]
    t = (":" + "|".join(rel["types"])) if rel["types"] else ""
    body = f"[{t}*1..{hi}]"
    arrow = {">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[rel["dir"]]
    nodes = [f"(n{j}{':' + lab if lab else ''})" for j, lab in enumerate(labels)]
    every = rng.random() < 0.5
    fn = "allShortestPaths" if every else "shortestPath"
    keys = sorted(m.nodes)
    a = rng.choice(keys)
    dist, count = shortest_paths(m, a, rel, hi)
    pinned = rng.random() < 0.6
    # Mostly a target the search reaches.
    reachable = sorted(dist) if rng.random() < 0.7 else []
    b = rng.choice(reachable or [k for k in keys if k != a] or keys)
    where = f"n0.k = {a}" + (f" AND n1.k = {b}" if pinned else "")
    text = f"MATCH p = {fn}({nodes[0]}{arrow}{nodes[1]}) WHERE {where} " \
        "RETURN n1.k AS b, length(p) AS l, count(*) AS c"

    def ok(k, lab):
        return lab is None or lab in m.nodes[k][0]

    rows = []
    if ok(a, labels[0]):
        for k, d in dist.items():
            if not ok(k, labels[1]) or (pinned and k != b):
                continue
            rows.append((k, d, count[k] if every else 1))
    return text, rows


def gen_bound_rel_query(rng, m):
    """A relationship bound by one MATCH and named again by the next."""
    hops = rng.randint(1, 2)
    pattern = gen_pattern(rng, hops)
    i = rng.randrange(hops)
    var = pattern[1][i]["var"]
    labels = [rng.choice([None, None, "P", "Q"]) for _ in range(2)]
    direction = rng.choice([">", "<"] if var else [">", "<", "-"])
    t = ""
    if var is None and rng.random() < 0.3:
        t = ":" + rng.choice(TYPES)
    rng_text = f"*{var[0]}..{var[1]}" if var else ""
    body = f"[r{i}{t}{rng_text}]"
    arrow = {">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[direction]
    x = f"(x{':' + labels[0] if labels[0] else ''})"
    y = f"(y{':' + labels[1] if labels[1] else ''})"
    text = f"MATCH {pattern_text(pattern)} MATCH {x}{arrow}{y} " \
        f"RETURN n0.k AS a, x.k AS x, y.k AS y"

    def ok(k, lab):
        return lab is None or lab in m.nodes[k][0]

    def ends(r):
        if var is None:
            if t and r[0] != t[1:]:
                return []
            if direction == ">":
                return [(r[1], r[2])]
            if direction == "<":
                return [(r[2], r[1])]
            return [(r[1], r[2])] if r[1] == r[2] else [(r[1], r[2]), (r[2], r[1])]
        # The list must be a walk in the written direction, as long as allowed;
        # an empty one is every zero-length path.
        if not var[0] <= len(r) <= var[1]:
            return []
        if not r:
            return [(k, k) for k in sorted(m.nodes)]
        src, dst = (1, 2) if direction == ">" else (2, 1)
        if any(r[j][dst] != r[j + 1][src] for j in range(len(r) - 1)):
            return []
        return [(r[0][src], r[-1][dst])]

    rows = []
    for b in match_pattern(m, pattern):
        for xk, yk in ends(b[f"r{i}"]):
            if ok(xk, labels[0]) and ok(yk, labels[1]):
                rows.append((b["n0"], xk, yk))
    return text, rows


EXTRA_GENERATORS = [gen_rel_list_query, gen_named_path_query, gen_shortest_query,
                    gen_bound_rel_query]


def as_tuples(result):
    cols = result.columns
    return [tuple(r[c] for c in cols) for r in result.rows()]


def run_random(seed, monkeypatch):
    rng = random.Random(seed)
    client = Client(f"memory://random-{seed}")
    m = build_graph(client, rng)
    failures = []
    for _ in range(40):
        query, expected, ordered = gen_query(rng, m)
        for name, env in EXECUTORS.items():
            for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
                monkeypatch.delenv(var, raising=False)
            for var, value in env.items():
                monkeypatch.setenv(var, value)
            try:
                got = as_tuples(client.cypher(query))
            except Exception as e:  # noqa: BLE001 - reported with the query
                if expected == OVERFLOW and isinstance(e, RuntimeError) and OVERFLOW in str(e):
                    continue
                failures.append(f"[{name}] {query}: {type(e).__name__}: {e}")
                continue
            if expected == OVERFLOW:
                failures.append(f"[{name}] {query}: answered {got}, expected an integer overflow")
                continue
            same = got == expected if ordered else Counter(got) == Counter(expected)
            if not same:
                failures.append(f"[{name}] {query}\n  got      {sorted(got, key=repr)}\n"
                                f"  expected {sorted(expected, key=repr)}")
    for _ in range(16):
        query, expected, ordered = gen_sorted_query(rng, m)
        expected = [frozen(row) for row in expected]
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            try:
                got = [frozen(row) for row in as_tuples(client.cypher(query))]
            except Exception as e:  # noqa: BLE001 - reported with the query
                failures.append(f"[{name}] {query}: {type(e).__name__}: {e}")
                continue
            if got != expected if ordered else Counter(got) != Counter(expected):
                failures.append(f"[{name}] {query}\n  got      {got}\n  expected {expected}")
    for _ in range(24):
        query, expected = rng.choice(EXTRA_GENERATORS)(rng, m)
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            try:
                got = [frozen(row) for row in as_tuples(client.cypher(query))]
            except Exception as e:  # noqa: BLE001 - reported with the query
                failures.append(f"[{name}] {query}: {type(e).__name__}: {e}")
                continue
            if Counter(got) != Counter(expected):
                failures.append(f"[{name}] {query}\n  got      {sorted(got, key=repr)}\n"
                                f"  expected {sorted(expected, key=repr)}")
    assert not failures, "\n".join(failures[:10])


@pytest.mark.parametrize("seed", range(8))
def test_random_reads_match_reference(seed, monkeypatch):
    run_random(seed, monkeypatch)


def set_executor(monkeypatch, name):
    for var in ("KORVEL_FACTORIZE", "KORVEL_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in EXECUTORS[name].items():
        monkeypatch.setenv(var, value)


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("flush", [False, True])
def test_zero_length_match_reads_its_target_whole(executor, flush, monkeypatch):
    # The source scan needs only k; the zero-length target must still show v.
    set_executor(monkeypatch, executor)
    c = Client("memory://zero-length")
    c.upsert_node("Q", uid(1), {"k": 1, "v": 5})
    c.upsert_node_with_labels(["P", "Q"], uid(2), {"k": 2, "v": 6})
    c.upsert_edge("S", uid(1), uid(2), {})
    c.commit()
    if flush:
        c.flush()
    rows = as_tuples(c.cypher("MATCH (a:Q)-[:S*0..1]->(b:Q) RETURN a.k AS k, b.v AS v"))
    assert Counter(rows) == Counter([(1, 5), (1, 6), (2, 6)])
    rows = as_tuples(c.cypher("MATCH (a:Q)-[:S*0..1]->(b:Q) RETURN b.k AS k, sum(b.v) AS s"))
    assert Counter(rows) == Counter([(1, 5), (2, 12)])


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query", [
    "MATCH (a)-[r]->(b)-[s]->(c) RETURN count(*) AS n",
    "MATCH (a)-[r]->(b)<-[s]-(c) RETURN count(*) AS n",
    "MATCH (a)-[r]->(b)-[s*1..2]->(c) RETURN count(*) AS n",
    "MATCH (a)-[*1..2]->(b)-[s]->(c) RETURN count(*) AS n",
    "MATCH (a)-[r]->(b), (c)-[s]->(d) RETURN count(*) AS n",
    "MATCH (a:P)-[:R]->(b:P)-[:R]->(a) RETURN count(*) AS n",
    "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(a) RETURN count(*) AS n",
])
def test_relationships_of_one_pattern_are_distinct(executor, query, monkeypatch):
    # One self-loop: every pattern above needs two different edges.
    set_executor(monkeypatch, executor)
    c = Client("memory://uniqueness")
    c.upsert_node("P", uid(1), {"k": 1})
    c.upsert_edge("R", uid(1), uid(1), {})
    c.commit()
    assert as_tuples(c.cypher(query)) == [(0,)]


@pytest.mark.parametrize("executor", EXECUTORS)
def test_separate_match_clauses_may_reuse_an_edge(executor, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client("memory://reuse")
    c.upsert_node("P", uid(1), {"k": 1})
    c.upsert_edge("R", uid(1), uid(1), {})
    c.commit()
    assert as_tuples(c.cypher("MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) RETURN count(*) AS n")) == [(1,)]
    assert as_tuples(c.cypher(
        "MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) RETURN c.k AS k")) == [(1,)]


def test_random_reads_over_more_graphs(monkeypatch):
    # Relationships of one pattern share types here too, over more graphs.
    for seed in range(8, 40):
        run_random(seed, monkeypatch)


@pytest.mark.parametrize("executor", EXECUTORS)
def test_typed_edge_count_skips_edges_of_missing_nodes(executor, monkeypatch):
    set_executor(monkeypatch, executor)
    c = Client("memory://dangling")
    c.upsert_node("P", uid(1), {"k": 1})
    c.upsert_node("P", uid(2), {"k": 2})
    c.upsert_edge("R", uid(1), uid(2), {})
    c.upsert_edge("R", uid(1), uid(1), {})
    c.commit()
    c.tombstone_node("P", uid(2))
    c.commit()
    # The row path already drops the dangling edge; the count must agree with it.
    assert as_tuples(c.cypher("MATCH (a)-[r:R]->(b) RETURN a.k AS a, b.k AS b")) == [(1, 1)]
    assert as_tuples(c.cypher("MATCH (a)-[r:R]->(b) RETURN count(*) AS n")) == [(1,)]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("seed", range(6))
def test_optional_match_then_set_matches_reference(seed, executor, monkeypatch):
    # Rows whose OPTIONAL MATCH found nothing reach SET and REMOVE with a null
    # target, which they leave alone; the others are written.
    set_executor(monkeypatch, executor)
    rng = random.Random(1000 + seed)
    c = Client(f"memory://optional-set-{seed}-{executor}")
    m = build_graph(c, rng)
    label = rng.choice(LABELS)
    types = rng.choice([[], ["R"], ["S", "T"]])
    direction = rng.choice([">", "<"])
    t = (":" + "|".join(types)) if types else ""
    rel = f"-[{t}]->" if direction == ">" else f"<-[{t}]-"
    c.cypher(f"MATCH (a:{label}) OPTIONAL MATCH (a){rel}(b) "
             "SET b.mark = true, b:Seen REMOVE b.v")
    touched = set()
    for e, _ in m.alive_edges():
        if types and e[0] not in types:
            continue
        src, dst = (e[1], e[2]) if direction == ">" else (e[2], e[1])
        if label in m.nodes[src][0]:
            touched.add(dst)
    expected = sorted(
        (k, True, None, True) if k in touched else (k, None, props.get("v"), False)
        for k, (_, props) in m.nodes.items())
    query = "MATCH (n) RETURN n.k AS k, n.mark AS m, n.v AS v, n:Seen AS s"
    assert sorted(as_tuples(c.cypher(query))) == expected
    c.flush()
    assert sorted(as_tuples(c.cypher(query))) == expected
