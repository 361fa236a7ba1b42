"""KORVEL_* environment variables whose value means nothing: opening a Client
raises a ValueError naming the variable and the form it takes, every time,
and nothing is built from the bad value. Settings are read once per process,
so each case runs in a fresh interpreter with the variable set from the
start."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import korvel

DIGITS = "decimal digits, at most 18446744073709551615"

CASES = [
    ("KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "abc", f"expected a number of bytes ({DIGITS})"),
    ("KORVEL_CACHE_MAX_BYTES", "-1", f"expected a number of bytes ({DIGITS})"),
    ("KORVEL_CACHE_MAX_BYTES", "18446744073709551616", f"expected a number of bytes ({DIGITS})"),
    ("KORVEL_NODE_CACHE_BUDGET_MIB", "64MiB", f"expected a number of MiB ({DIGITS})"),
    ("KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", " 512", f"expected a number of MiB ({DIGITS})"),
    ("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "-5", f"expected a whole number ({DIGITS})"),
    ("KORVEL_MANIFEST_HISTORY", "lots", f"expected a whole number ({DIGITS})"),
    ("KORVEL_ORPHAN_GRACE_SECONDS", "1h", f"expected a number of seconds ({DIGITS})"),
    ("KORVEL_NODE_SST_ROW_GROUP_ROWS", "1e5", f"expected a whole number ({DIGITS})"),
    ("KORVEL_COMPACTION_LEVEL_RATIO", "1", "expected a whole number of at least 2 (decimal digits)"),
    ("KORVEL_SST_CACHE", "false", "expected 0 (off) or 1 (on)"),
    ("KORVEL_ADJACENCY", "no", "expected 0 (off) or 1 (on)"),
    ("KORVEL_PROFILE_DUMP", "yes", "expected 0 (off) or 1 (on)"),
    ("KORVEL_FACTORIZE", "maybe", "expected 1, true, yes or on (on), or 0, false, no or off (off)"),
    ("KORVEL_WCOJ", "2", "expected 1, true, yes or on (on), or 0, false, no or off (off)"),
]


def _python(code, env_extra, cwd):
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KORVEL_"):
            del env[k]
    env.update(env_extra)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd, text=True,
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# Opens twice with the bad value (both must fail the same way, and the file
# store must not be created), then without it: the client works, so nothing
# the failed opens touched was left half built.
_SCENARIO = """
    import json, os, sys, korvel
    name = sys.argv[1] if len(sys.argv) > 1 else None
    uri = "file://" + os.path.join(os.getcwd(), "store") + "?ns=a"
    errors = []
    for u in ("memory://a", uri):
        try:
            korvel.Client(u)
            errors.append(["opened", ""])
        except Exception as e:
            errors.append([type(e).__name__, str(e)])
    created = os.path.exists("store")
    bad = [k for k in os.environ if k.startswith("KORVEL_")]
    for k in bad:
        del os.environ[k]
    c = korvel.Client(uri)
    a = "00000000-0000-0000-0000-00000000000a"
    c.upsert_node("P", a, {"x": 1})
    c.commit()
    c.flush()
    ok = c.lookup_node("P", a)["properties"] == {"x": 1}
    print(json.dumps({"errors": errors, "created": created, "ok": ok}))
"""


@pytest.mark.parametrize("name, value, expected", CASES)
def test_bad_variable_refused_at_open(tmp_path, name, value, expected):
    got = _python(_SCENARIO, {name: value}, tmp_path)
    message = f"bad environment variable {name}='{value}': {expected}"
    assert got["errors"] == [["ValueError", message], ["ValueError", message]]
    assert got["created"] is False
    assert got["ok"] is True


def test_empty_values_count_as_unset(tmp_path):
    got = _python(_SCENARIO, {name: "" for name, _, _ in CASES}, tmp_path)
    assert got["errors"] == [["opened", ""], ["opened", ""]]


def test_variable_spoiled_after_a_client_opened(tmp_path):
    # The process-wide settings were read from good values; a later bad
    # value still stops the next open, and clearing it lets opens go on.
    got = _python("""
        import json, os, korvel
        first = korvel.Client("memory://a")
        os.environ["KORVEL_CACHE_MAX_BYTES"] = "1 GiB"
        try:
            korvel.Client("memory://b")
            outcome = "opened"
        except ValueError as e:
            outcome = str(e)
        del os.environ["KORVEL_CACHE_MAX_BYTES"]
        korvel.Client("memory://c")
        first.commit()
        print(json.dumps(outcome))
    """, {}, tmp_path)
    assert got == f"bad environment variable KORVEL_CACHE_MAX_BYTES='1 GiB': expected a number of bytes ({DIGITS})"
