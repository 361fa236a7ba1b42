"""A Client across os.fork(), opens racing from many processes, text that has
no UTF-8 form. Scenarios that could hang or crash run in a fresh interpreter
with a timeout."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import korvel
from korvel import Client

A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"


def _python(code, timeout=120, **kwargs):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                          capture_output=True, timeout=timeout, **kwargs)


# --- fork -------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    "client.commit()",
    "client.upsert_node('Person', A, {'name': 'child'})",
    "client.tombstone_edge('KNOWS', A, A)",
    "client.cache_stats()",
    "client.store_repr()",
])
def test_client_used_after_fork_fails_at_once(tmp_path, call):
    proc = _python(f"""
        import os, korvel
        A = "{A}"
        client = korvel.Client("file://{tmp_path}?ns=f")
        client.upsert_node("Person", A, {{"name": "parent"}})
        assert client.commit() is not None
        client.upsert_node("Person", A, {{"name": "staged before the fork"}})
        pid = os.fork()
        if pid == 0:
            try:
                {call}
            except RuntimeError as e:
                ok = "os.fork()" in str(e) and str(os.getpid()) in str(e)
                os._exit(0 if ok else 3)
            os._exit(4)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert client.commit() is not None  # the parent's client still works
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]


def test_child_after_fork_opens_its_own_client(tmp_path):
    proc = _python(f"""
        import os, korvel
        client = korvel.Client("file://{tmp_path}?ns=parent")
        client.upsert_node("Person", "{A}", {{}})
        client.commit()
        pid = os.fork()
        if pid == 0:
            child = korvel.Client("file://{tmp_path}?ns=child")
            child.upsert_node("Person", "{B}", {{}})
            os._exit(0 if child.commit() is not None else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]


# --- simultaneous opens -------------------------------------------------------

OPENERS = 24


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new namespace"])
def test_simultaneous_opens_from_processes_all_succeed(tmp_path, existing):
    uri = f"file://{tmp_path}?ns=race"
    if existing:
        client = Client(uri)
        client.upsert_node("Person", A, {"name": "seed"})
        client.commit()
        del client
    start_at = time.time() + 6  # every process waits for the same instant
    code = f"""
        import time, korvel
        time.sleep(max(0.0, {start_at} - time.time()))
        korvel.Client("{uri}")
        print("opened")
    """
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(OPENERS)]
    failures = []
    for p in procs:
        out, err = p.communicate(timeout=180)
        if p.returncode != 0 or out.strip() != "opened":
            failures.append(err.strip().splitlines()[-1:] or [f"exit {p.returncode}"])
    assert failures == []
    # The namespace still opens and commits after the race.
    client = Client(uri)
    client.upsert_node("Person", B, {})
    assert client.commit() is not None


# --- text without a UTF-8 form -------------------------------------------------

LONE = "a\ud800b"


@pytest.mark.parametrize("call, where", [
    (lambda c: c.upsert_node(LONE, A, {}), "argument 'label'"),
    (lambda c: c.upsert_node("Person", "\udc00" + A[1:], {}), "argument 'id'"),
    (lambda c: c.upsert_node_with_labels(["Person", LONE], A, {}), "argument 'labels'"),
    (lambda c: c.tombstone_node(LONE, A), "argument 'label'"),
    (lambda c: c.upsert_edge(LONE, A, B, {}), "argument 'edge_type'"),
    (lambda c: c.upsert_edge("KNOWS", LONE, B, {}), "argument 'src'"),
    (lambda c: c.tombstone_edge("KNOWS", A, LONE), "argument 'dst'"),
    (lambda c: c.upsert_node("Person", A, {LONE: 1}), "property name"),
    (lambda c: c.upsert_edge("KNOWS", A, B, {LONE: 1}), "property name"),
    (lambda c: c.upsert_node("Person", A, {"name": LONE}), "str value"),
    (lambda c: c.upsert_edge("KNOWS", A, B, {"tags": LONE}), "str value"),
    (lambda c: Client("memory://" + LONE), "argument 'uri'"),
    (lambda c: c.cypher("CREATE (:Person {name: $v})", {"v": LONE}), "str value"),
    (lambda c: c.cypher("RETURN $v AS v", {"v": [{"k": LONE}]}), "str value"),
    (lambda c: c.cypher("RETURN 1 AS v", {LONE: 1}), "parameter name"),
    (lambda c: c.cypher("CREATE (:Person $p)", {"p": {LONE: 1}}), "map key"),
    (lambda c: c.merge_nodes("Person", [{"id": A}, {"id": A + LONE}]), "row #1 'id'"),
    (lambda c: c.merge_edges("KNOWS", [{"src": A, "dst": LONE}]), "row #0 'dst'"),
], ids=["label", "id", "labels", "tombstone label", "edge type", "src", "dst", "node property name",
        "edge property name", "node property value", "edge property value", "uri", "parameter",
        "parameter item", "parameter name", "map key", "merged node id", "merged edge end"])
def test_lone_surrogate_is_a_value_error_naming_the_argument(call, where):
    client = Client("memory://t")
    with pytest.raises(ValueError) as info:
        call(client)
    assert type(info.value) is ValueError
    assert str(info.value).startswith(where + ": text holds a lone surrogate (U+D")
    assert client.commit() is None  # nothing was staged


@pytest.mark.skipif(os.environ.get("KORVEL_TEST_BIG_MEMORY") != "1",
                    reason="needs about 3 GB of memory; set KORVEL_TEST_BIG_MEMORY=1")
def test_record_over_the_wal_limit_is_refused_before_encoding():
    client = Client("memory://t")
    big = b"\xff" * (1100 * 1024 * 1024)  # about 4.4 GB as JSON
    with pytest.raises(ValueError, match="record too large: at least .* exceed the WAL record limit"):
        client.upsert_node("Person", A, {"blob": big})
    assert client.commit() is None
