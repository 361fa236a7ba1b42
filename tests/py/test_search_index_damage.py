"""One flipped bit in a full-text (.ft) or vector-graph (.vg) index object:
a search in a fresh interpreter gives the answer of the intact object, the
answer of the label scan that replaces an unusable index, or an error naming
the object; never another answer."""

import concurrent.futures
import glob
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvel

DOCS = 40
DIM = 8

BUILD = """
    import korvel
    c = korvel.Client("file://{root}?ns=g")
    c.cypher("CREATE FULLTEXT INDEX bios ON :Doc(bio)")
    c.cypher("CREATE VECTOR INDEX embs ON :Doc(emb) METRIC cosine DIMENSION {dim}")
    words = ["apple", "pear", "plum", "fig", "kiwi", "lime"]
    for i in range({docs}):
        bio = " ".join(words[(i * k) % len(words)] for k in range(1, 2 + i % 5))
        emb = [float(((i + 1) * (j + 3)) % 11) - 5.0 for j in range({dim})]
        c.upsert_node("Doc", "00000000-0000-0000-0000-%012x" % (i + 1),
                      {{"name": "d%d" % i, "bio": bio, "emb": emb}})
    c.commit()
    c.flush()
    c.compact()
"""

SEARCH = """
    import json, korvel
    c = korvel.Client("file://{root}?ns=g")
    if "{kind}" == "text":
        rows = c.cypher(
            "CALL search.bm25({{label: 'Doc', text_property: 'bio', query: $t, k: 8}}) "
            "YIELD node, score RETURN node.name AS name, score", {{"t": 'apple kiwi'}})
        digits = 5
    else:
        rows = c.cypher(
            "CALL search.vector({{label: 'Doc', property: 'emb', query: $q, k: 5}}) "
            "YIELD node, score RETURN node.name AS name, score", {{"q": {query}}})
        digits = 4
    print(json.dumps([[r["name"], round(r["score"], digits)] for r in rows.rows()]))
"""

QUERY = [1.0, -2.0, 0.5, 3.0, -1.0, 0.0, 2.0, -0.5]


def _python(code, timeout=120):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                          capture_output=True, timeout=timeout)


def _search(root, kind):
    proc = _python(SEARCH.format(root=root, kind=kind, query=QUERY))
    if proc.returncode != 0:
        return None, proc.stderr
    return json.loads(proc.stdout), None


def _object(root, suffix):
    found = glob.glob(os.path.join(root, "g", "sst", "*", "*" + suffix))
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine")
    proc = _python(BUILD.format(root=root, docs=DOCS, dim=DIM))
    assert proc.returncode == 0, proc.stderr[-2000:]
    return root


@pytest.mark.parametrize("kind, suffix", [("text", ".ft"), ("vector", ".vg")])
def test_a_flipped_bit_never_changes_the_answer(pristine, tmp_path, kind, suffix):
    intact, err = _search(pristine, kind)
    assert err is None, err
    assert intact, "the intact index answers nothing: the table would prove nothing"

    # The scan's answer: what a search gives when the index object is gone.
    scan_root = tmp_path / "scan"
    shutil.copytree(pristine, scan_root)
    os.remove(_object(scan_root, suffix))
    scanned, err = _search(scan_root, kind)
    assert err is None, err

    size = os.path.getsize(_object(pristine, suffix))
    # Every byte of the header, then evenly spaced offsets over the body.
    offsets = sorted(set(range(8)) | {8 + (size - 9) * i // 23 for i in range(24)})

    def run(offset):
        root = tmp_path / f"flip{offset}"
        shutil.copytree(pristine, root)
        path = _object(root, suffix)
        with open(path, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ (1 << (offset % 8))]))
        answer, err = _search(root, kind)
        return offset, os.path.basename(path), answer, err

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, offsets))
    for offset, name, answer, err in results:
        if err is not None:
            assert name in err, f"offset {offset}: an error that does not name {name}: {err[-600:]}"
        else:
            assert answer in (intact, scanned), (
                f"offset {offset}: {answer}\n intact {intact}\n scan {scanned}")
