"""Damaged node SSTs, read in fresh interpreters: a flipped bit gives the
undamaged answer or an error naming the object, never another answer; a
failed compaction leaves the namespace as it was; files written before the
checks existed still read."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Namespaces written by earlier versions: before node SSTs had any check of
# their own, and with the footer check but before the page check.
FIXTURES = [Path(__file__).parent / "fixtures" / name for name in ("node_sst_unchecked", "node_sst_footer_checked")]
PYTHONPATH = str(Path(__file__).resolve().parents[2] / "python")


def run(code, *args):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# Every answer that reads the SST or its sidecars; compaction last.
ANSWER = """
import json, sys
from korvel import Client

def uri(root):
    return f"file://{root}?ns=acme"

def answer(root):
    c = Client(uri(root))
    out = {"scan": sorted(json.dumps(r, sort_keys=True) for r in c.scan_label("P"))}
    out["lookup"] = [c.lookup_node("P", f"00000000-0000-0000-0000-{n:012x}") for n in (1, 7, 150, 200, 999)]
    out["indexed"] = c.cypher("MATCH (n:P) WHERE n.v = 42 RETURN n.name AS name").rows()
    assert c.compact()["applied"]
    out["compacted"] = sorted(json.dumps(r, sort_keys=True) for r in Client(uri(root)).scan_label("P"))
    return out
"""


# Flips bit 0 of each listed byte in its own copy of the namespace; the
# answer of an undamaged copy is the expected one.
FLIPS = """
import shutil, pathlib
base, rel, offsets = pathlib.Path(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])

def copy(name):
    root = base.parent / name
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(base, root)
    return root

expected = json.loads(json.dumps(answer(copy("expected"))))
results = []
for at in offsets:
    root = copy(f"flip{at}")
    path = root / rel
    data = bytearray(path.read_bytes())
    data[at] ^= 1
    path.write_bytes(bytes(data))
    try:
        got = json.loads(json.dumps(answer(root)))
        results.append([at, "same" if got == expected else "other", ""])
    except Exception as e:
        results.append([at, "error", f"{type(e).__name__}: {e}"])
    shutil.rmtree(root)
print(json.dumps(results))
"""


def write_namespace(root):
    run(ANSWER + """
root = sys.argv[1]
c = Client(uri(root))
c.cypher("CREATE INDEX p_v FOR (n:P) ON (n.v)")
for i in range(200):
    c.upsert_node("P", f"00000000-0000-0000-0000-{i + 1:012x}", {"v": i, "name": f"n{i}", "w": i / 2})
c.commit()
c.flush()
# A second, small SST, so that compaction merges it with the first.
c.upsert_node("P", "00000000-0000-0000-0000-0000000000c9", {"v": 200})
c.commit()
c.flush()
print(json.dumps(len(c.scan_label("P"))))
""", root)


def node_sst(ns):
    """The SST of the 200 nodes."""
    return max((ns / "sst" / "level0").glob("*-nodes.parquet"), key=lambda p: p.stat().st_size)


# What a failed compaction must leave alone: every object and its bytes
# (opening the client has already claimed the namespace).
STATE = """
import json, pathlib, sys
from korvel import Client

def state_of(ns):
    return {str(p.relative_to(ns)): p.read_bytes().hex() for p in sorted(ns.rglob("*"))
            if p.is_file() and ".korvel" not in p.parts}
"""


def flip_and_check(base, target, offsets):
    results = run(ANSWER + FLIPS, base, target.relative_to(base), json.dumps(offsets))
    assert len(results) == len(offsets)
    assert [r for r in results if r[1] == "other"] == []
    for at, kind, message in results:
        if kind == "error":
            assert message.startswith("RuntimeError: korvel storage error: corrupted artefact at "
                                      f"acme/sst/level0/{target.name}: "), (at, message)
    return results


def test_flipped_bits_in_a_node_sst_give_the_same_answer_or_name_the_object(tmp_path):
    base = tmp_path / "base"
    write_namespace(base)
    sst = node_sst(base / "acme")
    size = sst.stat().st_size
    # Every 24th byte and the last 96 (footer check, footer, trailer).
    results = flip_and_check(base, sst, sorted(set(range(0, size, 24)) | set(range(size - 96, size))))
    assert sum(r[1] == "error" for r in results) > len(results) // 2


def test_flipped_bits_in_node_sst_sidecars_give_the_same_answer_or_name_the_object(tmp_path):
    base = tmp_path / "base"
    write_namespace(base)
    sst = node_sst(base / "acme")
    stem = sst.name.removesuffix(".parquet")
    sidecars = sorted(p for p in sst.parent.iterdir() if p.name.startswith(stem) and p != sst)
    # Bloom (absent below its size threshold), label index, node locator,
    # equality index and its values.
    assert {p.name.removeprefix(stem) for p in sidecars} >= {".labelidx.bin", ".nloc2", "-.eqidx_v.pidx"}
    for sidecar in sidecars:
        size = sidecar.stat().st_size
        flip_and_check(base, sidecar, sorted(set(range(0, size, max(1, size // 40))) | {size - 1}))


def test_failed_compaction_over_a_damaged_sst_leaves_the_namespace_alone(tmp_path):
    write_namespace(tmp_path)
    ns = tmp_path / "acme"
    sst = node_sst(ns)
    data = bytearray(sst.read_bytes())
    data[len(data) // 3] ^= 1
    sst.write_bytes(bytes(data))
    out = run(STATE + """
