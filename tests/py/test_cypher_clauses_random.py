"""Randomised differential test of Cypher reads that chain several clauses:
WITH (WHERE, DISTINCT, ORDER BY with SKIP and LIMIT, aggregation) between
MATCH and OPTIONAL MATCH, UNWIND, CALL subqueries, EXISTS subqueries,
pattern and list comprehensions, named variable-length paths and UNION,
with new columns named as the inputs they replace (and a WHERE or ORDER BY
written like such an item, which then reads the new column), over random
small graphs (part flushed, part in the memtable, some nodes and
edges replaced or tombstoned, sometimes a range index), on every executor,
against a reference evaluation over plain dicts."""
import functools
import os
import random
import sys
from collections import Counter

import pytest

from korvel import Client
from test_cypher_random import EXECUTORS, build_graph, set_executor, uid

TYPES = ["R", "S", "T"]
# Rows a query may reach at any clause; a larger one is generated again.
ROW_CAP = 600


class Var:
    """A variable in scope. kind: node, int, any (a string on some rows, an
    integer on others), list (of integers), nodes (a list of nodes), path, rel.
    A list is `ordered` when its items' order is fixed by the query."""

    def __init__(self, kind, nullable=False, ordered=True):
        self.kind, self.nullable, self.ordered = kind, nullable, ordered


class TooBig(Exception):
    pass


# --- three-valued helpers -----------------------------------------------------------

def and3(a, b):
    if a is False or b is False:
        return False
    return None if a is None or b is None else True


def or3(a, b):
    if a is True or b is True:
        return True
    return None if a is None or b is None else False


def not3(a):
    return None if a is None else not a


def cmp3(op, a, b):
    if a is None or b is None:
        return None
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b, "=": a == b, "<>": a != b}[op]


def in3(x, lst):
    if lst is None:
        return None
    if x is None:
        return None
    if any(y is not None and y == x for y in lst):
        return True
    return None if any(y is None for y in lst) else False


def trunc_mod(a, d):
    r = abs(a) % abs(d)
    return -r if a < 0 else r


def type_rank(v):
    # Across types ORDER BY puts strings before numbers.
    return 0 if isinstance(v, str) else 2


def order_cmp(a, b, desc):
    """ORDER BY over integers, strings and nulls: nulls last ascending, first
    descending."""
    if a == b and type(a) is type(b):
        return 0
    if a is None:
        less = False
    elif b is None:
        less = True
    elif type_rank(a) != type_rank(b):
        less = type_rank(a) < type_rank(b)
    else:
        less = a < b
    return (1 if less else -1) if desc else (-1 if less else 1)


def sort_rows(rows, keys):
    """keys: [(fn(row), desc)]; a stable sort, as ORDER BY keeps ties in any order."""
    def cmp(r1, r2):
        for fn, desc in keys:
            c = order_cmp(fn(r1), fn(r2), desc)
            if c:
                return c
        return 0
    return sorted(rows, key=functools.cmp_to_key(cmp))


# --- the graph ----------------------------------------------------------------------

class Graph:
    def __init__(self, m):
        self.m = m
        self.edges = m.alive_edges()

    def labels(self, k):
        return self.m.nodes[k][0]

    def prop(self, k, key):
        return None if k is None else self.m.nodes[k][1].get(key)

    def w(self, e):
        return None if e is None else self.m.edges[e].get("w")

    def nodes(self, label=None):
        return [k for k in sorted(self.m.nodes) if label is None or label in self.labels(k)]

    def steps(self, k, types, direction):
        for e, _ in self.edges:
            if types and e[0] not in types:
                continue
            if direction == ">" and e[1] == k:
                yield e, e[2]
            elif direction == "<" and e[2] == k:
                yield e, e[1]
            elif direction == "-" and k in (e[1], e[2]):
                yield e, e[2] if e[1] == k else e[1]

    def paths(self, k, types, direction, lo, hi):
        """(nodes, edges) of every walk from k of lo..hi steps, no edge twice."""
        out = []

        def walk(cur, ns, es):
            if lo <= len(es):
                out.append((tuple(ns), tuple(es)))
            if len(es) == hi:
                return
            for e, nxt in self.steps(cur, types, direction):
                if e not in es:
                    walk(nxt, ns + [nxt], es + [e])
        walk(k, [k], [])
        return out


