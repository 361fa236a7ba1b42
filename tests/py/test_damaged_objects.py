"""Stored objects damaged behind korvel's back: an open or read that cannot
proceed names the object's key and what is wrong with it; damage to objects
that open may do without (the current.json mirror, the memtable snapshot,
an older catalog version, a search index) changes no answer. Every open runs
in a fresh interpreter."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvel

PEOPLE = [f"00000000-0000-0000-0000-0000000000{i:02x}" for i in range(8)]
CITIES = [f"00000000-0000-0000-0000-0000000001{i:02x}" for i in range(2)]

# Builds two namespaces on one file:// root: "wal" reopens by replaying its
# WAL segments, "snap" from its memtable snapshot object. Both hold flushed
# and compacted Person nodes with a full-text index, KNOWS edges, and two
# later commits of City nodes whose rows live only in the WAL (and snapshot).
BUILD = """
    import os, korvel
    def build(ns):
        c = korvel.Client(f"file://{root}?ns=" + ns)
        c.cypher("CREATE FULLTEXT INDEX bios ON :Person(bio)")
        people = {people!r}
        for i, nid in enumerate(people):
            c.upsert_node("Person", nid, {{"name": f"p{{i}}", "bio": f"likes apples {{i}}"}})
        for a, b in zip(people, people[1:]):
            c.upsert_edge("KNOWS", a, b, {{"w": 1}})
        c.commit()
        c.flush()
        c.compact()
        for i, nid in enumerate({cities!r}):
            c.upsert_node("City", nid, {{"name": f"c{{i}}"}})
            c.commit()
    build("wal")
    os.environ["KORVEL_MEMTABLE_SNAPSHOT_EVERY"] = "1"
    build("snap")
"""

# What a reader sees after the open; printed as one JSON line.
READ = """
    import json, korvel
    c = korvel.Client("file://{root}?ns={ns}")
    people = sorted((r["id"], r["properties"]["name"]) for r in c.scan_label("Person"))
    cities = sorted((r["id"], r["properties"]["name"]) for r in c.scan_label("City"))
    out = sorted(e["dst"] for e in c.out_edges("KNOWS", "{first}"))
    hits = sorted(r["name"] for r in c.cypher(
        "CALL search.bm25({{label: 'Person', text_property: 'bio', query: 'apples'}}) "
        "YIELD node, score RETURN node.name AS name").rows())
    print(json.dumps([people, cities, out, hits]))