c = Client(f"file://{sys.argv[1]}?ns=acme")
ns = pathlib.Path(sys.argv[1]) / "acme"
before = state_of(ns)
try:
    c.compact()
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps([error, state_of(ns) == before]))
""", tmp_path)
    assert out[0].startswith("korvel storage error: corrupted artefact at acme/sst/level0/" + sst.name), out
    assert out[1]


@pytest.mark.parametrize("fixture", FIXTURES, ids=lambda p: p.name)
def test_node_ssts_written_without_checks_still_read(tmp_path, fixture):
    shutil.copytree(fixture, tmp_path / "old")
    out = run("""
import json, sys
from korvel import Client
uri = f"file://{sys.argv[1]}?ns=old"
c = Client(uri)
rows = c.scan_label("P")
out = {"count": len(rows), "node": c.lookup_node("P", "00000000-0000-0000-0000-000000000007")["properties"],
       "indexed": c.cypher("MATCH (n:P) WHERE n.v = 42 RETURN n.name AS name").rows()}
# A new SST beside the old one, merged with it by compaction.
c.upsert_node("P", "00000000-0000-0000-0000-0000000000c9", {"v": 200})
c.commit()
c.flush()
out["compact"] = c.compact()["applied"]
again = Client(uri)
out["after"] = len(again.scan_label("P"))
out["node_after"] = again.lookup_node("P", "00000000-0000-0000-0000-000000000007")["properties"]
print(json.dumps(out))
""", tmp_path)
    assert out == {"count": 200, "node": {"name": "n6", "v": 6, "w": 3.0}, "indexed": [{"name": "n42"}],
                   "compact": True, "after": 201, "node_after": {"name": "n6", "v": 6, "w": 3.0}}


def test_flipped_bits_in_an_edge_sst_give_the_same_answer_or_name_the_object(tmp_path):
    out = run("""
import json, pathlib, shutil, sys
from korvel import Client
base = pathlib.Path(sys.argv[1]) / "base"

def uri(root):
    return f"file://{root}?ns=acme"

c = Client(uri(base))
for k in range(2):
    for i in range(k * 100, k * 100 + 100):
        c.upsert_edge("E", f"00000000-0000-0000-0000-{i + 1:012x}", f"00000000-0000-0000-0000-{i + 2:012x}",
                      {"w": i, "s": f"x{i % 7}"})
    c.commit()
    c.flush()
del c

def answer(root):
    c = Client(uri(root))
    out = [c.out_edges("E", f"00000000-0000-0000-0000-{n:012x}") for n in (1, 50, 99, 150)]
    out.append([c.in_edges("E", f"00000000-0000-0000-0000-{n:012x}") for n in (2, 51)])
    out.append(sorted(json.dumps(e, sort_keys=True) for e in c.scan_edge_type("E")))
    assert c.compact()["applied"]
    out.append(sorted(json.dumps(e, sort_keys=True) for e in Client(uri(root)).scan_edge_type("E")))
    return json.loads(json.dumps(out))

def copy(name):
    root = base.parent / name
    shutil.copytree(base, root)
    return root

expected = answer(copy("expected"))
sst = sorted((base / "acme" / "sst" / "level0").glob("*-edges-fwd-E.ep.csr"))[0]
size = sst.stat().st_size
results = []
for at in sorted(set(range(0, size, 24)) | set(range(size - 24, size))):
    root = copy(f"flip{at}")
    path = root / sst.relative_to(base)
    data = bytearray(path.read_bytes())
    data[at] ^= 1
    path.write_bytes(bytes(data))
    try:
        results.append([at, "same" if answer(root) == expected else "other", ""])
    except Exception as e:
        results.append([at, "error", f"{type(e).__name__}: {e}"])
    shutil.rmtree(root)
print(json.dumps([sst.name, results]))
""", tmp_path)
    name, results = out
    assert [r for r in results if r[1] == "other"] == []
    for at, kind, message in results:
        if kind == "error":
            assert message.startswith(f"RuntimeError: korvel storage error: corrupted artefact at acme/sst/level0/{name}: "), (at, message)
    assert sum(r[1] == "error" for r in results) > len(results) // 2