def rel_text(var, types, direction, length=None):
    t = (":" + "|".join(types)) if types else ""
    ln = f"*{length[0]}..{length[1]}" if length else ""
    body = f"[{var or ''}{t}{ln}]"
    if body == "[]":
        body = ""
    return {">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[direction]


def label_text(label):
    return f":{label}" if label else ""


def paren(text):
    # `(EXISTS { ... })` reads as a node pattern to the parser: leave it bare.
    return text if text.startswith("EXISTS") else f"({text})"


# --- expressions --------------------------------------------------------------------
# Each generator returns (text, fn(row) -> value) or None when the scope has
# nothing it can use. Integers stay small, so nothing overflows.

class Gen:
    def __init__(self, rng, g):
        self.rng, self.g = rng, g
        self.n = 0
        # Set while writing a sort key: no pattern predicate there.
        self.sort_key = False

    def fresh(self, prefix):
        self.n += 1
        return f"{prefix}{self.n}"

    def of_kind(self, scope, kind, nonnull=False, ordered=None):
        return [name for name, v in scope.items() if v.kind == kind
                and (not nonnull or not v.nullable) and (ordered is None or v.ordered == ordered)]

    def const(self):
        return self.rng.randint(-1, 3)

    def int_expr(self, scope, depth=0):
        rng, g = self.rng, self.g
        options = ["const"]
        nodes = self.of_kind(scope, "node")
        ints = self.of_kind(scope, "int")
        lists = self.of_kind(scope, "list")
        olists = self.of_kind(scope, "list", ordered=True)
        paths = self.of_kind(scope, "path")
        rels = self.of_kind(scope, "rel")
        options += ["node"] * 4 * bool(nodes) + ["int"] * 3 * bool(ints) + ["size"] * bool(lists)
        options += ["olist"] * 2 * bool(olists) + ["path"] * 2 * bool(paths) + ["rel"] * bool(rels)
        nlists = self.of_kind(scope, "nodes")
        options += ["nodes"] * 2 * bool(nlists)
        if depth < 1:
            options += ["case", "arith"]
        choice = rng.choice(options)
        if choice == "const":
            c = self.const()
            return str(c), lambda r: c
        if choice == "node":
            n = rng.choice(nodes)
            form = rng.randrange(5)
            if form == 0:
                return f"{n}.k", lambda r: g.prop(r[n], "k")
            if form == 1:
                return f"{n}.v", lambda r: g.prop(r[n], "v")
            if form == 2:
                c = self.const()
                return f"coalesce({n}.v, {c})", lambda r: (
                    c if g.prop(r[n], "v") is None else g.prop(r[n], "v"))
            if form == 3:
                return f"({n}.k + {n}.v)", lambda r: (
                    None if g.prop(r[n], "v") is None else g.prop(r[n], "k") + g.prop(r[n], "v"))
            if form == 4 and rng.random() < 0.3:
                # What a node carries, read after the clauses that passed it on.
                if rng.random() < 0.5:
                    return f"size(keys({n}))", lambda r: None if r[n] is None else len(g.m.nodes[r[n]][1])
                return (f"(size(labels({n})) * 10 + size(keys({n})))",
                        lambda r: None if r[n] is None else
                        len(g.labels(r[n])) * 10 + len(g.m.nodes[r[n]][1]))
            return (f"CASE {n}.v WHEN 1 THEN 10 WHEN 2 THEN 20 ELSE {n}.k END",
                    lambda r: {1: 10, 2: 20}.get(g.prop(r[n], "v"), g.prop(r[n], "k")))
        if choice == "int":
            x = rng.choice(ints)
            form = rng.randrange(4)
            if form == 0:
                return x, lambda r: r[x]
            if form == 1:
                c = self.const()
                return f"({x} + {c})", lambda r: None if r[x] is None else r[x] + c
            if form == 2:
                return f"({x} % 3)", lambda r: None if r[x] is None else trunc_mod(r[x], 3)
            return f"(-{x})", lambda r: None if r[x] is None else -r[x]
        if choice == "size":
            lst = rng.choice(lists)
            return f"size({lst})", lambda r: None if r[lst] is None else len(r[lst])
        if choice == "olist":
            lst = rng.choice(olists)
            form = rng.choice(range(5))
            if form == 0:
                return f"head({lst})", lambda r: None if not r[lst] else r[lst][0]
            if form == 1:
                return f"last({lst})", lambda r: None if not r[lst] else r[lst][-1]
            if form == 2:
                i = rng.randint(-3, 3)

                def at(r, i=i):
                    if r[lst] is None:
                        return None
                    try:
                        return r[lst][i]
                    except IndexError:
                        return None
                return f"{lst}[{i}]", at
            if form == 3:
                return f"size(tail({lst}))", lambda r: None if r[lst] is None else len(r[lst][1:])
            i, j = rng.randint(-2, 2), rng.randint(-1, 3)
            return f"size({lst}[{i}..{j}])", lambda r: None if r[lst] is None else len(r[lst][i:j])
        if choice == "path":
            p = rng.choice(paths)
            form = rng.choice(range(6))
            if form == 0:
                return f"length({p})", lambda r: None if r[p] is None else len(r[p][1])
            if form == 1:
                return f"size(nodes({p}))", lambda r: None if r[p] is None else len(r[p][0])
            if form == 2:
                return f"last(nodes({p})).k", lambda r: None if r[p] is None else g.prop(r[p][0][-1], "k")
            if form == 3:
                return f"nodes({p})[1].v", lambda r: (
                    None if r[p] is None or len(r[p][0]) < 2 else g.prop(r[p][0][1], "v"))
            if form == 4:
                return f"relationships({p})[0].w", lambda r: (
                    None if r[p] is None or not r[p][1] else g.w(r[p][1][0]))
            return (f"size([e IN relationships({p}) WHERE e.w > 0])",
                    lambda r: None if r[p] is None else sum(
                        1 for e in r[p][1] if (g.w(e) or 0) > 0))
        if choice == "rel":
            x = rng.choice(rels)
            return f"{x}.w", lambda r: g.w(r[x])
        if choice == "nodes":
            x = rng.choice(nlists)
            if scope[x].ordered and rng.random() < 0.6:
                if rng.random() < 0.5:
                    return f"head({x}).k", lambda r: g.prop(r[x][0], "k") if r[x] else None
                return f"last({x}).v", lambda r: g.prop(r[x][-1], "v") if r[x] else None
            return f"size({x})", lambda r: len(r[x])
        if choice == "case":
            pt, pf = self.bool_expr(scope, depth + 1)
            (at, af), (bt, bf) = self.int_expr(scope, depth + 1), self.int_expr(scope, depth + 1)
            return f"CASE WHEN {pt} THEN {at} ELSE {bt} END", lambda r: af(r) if pf(r) is True else bf(r)
        (at, af), (bt, bf) = self.int_expr(scope, depth + 1), self.int_expr(scope, depth + 1)
        op = rng.choice(["+", "-", "*"])

        def arith(r):
            a, b = af(r), bf(r)
            if a is None or b is None:
                return None
            return a + b if op == "+" else a - b if op == "-" else a * b
        return f"({at} {op} {bt})", arith

    def operand(self, scope):
        """A constant, or an integer of the row: a subquery that reads it is
        correlated on more than its start node."""
        ints = self.of_kind(scope, "int")
        if ints and self.rng.random() < 0.5:
            x = self.rng.choice(ints)
            return x, lambda r: r[x]
        c = self.const()
        return str(c), lambda r: c

    def any_expr(self, scope):
        """A value that is a string on some rows and an integer on others."""
        rng = self.rng
        (at, af), (bt, bf) = self.int_expr(scope, 1), self.int_expr(scope, 1)
        form = rng.randrange(3)
        if form == 0:
            return f"toString({at})", lambda r: None if af(r) is None else str(af(r))
        if form == 1:
            pt, pf = self.bool_expr(scope, 1)
            return (f"CASE WHEN {pt} THEN toString({at}) ELSE {bt} END",
                    lambda r: (None if af(r) is None else str(af(r))) if pf(r) is True else bf(r))
        return (f"coalesce(toString({at}), {bt})",
                lambda r: str(af(r)) if af(r) is not None else bf(r))

    def bool_expr(self, scope, depth=0):
        rng, g = self.rng, self.g
        nodes = self.of_kind(scope, "node")
        nn_nodes = self.of_kind(scope, "node", nonnull=True)
        lists = self.of_kind(scope, "list")
        options = ["cmp"] * 4 + ["isnull"]
        # Pattern predicates in ORDER BY after DISTINCT or aggregation are
        # refused; sort keys keep out of them.
        options += ["in"] * bool(lists) + ["pattern"] * bool(nn_nodes and not self.sort_key)
        options += ["node_eq"] * (len(nodes) > 1) + ["node_in"] * bool(
            nodes and self.of_kind(scope, "nodes"))
        options += ["quant"] * bool(lists)
        if not self.sort_key:
            options += ["exists"] * bool(nn_nodes)
            options += ["nulls_exists"] * bool(nodes)
        if depth < 1:
            options += ["and", "or", "not"]
        choice = rng.choice(options)
        if choice == "cmp":
            (at, af) = self.int_expr(scope, depth + 1)
            (bt, bf) = self.int_expr(scope, depth + 1) if rng.random() < 0.4 else (
                lambda c: (str(c), lambda r: c))(self.const())
            op = rng.choice(["<", "<=", ">", ">=", "=", "<>"])
            return f"{at} {op} {bt}", lambda r: cmp3(op, af(r), bf(r))
        if choice == "node_eq":
            a, b = rng.sample(nodes, 2)
            op = rng.choice(["=", "<>"])
            return f"{a} {op} {b}", lambda r: cmp3(op, r[a], r[b])
        if choice == "node_in":
            a, x = rng.choice(nodes), rng.choice(self.of_kind(scope, "nodes"))
            return f"{a} IN {x}", lambda r: in3(r[a], r[x])
        if choice == "isnull":
            at, af = self.int_expr(scope, depth + 1)
            neg = rng.random() < 0.5
            return (f"{at} IS {'NOT ' if neg else ''}NULL",
                    lambda r: (af(r) is not None) if neg else (af(r) is None))
        if choice == "in":
            lst = rng.choice(lists)
            at, af = self.int_expr(scope, depth + 1)
            return f"{at} IN {lst}", lambda r: in3(af(r), r[lst])
        if choice == "quant":
            lst = rng.choice(lists)
            q = rng.choice(["any", "all", "none"])
            c = self.const()
            op = rng.choice(["<", ">", "="])

            def quant(r):
                if r[lst] is None:
                    return None
                vals = [cmp3(op, y, c) for y in r[lst]]
                if q == "any":
                    return True if True in vals else (None if None in vals else False)
                if q == "all":
                    return False if False in vals else (None if None in vals else True)
                return False if True in vals else (None if None in vals else True)
            return f"{q}(y IN {lst} WHERE y {op} {c})", quant
        if choice == "pattern":
            n = rng.choice(nn_nodes)
            types = rng.choice([[], ["R"], ["S", "T"]])
            d = rng.choice([">", "<"])
            return (f"({n}){rel_text(None, types, d)}()",
                    lambda r: any(True for _ in g.steps(r[n], types, d)))
        if choice in ("exists", "nulls_exists"):
            n = rng.choice(nn_nodes if choice == "exists" else nodes)
            types = rng.choice([[], ["R"], ["S", "T"]])
            d = rng.choice([">", "<", "-"])
            ct, cf = self.operand(scope)
            op = rng.choice(["<", ">", "="])
            z = self.fresh("z")
            # A null start matches nothing: the subquery finds no row.
            return (f"EXISTS {{ MATCH ({n}){rel_text(None, types, d)}({z}) WHERE {z}.v {op} {ct} }}",
                    lambda r: r[n] is not None and any(
                        cmp3(op, g.prop(z2, "v"), cf(r)) is True for _, z2 in g.steps(r[n], types, d)))
        if choice == "not":
            at, af = self.bool_expr(scope, depth + 1)
            return f"NOT {paren(at)}", lambda r: not3(af(r))
        (at, af), (bt, bf) = self.bool_expr(scope, depth + 1), self.bool_expr(scope, depth + 1)
        if choice == "and":
            return f"{paren(at)} AND {paren(bt)}", lambda r: and3(af(r), bf(r))
        return f"{paren(at)} OR {paren(bt)}", lambda r: or3(af(r), bf(r))

    def list_expr(self, scope):
        """(text, fn, ordered) of a list of integers and nulls."""
        rng, g = self.rng, self.g
        lists = self.of_kind(scope, "list")
        paths = self.of_kind(scope, "path")
        nodes = self.of_kind(scope, "node")
        options = ["range", "literal"] + ["comp", "slice", "tail", "concat"] * bool(lists)
        options += ["pathnodes"] * bool(paths) + ["props"] * bool(nodes)
        choice = rng.choice(options)
        if choice == "range":
            a, b = rng.randint(-1, 3), rng.randint(-1, 4)
            step = rng.choice([1, 1, 2, -1])
            vals = tuple(range(a, b + (1 if step > 0 else -1), step))
            return f"range({a}, {b}, {step})", lambda r: vals, True
        if choice == "literal":
            vals = tuple(rng.choice([None, 0, 1, 2, 3]) for _ in range(rng.randint(0, 4)))
            text = "[" + ", ".join("null" if v is None else str(v) for v in vals) + "]"
            return text, lambda r: vals, True
        if choice == "comp":
            lst = rng.choice(lists)
            c = self.const()
            op = rng.choice(["<", ">", "<>"])
            y = self.fresh("y")

            def comp(r):
                if r[lst] is None:
                    return None
                return tuple(None if v is None else v * 2 for v in r[lst] if cmp3(op, v, c) is True)
            return f"[{y} IN {lst} WHERE {y} {op} {c} | {y} * 2]", comp, scope[lst].ordered
        olists = self.of_kind(scope, "list", ordered=True)
        if choice in ("slice", "tail") and not olists:
            choice = "concat"
        if choice == "slice":
            lst = rng.choice(olists)
            i, j = rng.choice([(1, None), (None, 2), (-2, None), (0, -1), (1, 3)])
            text = f"{lst}[{'' if i is None else i}..{'' if j is None else j}]"
            return text, lambda r: None if r[lst] is None else r[lst][i:j], scope[lst].ordered
        if choice == "tail":
            lst = rng.choice(olists)
            return f"tail({lst})", lambda r: None if r[lst] is None else r[lst][1:], scope[lst].ordered
        if choice == "concat":
            lst = rng.choice(lists)
            c = self.const()
            return (f"{lst} + [{c}]", lambda r: None if r[lst] is None else r[lst] + (c,),
                    scope[lst].ordered)
        if choice == "pathnodes":
            p = rng.choice(paths)
            return (f"[x IN nodes({p}) | x.v]",
                    lambda r: None if r[p] is None else tuple(g.prop(k, "v") for k in r[p][0]), True)
        n = rng.choice(nodes)
        return f"[{n}.k, {n}.v]", lambda r: (g.prop(r[n], "k"), g.prop(r[n], "v")), True


# --- clauses ------------------------------------------------------------------------
# A clause maps the state's rows to new rows and appends its text.

class State:
    def __init__(self):
        self.scope = {}
        self.rows = [{}]
        self.ordered = False
        self.parts = []
        self.params = {}

    def check(self):
        if len(self.rows) > ROW_CAP:
            raise TooBig()


def clause_match_new(gen, st):
    """MATCH of a new node, crossed with the rows so far, with a filter on v
    that a range index may serve."""
    rng, g = gen.rng, gen.g
    n = gen.fresh("n")
    label = rng.choice([None, "P", "P", "Q"])
    text = f"MATCH ({n}{label_text(label)})"
    pred = lambda k: True  # noqa: E731
    if rng.random() < 0.5:
        op = rng.choice(["<", "<=", ">", ">=", "="])
        c = rng.randint(*{"<": (1, 3), "<=": (0, 2), ">": (0, 2), ">=": (1, 3)}.get(op, (0, 3)))
        if rng.random() < 0.3:
            name = gen.fresh("v")
            st.params[name] = c
            text += f" WHERE {n}.v {op} ${name}"
        else:
            text += f" WHERE {n}.v {op} {c}"
        pred = lambda k: cmp3(op, g.prop(k, "v"), c) is True  # noqa: E731
    ks = [k for k in g.nodes(label) if pred(k)]
    st.rows = [dict(r, **{n: k}) for r in st.rows for k in ks]
    st.scope[n] = Var("node")
    st.parts.append(text)
    st.ordered = False


def clause_expand(gen, st):
    """[OPTIONAL] MATCH one hop, a named variable-length path, or an edge
    between two bound nodes, from a bound node."""
    rng, g = gen.rng, gen.g
    nodes = gen.of_kind(st.scope, "node")
    if not nodes:
        return clause_match_new(gen, st)
    a = rng.choice(nodes)
    optional = rng.random() < 0.35
    types = rng.choice([[], ["R"], ["S"], ["R", "S"]])
    kw = "OPTIONAL MATCH" if optional else "MATCH"
    form = rng.choice(["hop", "hop", "path", "two", "comma", "corr"] +
                      (["between"] if len(nodes) > 1 else []))
    label = rng.choice([None, None, "P", "Q"])
    c = rng.randint(0, 3)
    filtered = rng.random() < 0.3
    new_vars = {}
    if form == "hop":
        d = rng.choice([">", "<", "-"])
        b, r = gen.fresh("n"), gen.fresh("r")
        text = f"{kw} ({a}){rel_text(r, types, d)}({b}{label_text(label)})"
        if filtered:
            text += f" WHERE {b}.v >= {c}"

        def found(row):
            if row[a] is None:
                return []
            return [{b: nxt, r: e} for e, nxt in g.steps(row[a], types, d)
                    if (label is None or label in g.labels(nxt))
                    and (not filtered or cmp3(">=", g.prop(nxt, "v"), c) is True)]
        new_vars = {b: Var("node", optional), r: Var("rel", optional)}
    elif form == "path":
        d = rng.choice([">", "<"])
        lo, hi = rng.choice([(1, 2), (1, 3), (0, 2), (2, 3)])
        b, p = gen.fresh("n"), gen.fresh("p")
        text = f"{kw} {p} = ({a}){rel_text(None, types, d, (lo, hi))}({b}{label_text(label)})"
        if filtered:
            text += f" WHERE {b}.v >= {c}"

        def found(row):
            if row[a] is None:
                return []
            return [{b: ns[-1], p: (ns, es)} for ns, es in g.paths(row[a], types, d, lo, hi)
                    if (label is None or label in g.labels(ns[-1]))
                    and (not filtered or cmp3(">=", g.prop(ns[-1], "v"), c) is True)]
        new_vars = {b: Var("node", optional), p: Var("path", optional)}
    elif form in ("two", "comma"):
        # Two hops in one MATCH, as one chain or two comma-separated
        # patterns: their relationships differ.
        d1, d2 = rng.choice([">", "<", "-"]), rng.choice([">", "<", "-"])
        types2 = rng.choice([[], ["R"], ["S", "T"]])
        b, c2, r, s2 = gen.fresh("n"), gen.fresh("n"), gen.fresh("r"), gen.fresh("r")
        if form == "two":
            text = (f"{kw} ({a}){rel_text(r, types, d1)}({b}{label_text(label)})"
                    f"{rel_text(s2, types2, d2)}({c2})")
        else:
            text = (f"{kw} ({a}){rel_text(r, types, d1)}({b}{label_text(label)}), "
                    f"({b}){rel_text(s2, types2, d2)}({c2})")
        if filtered:
            text += f" WHERE {c2}.v >= {c}"

        def found(row):
            if row[a] is None:
                return []
            out = []
            for e1, x in g.steps(row[a], types, d1):
                if label is not None and label not in g.labels(x):
                    continue
                for e2, y in g.steps(x, types2, d2):
                    if e2 != e1 and (not filtered or cmp3(">=", g.prop(y, "v"), c) is True):
                        out.append({b: x, c2: y, r: e1, s2: e2})
            return out
        new_vars = {b: Var("node", optional), c2: Var("node", optional), r: Var("rel", optional),
                    s2: Var("rel", optional)}
    elif form == "corr":
        # A WHERE that compares the new node with the bound one.
        d = rng.choice([">", "<", "-"])
        b = gen.fresh("n")
        op = rng.choice(["<", ">", "=", "<>"])
        text = f"{kw} ({a}){rel_text(None, types, d)}({b}) WHERE {b}.v {op} {a}.v"

        def found(row):
            if row[a] is None:
                return []
            return [{b: nxt} for _, nxt in g.steps(row[a], types, d)
                    if cmp3(op, g.prop(nxt, "v"), g.prop(row[a], "v")) is True]
        new_vars = {b: Var("node", optional)}
    else:
        b = rng.choice([x for x in nodes if x != a])
        if rng.random() < 0.5:
            d = rng.choice([">", "<", "-"])
            r = gen.fresh("r")
            text = f"{kw} ({a}){rel_text(r, types, d)}({b})"

            def found(row):
                if row[a] is None or row[b] is None:
                    return []
                return [{r: e} for e, nxt in g.steps(row[a], types, d) if nxt == row[b]]
            new_vars = {r: Var("rel", optional)}
        else:
            # A variable-length path between two bound nodes.
            d = rng.choice([">", "<"])
            lo, hi = rng.choice([(1, 2), (1, 3), (0, 2), (2, 3)])
            p = gen.fresh("p")
            text = f"{kw} {p} = ({a}){rel_text(None, types, d, (lo, hi))}({b})"

            def found(row):
                if row[a] is None or row[b] is None:
                    return []
                return [{p: (ns, es)} for ns, es in g.paths(row[a], types, d, lo, hi)
                        if ns[-1] == row[b]]
            new_vars = {p: Var("path", optional)}
    out = []
    for row in st.rows:
        got = found(row)
        if not got and optional:
            got = [{v: None for v in new_vars}]
        out.extend(dict(row, **x) for x in got)
        if len(out) > ROW_CAP:
            raise TooBig()
    st.rows = out
    st.scope.update(new_vars)
    st.parts.append(text)
    st.ordered = False


def clause_with_where(gen, st):
    text, fn = gen.bool_expr(st.scope)
    st.parts.append(f"WITH * WHERE {text}")
    st.rows = [r for r in st.rows if fn(r) is True]


def orderable(st, name):
    return st.scope[name].kind in ("node", "int", "any")


def order_key_text(st, name):
    return f"{name}.k" if st.scope[name].kind == "node" else name


def order_key_fn(gen, st, name):
    if st.scope[name].kind == "node":
        return lambda r: gen.g.prop(r[name], "k")
    return lambda r: r[name]


def skip_limit(gen, st, rows):
    """A random SKIP and LIMIT (literals or parameters) and the rows left."""
    rng = gen.rng
    text = ""
    skip = rng.choice([None, None, 0, 1, 2, 100])
    limit = rng.choice([None, None, None, 0, 1, 3, 100])
    if skip is not None:
        if rng.random() < 0.3:
            name = gen.fresh("s")
            st.params[name] = skip
            text += f" SKIP ${name}"
        else:
            text += f" SKIP {skip}"
        rows = rows[skip:]
    if limit is not None:
        if rng.random() < 0.3:
            name = gen.fresh("l")
            st.params[name] = limit
            text += f" LIMIT ${name}"
        else:
            text += f" LIMIT {limit}"
        rows = rows[:limit]
    return text, rows


def echo_of(t, fn, rows, safe):
    """An item's expression as a WHERE or ORDER BY after the projection
    writes it again, where its names are the new columns: (text, fn over the
    new rows, safe), or None when it reads a name the projection drops."""
    if "EXISTS" in t:
        # Its subquery's names are read anew there: refused when it also
        # reads a dropped name outside the subquery.
        return None
    try:
        for r in rows:
            fn(r)
    except KeyError:
        return None
    return t, fn, safe


def projection(gen, st):
    """Items of a WITH or RETURN: kept variables, new integer and list
    aliases. Returns (texts, new scope, fn(row) -> new row, echoes): an
    echo is the (text, fn, sort-safe) of an item whose alias takes the name
    of a dropped column, for echo_of."""
    rng = gen.rng
    names = list(st.scope)
    kept = [x for x in names if rng.random() < 0.5]
    items = [(x, x, st.scope[x], (lambda x: lambda r: r[x])(x)) for x in kept]
    dropped = [x for x in names if x not in kept and st.scope[x].kind == "int"]
    echoes = []
    for _ in range(rng.randint(0 if kept else 1, 2)):
        alias = gen.fresh("x")
        if rng.random() < 0.15:
            t, fn = gen.any_expr(st.scope)
            items.append((f"{t} AS {alias}", alias, Var("any"), fn))
        elif rng.random() < 0.75:
            safe = rng.random() < 0.5
            gen.sort_key = safe
            t, fn = gen.int_expr(st.scope)
            gen.sort_key = False
            if dropped and rng.random() < 0.4:
                # The new column takes the name of one the WITH drops.
                alias = dropped.pop()
                if rng.random() < 0.5:
                    # Computed from that name alone.
                    c = gen.const()
                    t = f"(1 - {alias} * 2 + {c})"
                    fn = (lambda x, c: lambda r: None if r[x] is None else 1 - r[x] * 2 + c)(alias, c)
                echoes.append((t, fn, safe))
            items.append((f"{t} AS {alias}", alias, Var("int"), fn))
        else:
            alias = gen.fresh("l")
            t, fn, ordered = gen.list_expr(st.scope)
            items.append((f"{t} AS {alias}", alias, Var("list", ordered=ordered), fn))
    scope = {alias: var for _, alias, var, _ in items}

    def project(r):
        return {alias: fn(r) for _, alias, _, fn in items}
    return [t for t, _, _, _ in items], scope, project, echoes


def clause_with_project(gen, st):
    """WITH [DISTINCT] items [ORDER BY ... [SKIP] [LIMIT]] [WHERE ...]."""
    rng = gen.rng
    texts, scope, project, echoes = projection(gen, st)
    # Lists in no fixed order may be equal as multisets yet differ as lists.
    distinct = rng.random() < 0.3 and not any(
        v.kind in ("list", "nodes") and not v.ordered for v in scope.values())
    rows = [project(r) for r in st.rows]
    if distinct:
        order = list(scope)
        rows = [dict(zip(order, t)) for t in dict.fromkeys(tuple(r[x] for x in order) for r in rows)]
    text = ("WITH DISTINCT " if distinct else "WITH ") + ", ".join(texts)
    new = State()
    new.scope, new.params = scope, st.params
    ordered = False
    echoes = [e for e in (echo_of(t, fn, rows, safe) for t, fn, safe in echoes) if e]
    if rng.random() < 0.5:
        sortable = [x for x in scope if orderable(new, x)]
        total = len(sortable) == len(scope)
        keys, key_texts = [], []
        safe_echoes = [e for e in echoes if e[2]]
        if safe_echoes and rng.random() < 0.5:
            # A key written as an item whose alias shadows its own input.
            t, fn, _ = rng.choice(safe_echoes)
            desc = rng.random() < 0.5
            keys.append((fn, desc))
            key_texts.append(t + (" DESC" if desc else ""))
        elif rng.random() < 0.4 and sortable:
            # A leading key of an expression over the new columns.
            gen.sort_key = True
            t, fn = gen.int_expr({x: scope[x] for x in sortable})
            gen.sort_key = False
            desc = rng.random() < 0.5
            keys.append((fn, desc))
            key_texts.append(t + (" DESC" if desc else ""))
        for x in rng.sample(sortable, len(sortable)):
            desc = rng.random() < 0.5
            keys.append((order_key_fn(gen, new, x), desc))
            key_texts.append(order_key_text(new, x) + (" DESC" if desc else ""))
        if keys:
            rows = sort_rows(rows, keys)
            text += " ORDER BY " + ", ".join(key_texts)
            if total:
                cut, rows = skip_limit(gen, new, rows)
                text += cut
                ordered = True
    text, rows = where_after(gen, scope, echoes, rows, text, 0.3)
    st.scope, st.rows, st.ordered = scope, rows, ordered
    st.parts.append(text)


def where_after(gen, scope, echoes, rows, text, p_predicate):
    """A WHERE after a projection, maybe: a comparison of a repeated item
    (an echo) with a constant, else (with chance p_predicate) a predicate
    over the new columns. Returns the text and the rows it keeps."""
    rng = gen.rng
    if echoes and rng.random() < 0.4:
        t, fn, _ = rng.choice(echoes)
        op, c = rng.choice(["<", ">", "=", "<>"]), gen.const()
        text += f" WHERE {t} {op} {c}"
        rows = [r for r in rows if cmp3(op, fn(r), c) is True]
    elif rng.random() < p_predicate:
        t, fn = gen.bool_expr(scope)
        text += f" WHERE {t}"
        rows = [r for r in rows if fn(r) is True]
    return text, rows


def aggregate_items(gen, st):
    """Grouping keys and aggregates: (texts, scope, fn(rows) -> rows,
    echoes as of projection)."""
    rng, g = gen.rng, gen.g
    groupable = [x for x in st.scope if st.scope[x].kind in ("node", "int", "any")]
    keys = rng.sample(groupable, min(len(groupable), rng.randint(0, 2)))
    items = [(x, x, st.scope[x], (lambda x: lambda r: r[x])(x)) for x in keys]
    echoes = []
    if rng.random() < 0.3:
        alias = gen.fresh("x")
        t, fn = gen.int_expr(st.scope)
        dropped = [x for x in st.scope if x not in keys and st.scope[x].kind == "int"]
        if dropped and rng.random() < 0.5:
            # A grouping column named as an input it reads.
            alias = rng.choice(dropped)
            if rng.random() < 0.5:
                c = gen.const()
                t = f"(1 - {alias} * 2 + {c})"
                fn = (lambda x, c: lambda r: None if r[x] is None else 1 - r[x] * 2 + c)(alias, c)
            echoes.append((t, fn, True))
        items.append((f"{t} AS {alias}", alias, Var("int"), fn))
    aggs = []
    for _ in range(rng.randint(1, 3)):
        fn_name = rng.choice(["count*", "count", "countd", "sum", "min", "max", "collect",
                              "collectd", "sumd", "wrapped", "nodes", "nodes"])
        t, fn = gen.int_expr(st.scope)
        node_vars = gen.of_kind(st.scope, "node")
        if fn_name == "nodes" and node_vars:
            n = rng.choice(node_vars)
            form = rng.randrange(4)
            nfn = (lambda n: lambda r: r[n])(n)
            if form == 0:
                alias = gen.fresh("ln")
                aggs.append((f"collect({n}) AS {alias}", alias, Var("nodes", ordered=st.ordered),
                             lambda vals: tuple(v for v in vals if v is not None), nfn))
            elif form == 1:
                alias = gen.fresh("ln")
                aggs.append((f"collect(DISTINCT {n}) AS {alias}", alias, Var("nodes", ordered=False),
                             lambda vals: tuple(dict.fromkeys(v for v in vals if v is not None)), nfn))
            elif form == 2:
                alias = gen.fresh("x")
                aggs.append((f"count({n}) AS {alias}", alias, Var("int"),
                             lambda vals: sum(1 for v in vals if v is not None), nfn))
            else:
                alias = gen.fresh("x")
                aggs.append((f"count(DISTINCT {n}) AS {alias}", alias, Var("int"),
                             lambda vals: len({v for v in vals if v is not None}), nfn))
            continue
        if fn_name == "nodes":
            fn_name = "count*"
        if fn_name in ("min", "max") and rng.random() < 0.3:
            # Over strings and integers: strings come first.
            t, fn = gen.any_expr(st.scope)
            alias = gen.fresh("x")

            def pick(vals, fn_name=fn_name):
                vs = sorted((v for v in vals if v is not None),
                            key=functools.cmp_to_key(lambda a, b: order_cmp(a, b, False)))
                return (vs[0] if fn_name == "min" else vs[-1]) if vs else None
            aggs.append((f"{fn_name}({t}) AS {alias}", alias, Var("any"), pick, fn))
            continue
        if fn_name == "wrapped":
            # Aggregates inside a larger expression.
            alias = gen.fresh("x")
            form = rng.randrange(4 if st.ordered else 3)
            if form == 0:
                aggs.append((f"size(collect({t})) AS {alias}", alias, Var("int"),
                             lambda vals: sum(1 for v in vals if v is not None), fn))
            elif form == 1:
                aggs.append((f"count(*) * 2 + 1 AS {alias}", alias, Var("int"),
                             lambda vals: 2 * len(vals) + 1, None))
            elif form == 2:
                def spread(vals):
                    vs = [v for v in vals if v is not None]
                    return max(vs) - min(vs) if vs else None
                aggs.append((f"max({t}) - min({t}) AS {alias}", alias, Var("int"), spread, fn))
            else:
                # The first of the values in the order of the rows.
                aggs.append((f"head(collect({t})) AS {alias}", alias, Var("int"),
                             lambda vals: next((v for v in vals if v is not None), None), fn))
            continue
        if fn_name == "count*":
            alias = gen.fresh("c")
            aggs.append((f"count(*) AS {alias}", alias, Var("int"), lambda vals: len(vals), None))
            continue
        if fn_name.startswith("collect"):
            alias = gen.fresh("l")
            if fn_name == "collectd":
                # First occurrences in input order; which input order is not fixed.
                aggs.append((f"collect(DISTINCT {t}) AS {alias}", alias, Var("list", ordered=False),
                             lambda vals: tuple(dict.fromkeys(v for v in vals if v is not None)), fn))
            else:
                aggs.append((f"collect({t}) AS {alias}", alias, Var("list", ordered=st.ordered),
                             lambda vals: tuple(v for v in vals if v is not None), fn))
            continue
        alias = gen.fresh("x")
        reducer = {
            "count": lambda vals: sum(1 for v in vals if v is not None),
            "countd": lambda vals: len({v for v in vals if v is not None}),
            "sumd": lambda vals: sum({v for v in vals if v is not None}),
            "sum": lambda vals: sum(v for v in vals if v is not None),
            "min": lambda vals: min((v for v in vals if v is not None), default=None),
            "max": lambda vals: max((v for v in vals if v is not None), default=None),
        }[fn_name]
        call = {"countd": f"count(DISTINCT {t})", "sumd": f"sum(DISTINCT {t})"}.get(
            fn_name, f"{fn_name}({t})")
        aggs.append((f"{call} AS {alias}", alias, Var("int"), reducer, fn))
    scope = {alias: var for _, alias, var, _ in items}
    scope.update({alias: var for _, alias, var, _, _ in aggs})

    def run(rows):
        groups = {}
        for r in rows:
            key = tuple(fn(r) for _, _, _, fn in items)
            groups.setdefault(key, []).append(r)
        if not items and not groups:
            groups[()] = []
        out = []
        for key, members in groups.items():
            row = {alias: v for (_, alias, _, _), v in zip(items, key)}
            for _, alias, _, reducer, fn in aggs:
                row[alias] = reducer(members if fn is None else [fn(r) for r in members])
            out.append(row)
        return out
    texts = [t for t, _, _, _ in items] + [t for t, _, _, _, _ in aggs]
    return texts, scope, run, echoes


def clause_with_aggregate(gen, st):
    """WITH keys, aggregates [ORDER BY ...] [WHERE ...], then often a MATCH
    from a grouping node."""
    rng = gen.rng
    texts, scope, run, echoes = aggregate_items(gen, st)
    rows = run(st.rows)
    text = "WITH " + ", ".join(texts)
    ordered = False
    echoes = [e for e in (echo_of(t, fn, rows, safe) for t, fn, safe in echoes) if e]
    sortable = [x for x in scope if scope[x].kind in ("node", "int", "any")]
    if rng.random() < 0.4 and len(sortable) == len(scope):
        keys, key_texts = [], []
        tmp = State()
        tmp.scope = scope
        if echoes and rng.random() < 0.5:
            t, fn, _ = rng.choice(echoes)
            desc = rng.random() < 0.5
            keys.append((fn, desc))
            key_texts.append(t + (" DESC" if desc else ""))
        for x in rng.sample(sortable, len(sortable)):
            desc = rng.random() < 0.5
            keys.append((order_key_fn(gen, tmp, x), desc))
            key_texts.append(order_key_text(tmp, x) + (" DESC" if desc else ""))
        rows = sort_rows(rows, keys)
        text += " ORDER BY " + ", ".join(key_texts)
        cut, rows = skip_limit(gen, st, rows)
        text += cut
        ordered = True
    text, rows = where_after(gen, scope, echoes, rows, text, 0.4)
    st.scope, st.rows, st.ordered = scope, rows, ordered
    st.parts.append(text)


def clause_unwind(gen, st):
    rng, g = gen.rng, gen.g
    x = gen.fresh("x")
    paths = gen.of_kind(st.scope, "path")
    form = rng.random()
    nlists = gen.of_kind(st.scope, "nodes")
    if nlists and form < 0.3:
        lst = rng.choice(nlists)
        n = gen.fresh("n")
        text = f"UNWIND {lst} AS {n}"
        st.rows = [dict(r, **{n: k}) for r in st.rows for k in r[lst]]
        st.scope[n] = Var("node")
    elif paths and form < 0.2:
        p = rng.choice(paths)
        n = gen.fresh("n")
        text = f"UNWIND nodes({p}) AS {n}"
        st.rows = [dict(r, **{n: k}) for r in st.rows if r[p] is not None for k in r[p][0]]
        st.scope[n] = Var("node")
    elif form < 0.35:
        # Nested lists, unwound twice; null and empty lists give no rows.
        outer = [rng.choice([None, (), (1,), (2, None), (0, 3, 1)]) for _ in range(rng.randint(0, 3))]
        lit = "[" + ", ".join("null" if v is None else "[" + ", ".join(
            "null" if y is None else str(y) for y in v) + "]" for v in outer) + "]"
        inner = gen.fresh("l")
        text = f"UNWIND {lit} AS {inner} UNWIND {inner} AS {x}"
        st.rows = [dict(r, **{x: y}) for r in st.rows for v in outer if v is not None for y in v]
        st.scope[x] = Var("int")
    elif form < 0.4:
        text = f"UNWIND {rng.choice(['null', '[]'])} AS {x}"
        st.rows = []
        st.scope[x] = Var("int")
    else:
        t, fn, _ = gen.list_expr(st.scope)
        text = f"UNWIND {t} AS {x}"
        st.rows = [dict(r, **{x: y}) for r in st.rows for y in (fn(r) or ())]
        st.scope[x] = Var("int")
    st.parts.append(text)
    st.ordered = False


def clause_call(gen, st):
    """CALL { } correlated on a node (rows, one aggregate row, a per-row
    top-1) or uncorrelated (a label's rows, or a UNION of two)."""
    rng, g = gen.rng, gen.g
    nodes = gen.of_kind(st.scope, "node")
    types = rng.choice([[], ["R"], ["S", "T"]])
    d = rng.choice([">", "<", "-"])
    z, x = gen.fresh("z"), gen.fresh("x")
    form = rng.choice(["rows", "count", "collect", "top", "plain", "union"] if nodes
                      else ["plain", "union"])
    if form in ("rows", "count", "collect", "top"):
        a = rng.choice(nodes)
        optional = form == "collect" and rng.random() < 0.5
        ints = gen.of_kind(st.scope, "int")
        y = rng.choice(ints) if ints and rng.random() < 0.4 else None
        imports = a if y is None else f"{a}, {y}"
        head = f"CALL {{ WITH {imports} {'OPTIONAL ' if optional else ''}MATCH ({a}){rel_text(None, types, d)}({z})"
        if y is not None:
            # Correlated on an integer of the row as well.
            head += f" WHERE {z}.v <= {y}"

        def partners(row):
            if row[a] is None:
                return []
            return [nxt for _, nxt in g.steps(row[a], types, d)
                    if y is None or cmp3("<=", g.prop(nxt, "v"), row[y]) is True]
        if form == "rows":
            text = head + f" RETURN {z}.k AS {x} }}"
            rows = [dict(r, **{x: g.prop(k, "k")}) for r in st.rows for k in partners(r)]
            st.scope[x] = Var("int")
        elif form == "count":
            text = head + f" RETURN count({z}) AS {x} }}"
            rows = [dict(r, **{x: len(partners(r))}) for r in st.rows]
            st.scope[x] = Var("int")
        elif form == "collect":
            x = gen.fresh("l")
            text = head + f" RETURN collect({z}.v) AS {x} }}"
            rows = [dict(r, **{x: tuple(v for v in (g.prop(k, "v") for k in partners(r))
                                        if v is not None)}) for r in st.rows]
            st.scope[x] = Var("list", ordered=False)
        else:
            desc = rng.random() < 0.5
            n = rng.choice([1, 1, 2])
            text = head + f" RETURN {z}.k AS {x} ORDER BY {x}{' DESC' if desc else ''} LIMIT {n} }}"
            rows = []
            for r in st.rows:
                ks = sorted((g.prop(k, "k") for k in partners(r)), reverse=desc)
                rows.extend(dict(r, **{x: k}) for k in ks[:n])
            st.scope[x] = Var("int")
    elif form == "plain":
        label = rng.choice(["P", "Q"])
        c = rng.randint(-1, 1)
        text = f"CALL {{ MATCH ({z}:{label}) WHERE {z}.v > {c} RETURN {z}.k AS {x} }}"
        ks = [k for k in g.nodes(label) if cmp3(">", g.prop(k, "v"), c)]
        rows = [dict(r, **{x: k}) for r in st.rows for k in ks]
        st.scope[x] = Var("int")
    else:
        all_ = rng.random() < 0.5
        c = rng.randint(0, 3)
        text = (f"CALL {{ MATCH ({z}:P) RETURN {z}.v AS {x} UNION{' ALL' if all_ else ''} "
                f"MATCH ({z}:Q) WHERE {z}.v <> {c} RETURN {z}.v AS {x} }}")
        vals = [g.prop(k, "v") for k in g.nodes("P")] + \
            [g.prop(k, "v") for k in g.nodes("Q") if cmp3("<>", g.prop(k, "v"), c)]
        if not all_:
            vals = list(dict.fromkeys(vals))
        rows = [dict(r, **{x: v}) for r in st.rows for v in vals]
        st.scope[x] = Var("int")
    st.rows = rows
    st.parts.append(text)
    st.ordered = False


def clause_pattern_comprehension(gen, st):
    rng, g = gen.rng, gen.g
    nodes = gen.of_kind(st.scope, "node", nonnull=True)
    if not nodes:
        return clause_with_where(gen, st)
    a = rng.choice(nodes)
    types = rng.choice([[], ["R"], ["S", "T"]])
    d = rng.choice([">", "<", "-"])
    label = rng.choice([None, "P", "Q"])
    z, lst = gen.fresh("z"), gen.fresh("l")
    ct, cf = gen.operand(st.scope)
    if rng.random() < 0.5:
        pt, pf = f"{z}.k", lambda k, r: g.prop(k, "k")
    else:
        # The projection reads the row too.
        xt, xf = gen.operand(st.scope)
        pt, pf = f"{z}.k * 10 + {xt}", lambda k, r: None if xf(r) is None else g.prop(k, "k") * 10 + xf(r)
    text = (f"WITH *, [({a}){rel_text(None, types, d)}({z}{label_text(label)}) "
            f"WHERE {z}.v < {ct} | {pt}] AS {lst}")
    for r in st.rows:
        r[lst] = tuple(pf(k, r) for _, k in g.steps(r[a], types, d)
                       if (label is None or label in g.labels(k)) and cmp3("<", g.prop(k, "v"), cf(r)))
    st.scope[lst] = Var("list", ordered=False)
    st.parts.append(text)


def clause_cycle(gen, st):
    """MATCH of a triangle or a square of new nodes, crossed with the rows so
    far: a cyclic pattern, which the multiway join may take."""
    rng, g = gen.rng, gen.g
    size = rng.choice([3, 3, 4])
    names = [gen.fresh("n") for _ in range(size)]
    labels = [rng.choice([None, "P", "Q", "P", "Q"]) for _ in range(size)]
    hops = [(rng.choice([[], ["R"], ["S"], ["R", "S"]]), rng.choice([">", ">", "<"]))
            for _ in range(size)]
    parts = []
    for i in range(size):
        a, b = names[i], names[(i + 1) % size]
        types, d = hops[i]
        parts.append(f"({a}{label_text(labels[i])}){rel_text(None, types, d)}({b})")
    if rng.random() < 0.5:
        text = "MATCH " + ", ".join(parts)
    else:
        # One chain that closes on its first node.
        text = "MATCH " + "".join(
            f"({names[i]}{label_text(labels[i])}){rel_text(None, *hops[i])}" for i in range(size))
        text += f"({names[0]})"
    found = []

    def go(i, binding, used):
        if i == size:
            found.append(dict(binding))
            return
        a = binding[names[i]]
        types, d = hops[i]
        for e, nxt in g.steps(a, types, d):
            if e in used:
                continue
            j = (i + 1) % size
            if names[j] in binding:
                if binding[names[j]] != nxt:
                    continue
                go(i + 1, binding, used | {e})
            elif labels[j] is None or labels[j] in g.labels(nxt):
                binding[names[j]] = nxt
                go(i + 1, binding, used | {e})
                del binding[names[j]]
    for k in g.nodes(labels[0]):
        go(0, {names[0]: k}, frozenset())
    st.rows = [dict(r, **b) for r in st.rows for b in found]
    for n in names:
        st.scope[n] = Var("node")
    st.parts.append(text)
    st.ordered = False
    st.check()


def clause_match_join(gen, st):
    """MATCH of a node whose property equals, or is one of, values of the
    row: a hash join, or a lookup through the range index."""
    rng, g = gen.rng, gen.g
    ints = gen.of_kind(st.scope, "int")
    lists = gen.of_kind(st.scope, "list")
    if not ints and not lists:
        return clause_match_new(gen, st)
    n = gen.fresh("n")
    label = rng.choice([None, "P", "P", "Q"])
    key = rng.choice(["k", "v", "v"])
    if ints and (not lists or rng.random() < 0.6):
        x = rng.choice(ints)
        text = f"MATCH ({n}{label_text(label)}) WHERE {n}.{key} = {x}"
        test = lambda r, k: cmp3("=", g.prop(k, key), r[x]) is True  # noqa: E731
    elif rng.random() < 0.7:
        x = rng.choice(lists)
        text = f"MATCH ({n}{label_text(label)}) WHERE {n}.{key} IN {x}"
        test = lambda r, k: in3(g.prop(k, key), r[x]) is True  # noqa: E731
    else:
        # A list parameter.
        name = gen.fresh("vs")
        vals = [rng.choice([None, 0, 1, 2, 3, 5]) for _ in range(rng.randint(0, 3))]
        st.params[name] = vals
        text = f"MATCH ({n}{label_text(label)}) WHERE {n}.{key} IN ${name}"
        test = lambda r, k: in3(g.prop(k, key), vals) is True  # noqa: E731
    ks = g.nodes(label)
    st.rows = [dict(r, **{n: k}) for r in st.rows for k in ks if test(r, k)]
    st.scope[n] = Var("node")
    st.parts.append(text)
    st.ordered = False


def clause_shortest(gen, st):
    """[OPTIONAL] MATCH of shortestPath or allShortestPaths between two bound
    nodes; which of several shortest paths shortestPath picks is not fixed,
    so only its length is kept."""
    rng, g = gen.rng, gen.g
    nodes = gen.of_kind(st.scope, "node")
    if len(nodes) < 2:
        return clause_expand(gen, st)
    a, b = rng.sample(nodes, 2)
    types = rng.choice([[], ["R"], ["R", "S"]])
    d = rng.choice([">", "<", "-"])
    hi = rng.randint(1, 4)
    every = rng.random() < 0.5
    optional = rng.random() < 0.3
    p, x = gen.fresh("p"), gen.fresh("x")
    fn = "allShortestPaths" if every else "shortestPath"
    kw = "OPTIONAL MATCH" if optional else "MATCH"
    text = f"WITH * WHERE {a} <> {b} {kw} {p} = {fn}(({a}){rel_text(None, types, d, (1, hi))}({b}))"
    rows = []
    for r in st.rows:
        if r[a] is None or r[b] is None or r[a] == r[b]:
            # a <> b is null or false: the row goes.
            continue
        found = [pp for pp in g.paths(r[a], types, d, 1, hi) if pp[0][-1] == r[b]]
        if found:
            best = min(len(es) for _, es in found)
            found = [pp for pp in found if len(pp[1]) == best]
            # Shortest walks repeat no node, so each is a path once.
            if not every:
                found = found[:1]
        if not found and optional:
            found = [None]
        rows.extend(dict(r, **{p: pp}) for pp in found)
    st.rows = rows
    if every:
        st.scope[p] = Var("path", optional)
        st.parts.append(text)
    else:
        keep_names = [v for v in st.scope]
        st.parts.append(text + f" WITH {', '.join(keep_names)}, length({p}) AS {x}")
        for r in st.rows:
            r[x] = None if r[p] is None else len(r[p][1])
            del r[p]
        st.scope[x] = Var("int")
    st.ordered = False
    st.check()


CLAUSES = [
    (clause_expand, 4), (clause_match_new, 1), (clause_with_where, 2), (clause_with_project, 3),
    (clause_with_aggregate, 2), (clause_unwind, 2), (clause_call, 2),
    (clause_pattern_comprehension, 1), (clause_match_join, 2), (clause_shortest, 1),
]


def final_return(gen, st):
    """RETURN items (plain, DISTINCT, fully ordered with SKIP and LIMIT, or
    aggregated). Returns (text, rows as tuples, ordered, list column flags)."""
    rng, g = gen.rng, gen.g
    names = list(st.scope)
    rng.shuffle(names)
    cols = []  # (text, fn, kind, ordered list)
    for x in names[:rng.randint(1, 3)]:
        var = st.scope[x]
        if var.kind == "node" and rng.random() < 0.3:
            # The whole node: every label and property must come back.
            cols.append((x, (lambda x: lambda r: node_value(g, r[x]))(x), "nodeval", True))
        elif var.kind == "node":
            cols.append((f"{x}.k", (lambda x: lambda r: g.prop(r[x], "k"))(x), "int", True))
        elif var.kind in ("int", "any"):
            cols.append((x, (lambda x: lambda r: r[x])(x), "int", True))
        elif var.kind == "list":
            cols.append((x, (lambda x: lambda r: r[x])(x), "list", var.ordered))
        elif var.kind == "nodes":
            cols.append((f"[q IN {x} | q.k]", (lambda x: lambda r: tuple(g.prop(k, "k") for k in r[x]))(x),
                         "list", var.ordered))
        elif var.kind == "path":
            cols.append((f"[q IN nodes({x}) | q.k]", (lambda x: lambda r: None if r[x] is None else
                                                      tuple(g.prop(k, "k") for k in r[x][0]))(x),
                         "list", True))
        else:
            cols.append((f"{x}.w", (lambda x: lambda r: g.w(r[x]))(x), "int", True))
    if rng.random() < 0.3:
        t, fn = gen.int_expr(st.scope)
        cols.append((t, fn, "int", True))
    nodes = gen.of_kind(st.scope, "node", nonnull=True)
    if nodes and rng.random() < 0.25:
        a = rng.choice(nodes)
        types = rng.choice([[], ["R"], ["S", "T"]])
        d = rng.choice([">", "<", "-"])
        z = gen.fresh("z")
        if rng.random() < 0.5:
            cols.append((f"[({a}){rel_text(None, types, d)}({z}) | {z}.v]",
                         (lambda a: lambda r: tuple(g.prop(k, "v") for _, k in g.steps(r[a], types, d)))(a),
                         "list", False))
        else:
            c = rng.randint(0, 2)
            cols.append((f"EXISTS {{ MATCH ({a}){rel_text(None, types, d)}({z}) WHERE {z}.v > {c} }}",
                         (lambda a: lambda r: any(cmp3(">", g.prop(k, "v"), c) is True
                                                  for _, k in g.steps(r[a], types, d)))(a),
                         "bool", True))
    shape = rng.choice(["plain", "distinct", "ordered", "aggregate"])
    if shape == "aggregate":
        texts, scope, run, _ = aggregate_items(gen, st)
        rows = run(st.rows)
        names = list(scope)
        text = "RETURN " + ", ".join(texts)
        flags = [scope[x].kind in ("list", "nodes") and not scope[x].ordered for x in names]

        def value(x, v):
            if scope[x].kind == "node":
                return node_value(g, v)
            if scope[x].kind == "nodes":
                return tuple(node_value(g, k) for k in v)
            return v
        rows = [tuple(value(x, r[x]) for x in names) for r in rows]
        if rng.random() < 0.5 and all(scope[x].kind in ("int", "node", "any") for x in names):
            # Ordered by every column, aggregates included.
            order = list(range(len(names)))
            rng.shuffle(order)
            desc = [rng.random() < 0.5 for _ in names]
            def key(i):
                if scope[names[i]].kind == "node":
                    return lambda row: None if row[i] is None else dict(row[i][2])["k"]
                return lambda row: row[i]
            keys = [(key(i), desc[i]) for i in order]
            rows = sort_rows(rows, keys)
            text += " ORDER BY " + ", ".join(
                (f"{names[i]}.k" if scope[names[i]].kind == "node" else names[i]) +
                (" DESC" if desc[i] else "") for i in order)
            cut, rows = skip_limit(gen, st, rows)
            return text + cut, rows, True, flags
        return text, rows, False, flags
    text = ", ".join(f"{t} AS o{i}" for i, (t, _, _, _) in enumerate(cols))
    flags = [kind == "list" and not ordered for _, _, kind, ordered in cols]
    rows = [tuple(fn(r) for _, fn, _, _ in cols) for r in st.rows]
    if shape == "distinct":
        if any(flags):
            # Lists collected in no fixed order cannot be told apart here.
            shape = "plain"
        else:
            return "RETURN DISTINCT " + text, list(dict.fromkeys(rows)), False, flags
    if shape == "ordered" and all(kind == "int" for _, _, kind, _ in cols):
        desc = [rng.random() < 0.5 for _ in cols]
        order = list(range(len(cols)))
        rng.shuffle(order)
        n = len(cols)
        keys = [((lambda i: lambda row: row[i])(i), desc[i]) for i in order]
        key_texts = [f"o{i}{' DESC' if desc[i] else ''}" for i in order]
        lead = []
        if rng.random() < 0.5:
            # Leading keys over the rows before the projection, such as a
            # property the RETURN does not show.
            gen.sort_key = True
            for _ in range(rng.randint(1, 2)):
                t, fn = gen.int_expr(st.scope)
                d = rng.random() < 0.5
                lead.append((fn, d))
                key_texts.insert(len(lead) - 1, t + (" DESC" if d else ""))
            gen.sort_key = False
        full = [tuple(fn(r) for _, fn, _, _ in cols) + tuple(fn(r) for fn, _ in lead)
                for r in st.rows]
        keys = [((lambda j: lambda row: row[n + j])(j), d) for j, (_, d) in enumerate(lead)] + keys
        rows = [row[:n] for row in sort_rows(full, keys)]
        text += " ORDER BY " + ", ".join(key_texts)
        cut, rows = skip_limit(gen, st, rows)
        return "RETURN " + text + cut, rows, True, flags
    return "RETURN " + text, rows, False, flags


def gen_query(rng, g):
    gen = Gen(rng, g)
    st = State()
    # A first MATCH, then a few clauses.
    first = rng.random()
    if first < 0.55:
        clause_match_new(gen, st)
    elif first < 0.7:
        clause_cycle(gen, st)
    elif first < 0.85:
        clause_unwind(gen, st)
    else:
        clause_call(gen, st)
    funcs, weights = zip(*CLAUSES)
    for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4])):
        rng.choices(funcs, weights)[0](gen, st)
        st.check()
    text, rows, ordered, flags = final_return(gen, st)
    return " ".join(st.parts + [text]), st.params, rows, ordered, flags