"""


def _python(code, timeout=120):
    env = dict(os.environ)
    env.pop("KORVEL_MEMTABLE_SNAPSHOT_EVERY", None)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                          capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine")
    proc = _python(BUILD.format(root=root, people=PEOPLE, cities=CITIES))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert os.path.exists(root / "snap" / "memtable_snapshot.bin")
    assert not os.path.exists(root / "wal" / "memtable_snapshot.bin")
    return root


def _read(root, ns):
    proc = _python(READ.format(root=root, ns=ns, first=PEOPLE[0]))
    if proc.returncode != 0:
        return None, proc.stderr.strip().splitlines()[-1]
    return json.loads(proc.stdout), None


def _objects(ns_dir, ns):
    """Object keys (relative to the store root) by role."""
    with open(ns_dir / "manifest" / "current.json") as f:
        v = json.load(f)["version"]
    with open(ns_dir / "manifest" / f"v{v:016x}.json") as f:
        manifest = json.load(f)
    segments = sorted(w["seq"] for w in manifest["wal_segments"])
    text_index = [s["path"] for s in manifest["ssts"] if "text-index" in s["path"]]
    assert len(segments) >= 2 and len(text_index) == 1
    return {
        "body": f"{ns}/manifest/v{v:016x}.json",
        "older body": f"{ns}/manifest/v{v - 1:016x}.json",
        "pointer": f"{ns}/manifest/pointer/p{v:016x}.json",
        "older pointer": f"{ns}/manifest/pointer/p{v - 1:016x}.json",
        "mirror": f"{ns}/manifest/current.json",
        "first segment": f"{ns}/wal/{segments[0]:016x}.wal",
        "last segment": f"{ns}/wal/{segments[-1]:016x}.wal",
        "snapshot": f"{ns}/memtable_snapshot.bin",
        "text index": f"{ns}/{text_index[0]}",
    }


def _damage(path, how, other):
    data = open(path, "rb").read()
    if how == "delete":
        os.unlink(path)
        return
    if how == "flip":
        # JSON documents: the opening brace; binary objects: a middle byte.
        i = 0 if data[:1] == b"{" else len(data) // 2
        data = data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]
    elif how == "truncate":
        data = data[:len(data) // 2]
    elif how == "replace":
        data = open(other, "rb").read()
    with open(path, "wb") as f:
        f.write(data)


# (namespace, object, damage, object whose bytes replace it, words the error
# must hold besides the object's key); no words: the answers are unchanged.
CASES = [
    ("wal", "body", "flip", None, "manifest body does not decode"),
    ("wal", "body", "truncate", None, "manifest body does not decode"),
    ("wal", "body", "delete", None, "not found"),
    ("wal", "body", "replace", "older body", "does not match pointer version"),
    ("wal", "pointer", "flip", None, "manifest pointer does not decode"),
    ("wal", "pointer", "truncate", None, "manifest pointer does not decode"),
    ("wal", "pointer", "delete", None, "pointer copy is missing"),
    ("wal", "pointer", "replace", "older pointer", "holds version"),
    ("wal", "last segment", "flip", None, "crc mismatch"),
    ("wal", "last segment", "truncate", None, "corrupted artefact at"),
    ("wal", "last segment", "delete", None, "not found"),
    ("wal", "last segment", "replace", "first segment", "declared last_lsn"),
    ("wal", "first segment", "flip", None, "crc mismatch"),
    ("wal", "mirror", "flip", None, None),
    ("wal", "mirror", "delete", None, None),
    ("wal", "older body", "delete", None, None),
    ("wal", "older pointer", "delete", None, None),
    ("wal", "text index", "flip", None, None),
    ("wal", "text index", "truncate", None, None),
    ("wal", "text index", "delete", None, None),
    ("snap", "snapshot", "flip", None, None),
    ("snap", "snapshot", "truncate", None, None),
    ("snap", "snapshot", "delete", None, None),
    ("snap", "snapshot", "replace", "first segment", None),
]


def _assert_named_or_harmless(read, want, keys, role, words):
    """No role: the answers are those of the intact namespace; else the read
    fails with a storage error naming the object of `role` and `words`."""
    got, err = read
    if role is None:
        assert err is None, err
        assert got == want
    else:
        assert got is None
        assert err.startswith("RuntimeError: korvel storage error: "), err
        assert keys[role] in err, err
        assert words in err, err


@pytest.mark.parametrize("ns, role, how, other, words", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}".replace(" ", "_") for c in CASES])
def test_damage_is_named_or_harmless(pristine, tmp_path, ns, role, how, other, words):
    want, err = _read(pristine, ns)
    assert err is None, err
    root = tmp_path / "root"
    shutil.copytree(pristine, root)
    keys = _objects(root / ns, ns)
    _damage(root / keys[role], how, other and root / keys[other])
    _assert_named_or_harmless(_read(root, ns), want, keys, None if words is None else role, words)


def _edit_people_sst(m, edit):
    d = next(s for s in m["ssts"] if s["kind"] == "Nodes" and s["label_index"])
    edit(d)


def _swap_keys(d):
    d["min_key"], d["max_key"] = d["max_key"], d["min_key"]


def _fewer_rows(d):
    d["row_count"] = 0


def _uncounted_label(d):
    d["label_index"]["per_label_counts"][0][1] = 0


def _unlisted_label(d):
    d["label_index"]["per_label_counts"] = [[len(d["label_index"]["per_label_counts"]) + 5, 8]]


def _first_segment_lsn_zero(m):
    m["wal_segments"][0]["last_lsn"] = 0


# The manifest body carries no digest. Edits that keep it decodable but break
# a rule every writer keeps: the open names the body (or the WAL segment whose
# body disagrees), or the answers stay those of the intact namespace; none
# may drop rows from an answer. (edit, role the error names, its words; no
# role: the answers are unchanged.)
BODY_EDITS = [
    ("min_key above max_key", lambda m: _edit_people_sst(m, _swap_keys), "body", "min_key is above max_key"),
    ("row count below locator", lambda m: _edit_people_sst(m, _fewer_rows), "body", "more than its 0 rows"),
    ("label count zeroed", lambda m: _edit_people_sst(m, _uncounted_label), None, None),
    ("label id not in dictionary", lambda m: _edit_people_sst(m, _unlisted_label), None, None),
    ("segment last_lsn 0", _first_segment_lsn_zero, "first segment", "declared last_lsn=0"),
]


@pytest.mark.parametrize("what, edit, role, words", BODY_EDITS, ids=[e[0].replace(" ", "_") for e in BODY_EDITS])
def test_manifest_body_edits_are_named_or_harmless(pristine, tmp_path, what, edit, role, words):
    want, err = _read(pristine, "wal")
    assert err is None, err
    root = tmp_path / "root"
    shutil.copytree(pristine, root)
    keys = _objects(root / "wal", "wal")
    with open(root / keys["body"]) as f:
        manifest = json.load(f)
    edit(manifest)
    with open(root / keys["body"], "w") as f:
        json.dump(manifest, f)
    _assert_named_or_harmless(_read(root, "wal"), want, keys, role, words)
