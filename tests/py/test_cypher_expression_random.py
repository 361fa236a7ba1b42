"""Randomised differential test of expressions: random trees over integers
(at the edges of 64 bits too), floats, texts, booleans, null and lists,
returned once with literal leaves and once with parameter leaves, and
compared with a small reference evaluator of the dialect's rules: three-valued
logic, null propagation, integer overflow and division errors, number
comparison across Integer and Float, structural equality inside lists."""
import math
import random

import pytest

from korvel import Client

MAX, MIN = 2**63 - 1, -2**63


class Failure(Exception):
    """The query must fail."""


class Unmodelled(Exception):
    """A case the reference leaves out (text forms of lists and floats)."""


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def in_range(i):
    if not MIN <= i <= MAX:
        raise Failure("integer overflow")
    return i


def structural_eq(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(structural_eq(x, y) for x, y in zip(a, b))
    return a == b


def equal(a, b):
    if a is None or b is None:
        return None
    if is_number(a) and is_number(b):
        return float(a) == float(b) if float in (type(a), type(b)) else a == b
    return structural_eq(a, b)


def compare(a, b):
    """-1, 0, 1, or None when the pair has no order."""
    if is_number(a) and is_number(b):
        if float in (type(a), type(b)):
            a, b = float(a), float(b)
            if math.isnan(a) or math.isnan(b):
                return None
        return (a > b) - (a < b)
    for kind in (bool, str):
        if isinstance(a, kind) and isinstance(b, kind):
            x, y = (a.encode(), b.encode()) if kind is str else (a, b)
            return (x > y) - (x < y)
    return None


def truth(v):
    return v if isinstance(v, bool) else None


def text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    raise Unmodelled()


def power(x, y):
    odd = y.is_integer() and abs(y) < 2**53 and int(y) % 2 == 1
    if x == 0 and y < 0:
        return math.copysign(math.inf, x) if odd else math.inf
    try:
        return math.pow(x, y)
    except OverflowError:
        return -math.inf if x < 0 and odd else math.inf
    except ValueError:
        return math.nan


def arithmetic(op, a, b):
    if op == "/" and type(b) is int and b == 0 and not isinstance(a, float):
        if a is None:
            return None
        raise Failure("integer division by zero")
    if a is None or b is None:
        return None
    if op == "+":
        if isinstance(a, str) and isinstance(b, str):
            return a + b
        if isinstance(a, str):
            return a + text(b)
        if isinstance(b, str):
            return text(a) + b
        if isinstance(a, list) and isinstance(b, list):
            return a + b
    if not (is_number(a) and is_number(b)):
        raise Failure("type")
    ints = type(a) is int and type(b) is int
    if op == "^":
        return power(float(a), float(b))
    if op in "+-*":
        if ints:
            return in_range(a + b if op == "+" else a - b if op == "-" else a * b)
        x, y = float(a), float(b)
        return x + y if op == "+" else x - y if op == "-" else x * y
    if ints:
        if b == 0:
            raise Failure("integer division by zero")
        q, r = abs(a) // abs(b), abs(a) % abs(b)
        if op == "/":
            return in_range(q if (a >= 0) == (b >= 0) else -q)
        return r if a >= 0 else -r
    x, y = float(a), float(b)
    if op == "%":
        return math.nan if y == 0 or math.isinf(x) else math.fmod(x, y)
    if y == 0:
        return math.nan if x == 0 or math.isnan(x) else math.copysign(math.inf, x) * math.copysign(1, y)
    return x / y


def slice_bound(v, size, default):
    if type(v) is not int:
        return default
    return max(0, min(size, v + size if v < 0 else v))


def evaluate(e):
    op = e[0]
    if op == "lit":
        return e[1]
    if op in ("AND", "OR", "XOR"):
        a, b = truth(evaluate(e[1])), truth(evaluate(e[2]))
        if op == "AND":
            return False if False in (a, b) else (True if a and b else None)
        if op == "OR":
            return True if True in (a, b) else (False if a is False and b is False else None)
        return None if None in (a, b) else a != b
    if op == "NOT":
        a = truth(evaluate(e[1]))
        return None if a is None else not a
    if op == "IS NULL":
        return evaluate(e[1]) is None
    if op == "neg":
        a = evaluate(e[1])
        if not is_number(a):
            return None
        return in_range(-a) if type(a) is int else -a
    if op == "coalesce":
        values = [evaluate(x) for x in e[1:]]
        return next((v for v in values if v is not None), None)
    if op == "case":
        # Only the branch taken is evaluated.
        return evaluate(e[2]) if evaluate(e[1]) is True else evaluate(e[3])
    if op in ("size", "abs", "head", "last", "reverse"):
        a = evaluate(e[1])
        if op == "abs":
            return (in_range(abs(a)) if type(a) is int else abs(a)) if is_number(a) else None
        if op == "size":
            return len(a) if isinstance(a, (list, str)) else None
        if op == "reverse":
            return a[::-1] if isinstance(a, (list, str)) else None
        if not isinstance(a, list):
            return None
        return (a[0] if op == "head" else a[-1]) if a else None
    if op == "slice":
        a, lo, hi = evaluate(e[1]), evaluate(e[2]), evaluate(e[3])
        if not isinstance(a, list):
            if a is None:
                return None
            raise Unmodelled()
        lo, hi = slice_bound(lo, len(a), 0), slice_bound(hi, len(a), len(a))
        return a[lo:hi] if lo < hi else []
    a, b = evaluate(e[1]), evaluate(e[2])
    if op == "IN":
        if a is None or not isinstance(b, list):
            return None
        if any(x is not None and equal(a, x) for x in b):
            return True
        return None if None in b else False
    if op == "index":
        if a is None or b is None:
            return None
        if not isinstance(a, list) or type(b) is not int:
            raise Unmodelled()
        return a[b] if -len(a) <= b < len(a) else None
    if op in ("STARTS WITH", "ENDS WITH", "CONTAINS"):
        if not (isinstance(a, str) and isinstance(b, str)):
            return None
        return a.startswith(b) if op == "STARTS WITH" else a.endswith(b) if op == "ENDS WITH" else b in a
    if op in ("=", "<>"):
        r = equal(a, b)
        return r if r is None or op == "=" else not r
    if op in ("<", ">", "<=", ">="):
        c = None if a is None or b is None else compare(a, b)
        if c is None:
            return None
        return {"<": c < 0, ">": c > 0, "<=": c <= 0, ">=": c >= 0}[op]
    return arithmetic(op, a, b)


LEAVES = [0, 1, -1, 2, 7, -7, 3, MAX, MIN, 2**62, 0.0, 1.5, -2.5, 1e308, "a", "ab", "", "ba",
          None, True, False, [1, 2], [], [None], [1.0], [1, None], ["a", 2]]
BINARY = ["+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "AND", "OR", "XOR",
          "IN", "index", "STARTS WITH", "ENDS WITH", "CONTAINS"]
UNARY = ["NOT", "IS NULL", "neg", "size", "abs", "head", "last", "reverse"]


def generate(rng, depth):
    if depth == 0 or rng.random() < 0.3:
        return ("lit", rng.choice(LEAVES))
    roll = rng.random()
    if roll < 0.6:
        return (rng.choice(BINARY), generate(rng, depth - 1), generate(rng, depth - 1))
    if roll < 0.85:
        return (rng.choice(UNARY), generate(rng, depth - 1))
    if roll < 0.9:
        return ("coalesce", generate(rng, depth - 1), generate(rng, depth - 1))
    if roll < 0.95:
        return ("case",) + tuple(generate(rng, depth - 1) for _ in range(3))
    return ("slice",) + tuple(generate(rng, depth - 1) for _ in range(3))


def literal(v):
    if v is None or isinstance(v, bool):
        return {None: "null", True: "true", False: "false"}[v]
    if v == MIN and type(v) is int:
        return "(-9223372036854775807 - 1)"
    if isinstance(v, (int, float)):
        s = repr(v).replace("e+", ".0e")
        return s if v >= 0 else f"({s})"
    if isinstance(v, str):
        return f"'{v}'"
    return "[" + ", ".join(map(literal, v)) + "]"


def render(e, params):
    """Cypher text; literals become parameters when `params` is a dict."""
    op, args = e[0], e[1:]
    if op == "lit":
        if params is None:
            return literal(e[1])
        params[f"p{len(params)}"] = e[1]
        return f"$p{len(params) - 1}"
    r = [render(a, params) for a in args]
    if op in ("NOT", "neg"):
        return f"({'NOT ' if op == 'NOT' else '-'}{r[0]})"
    if op == "IS NULL":
        return f"({r[0]} IS NULL)"
    if op in UNARY or op == "coalesce":
        return f"{op}({', '.join(r)})"
    if op == "case":
        return f"(CASE WHEN {r[0]} THEN {r[1]} ELSE {r[2]} END)"
    if op == "slice":
        return f"({r[0]})[{r[1]}..{r[2]}]"
    if op == "index":
        return f"({r[0]})[{r[1]}]"
    return f"({r[0]} {op} {r[1]})"


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("seed", range(3))
def test_random_expressions_match_the_reference(seed):
    rng = random.Random(seed)
    c = Client(f"memory://expressions-{seed}")
    checked = 0
    while checked < 800:
        tree = generate(rng, 3)
        try:
            expected = ("value", evaluate(tree))
        except Unmodelled:
            continue
        except Failure:
            expected = ("error", None)
        for params in (None, {}):
            query = f"RETURN {render(tree, params)} AS v"
            try:
                got = ("value", c.cypher(query, params).rows()[0]["v"])
            except (RuntimeError, ValueError):
                got = ("error", None)
            assert got[0] == expected[0] and same(got[1], expected[1]), (query, params, expected, got)
        checked += 1