def gen_union(rng, g):
    """Two branches with the same columns joined by UNION [ALL]."""
    all_ = rng.random() < 0.5
    branches, rows, params = [], [], {}
    # One generator for both branches: their parameter names differ.
    gen = Gen(rng, g)
    for _ in range(2):
        st = State()
        st.params = params
        clause_match_new(gen, st)
        if rng.random() < 0.5:
            clause_expand(gen, st)
        (t0, f0), (t1, f1) = gen.int_expr(st.scope), gen.int_expr(st.scope)
        branches.append(" ".join(st.parts) + f" RETURN {t0} AS a, {t1} AS b")
        rows.extend((f0(r), f1(r)) for r in st.rows)
    if not all_:
        rows = list(dict.fromkeys(rows))
    return f" UNION{' ALL' if all_ else ''} ".join(branches), params, rows, False, [False, False]


# --- comparison ---------------------------------------------------------------------

def node_value(g, k):
    """A node as compared: its labels and all its properties."""
    if k is None:
        return None
    labels, props = g.m.nodes[k]
    return ("node", tuple(sorted(labels)), tuple(sorted(props.items())))


def plain(v):
    """A returned node in the form of node_value, and lists as tuples."""
    if isinstance(v, dict) and v.get("_kind") == "node":
        return ("node", tuple(sorted(v["labels"])), tuple(sorted(v["properties"].items())))
    if isinstance(v, (list, tuple)):
        return tuple(plain(y) for y in v)
    return v


