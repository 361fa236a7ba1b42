"""Python values that would expand past anything a record can store are refused
before they are expanded, on every write method, naming the property; a long
sequence being read still answers Ctrl-C. Each case runs in a fresh
interpreter, which also shows that nothing is left half-staged."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import korvel

A = "00000000-0000-0000-0000-000000000001"
B = "00000000-0000-0000-0000-000000000002"

CHILD = textwrap.dedent("""
    import sys, time
    from korvel import Client

    A, B = sys.argv[2], sys.argv[3]
    client = Client("memory://bounds")
    value = eval(sys.argv[4])
    call = {
        "upsert_node": lambda: client.upsert_node("L", A, {"a": value}),
        "upsert_node_with_labels": lambda: client.upsert_node_with_labels(["L", "M"], A, {"a": value}),
        "upsert_edge": lambda: client.upsert_edge("R", A, B, {"a": value}),
        "merge_nodes": lambda: client.merge_nodes("L", [{"id": B}, {"id": A, "a": value}]),
        "merge_edges": lambda: client.merge_edges("R", [{"src": A, "dst": B, "a": value}]),
    }[sys.argv[1]]
    start = time.monotonic()
    try:
        call()
    except ValueError as e:
        print("ValueError", time.monotonic() - start, flush=True)
        print(e, flush=True)
    else:
        print("accepted", flush=True)
    # The peak of this process's own memory: ru_maxrss would also count the
    # pytest process this one was forked from.
    with open("/proc/self/status") as status:
        peak = next(line for line in status if line.startswith("VmHWM:"))
    print(int(peak.split()[1]) // 1024, flush=True)
    client.commit()
    print(client.cypher("MATCH (n) RETURN count(n) AS c").rows()[0]["c"], flush=True)
""")


def _env():
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return env


def _run(method, value):
    out = subprocess.run([sys.executable, "-c", CHILD, method, A, B, value], env=_env(),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout.splitlines()


TOO_LONG = ("property 'a' holds a sequence of {}, more than the 2147483644 numbers a vector "
            "property can store (a record is at most 4294967295 bytes)")


@pytest.mark.parametrize("method", ["upsert_node", "upsert_node_with_labels", "upsert_edge",
                                    "merge_nodes", "merge_edges"])
@pytest.mark.parametrize("value, shown", [
    ("range(10**12)", "1000000000000 items"),
    ("range(2**70)", "more than 2147483644 items"),
    ("type('Huge', (), {'__len__': lambda s: 2**62, '__getitem__': lambda s, i: 1.0})()",
     "4611686018427387904 items"),
])
def test_a_sequence_past_any_record_is_refused_before_it_is_read(method, value, shown):
    lines = _run(method, value)
    assert lines[0].startswith("ValueError"), lines
    assert float(lines[0].split()[1]) < 1.0, lines
    assert lines[1] == TOO_LONG.format(shown)
    assert int(lines[2]) < 500, f"max RSS {lines[2]} MiB"
    # The refused call staged nothing, not even the rows before it.
    assert lines[3] == "0"


@pytest.mark.parametrize("value", ["['a', 'b']", "[{'k': 1}]", "('x', 1)"])
def test_a_list_that_is_not_a_vector_says_where_such_lists_go(value):
    lines = _run("upsert_node", value)
    assert lines[0].startswith("ValueError"), lines
    assert lines[1].startswith("unsupported Python value: ")
    assert lines[1].endswith(" (a property list must hold only numbers, which are stored as a "
                             "vector; store a list of strings or maps through Cypher, e.g. "
                             "SET n.tags = $tags)")


HUGE_INT = "int too large for a 64-bit float (beyond about 1.8e308)"


# An int beyond 64 bits is stored as the nearest float; one beyond every
# float has none, and the refusal says so rather than that ints are not taken.
@pytest.mark.parametrize("method", ["upsert_node", "merge_edges"])
@pytest.mark.parametrize("value", ["10**400", "-10**309", "[1.0, 10**400]", "(2, -10**309)"])
def test_an_int_beyond_every_float_is_refused_as_such(method, value):
    lines = _run(method, value)
    assert lines[0].startswith("ValueError"), lines
    assert lines[1] == "unsupported Python value: " + HUGE_INT
    assert lines[3] == "0"


@pytest.mark.parametrize("value", [10**400, [1, {"k": -10**309}]], ids=["int", "nested"])
def test_a_parameter_int_beyond_every_float_is_refused_as_such(value):
    with pytest.raises(ValueError) as raised:
        korvel.Client("memory://bounds").cypher("RETURN $v AS v", {"v": value})
    assert str(raised.value) == "unsupported Python value for Cypher parameter: " + HUGE_INT


ENDLESS = textwrap.dedent("""
    import sys, time
    from korvel import Client

    class Endless:
        # A sequence without a length that never ends.
        def __getitem__(self, i):
            return 1.0

    client = Client("memory://bounds")
    print("ready", flush=True)
    try:
        client.upsert_node("L", sys.argv[1], {"a": eval(sys.argv[2])})
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    client.commit()
    print(client.cypher("MATCH (n) RETURN count(n) AS c").rows()[0]["c"], flush=True)
""")


# Read by Python code of its own, and by the interpreter alone (storable,
# but minutes of work).
@pytest.mark.parametrize("value", ["Endless()", "range(2_000_000_000)"])
def test_ctrl_c_stops_reading_a_long_sequence(value):
    proc = subprocess.Popen([sys.executable, "-c", ENDLESS, A, value], env=_env(), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err[-3000:]
    lines = out.splitlines()
    assert lines[0].startswith("interrupted"), lines
    assert float(lines[0].split()[1]) - sent < 1.0
    assert lines[1:] == ["0"]