def canonical(row, flags):
    out = []
    for v, unordered in zip(row, flags):
        v = plain(v)
        if unordered and v is not None:
            v = tuple(sorted(v, key=repr))
        out.append(v)
    return tuple(out)


def grow(client, rng, m):
    """More nodes and edges in a second flushed file, then a few changes in
    the memtable again."""
    start = max(m.nodes, default=-1) + 1
    for k in range(start, start + rng.randint(3, 8)):
        labels = rng.choice([["P"], ["Q"], ["P", "Q"]])
        props = {"k": k} if rng.random() < 0.2 else {"k": k, "v": rng.randint(0, 3)}
        client.upsert_node_with_labels(labels, uid(k), props)
        m.nodes[k] = (labels, props)
    keys = sorted(m.nodes)
    for _ in range(rng.randint(5, 20)):
        e = (rng.choice(["R", "S", "T"]), rng.choice(keys), rng.choice(keys))
        props = {} if rng.random() < 0.2 else {"w": rng.randint(0, 2)}
        client.upsert_edge(e[0], uid(e[1]), uid(e[2]), props)
        m.edges[e] = props
    client.flush()
    for _ in range(rng.randint(1, 4)):
        e = (rng.choice(["R", "S", "T"]), rng.choice(keys), rng.choice(keys))
        if rng.random() < 0.5 and e in m.edges:
            client.tombstone_edge(e[0], uid(e[1]), uid(e[2]))
            del m.edges[e]
        else:
            client.upsert_edge(e[0], uid(e[1]), uid(e[2]), {"w": 1})
            m.edges[e] = {"w": 1}
    for k in rng.sample(keys, min(len(keys), rng.randint(1, 4))):
        if k not in m.nodes:
            continue
        # A new version: other labels (the old ones are gone), another v or
        # none; flushed files and the index still hold the old one.
        labels = m.nodes[k][0] if rng.random() < 0.5 else rng.choice([["P"], ["Q"], ["P", "Q"]])
        props = {"k": k} if rng.random() < 0.2 else {"k": k, "v": rng.randint(0, 3)}
        client.upsert_node_with_labels(labels, uid(k), props)
        m.nodes[k] = (labels, props)
    client.commit()


def build(seed, root=None):
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=clauses-{seed}" if root else f"memory://clauses-{seed}")
    index = rng.random()
    if index < 0.35:
        # Declared before the writes: flushed files carry it.
        client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    m = build_graph(client, rng)
    if 0.35 <= index < 0.6:
        client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    if rng.random() < 0.4:
        grow(client, rng, m)
    if rng.random() < 0.2:
        client.flush()
        if rng.random() < 0.5:
            client.compact()
    return rng, client, Graph(m)


def run_seed(seed, monkeypatch, queries=30, root=None):
    rng, client, g = build(seed, root)
    failures = []
    done = 0
    while done < queries:
        try:
            query, params, expected, ordered, flags = (
                gen_union(rng, g) if rng.random() < 0.1 else gen_query(rng, g))
        except TooBig:
            continue
        if not expected and rng.random() < 0.7:
            # Mostly queries that find something.
            continue
        done += 1
        expected = [canonical(r, flags) for r in expected]
        for name in EXECUTORS:
            set_executor(monkeypatch, name)
            try:
                result = client.cypher(query, params)
                got = [canonical(tuple(r[c] for c in result.columns), flags) for r in result.rows()]
            except Exception as e:  # noqa: BLE001 - reported with the query
                failures.append(f"[{name}] seed {seed}: {query} {params}: {type(e).__name__}: {e}")
                continue
            same = got == expected if ordered else Counter(got) == Counter(expected)
            if not same:
                failures.append(f"[{name}] seed {seed}: {query} {params}\n  got      "
                                f"{sorted(got, key=repr) if not ordered else got}\n  expected "
                                f"{sorted(expected, key=repr) if not ordered else expected}")
    return failures


@pytest.mark.parametrize("seed", range(120))
def test_chained_clauses_match_reference(seed, monkeypatch):
    failures = run_seed(seed, monkeypatch)
    assert not failures, "\n".join(failures[:8])


if __name__ == "__main__":
    # Hunting: python test_cypher_clauses_random.py FIRST COUNT [QUERIES]
    class Env:
        def setenv(self, k, v):
            os.environ[k] = v

        def delenv(self, k, raising=False):
            os.environ.pop(k, None)
    first, count = int(sys.argv[1]), int(sys.argv[2])
    queries = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    total = 0
    # A directory in CLAUSES_ROOT puts the graphs in file:// stores.
    root = os.environ.get("CLAUSES_ROOT")
    for s in range(first, first + count):
        fs = run_seed(s, Env(), queries, root)
        total += len(fs)
        for f in fs:
            print(f, flush=True)
    print("failures", total)
