"""Names that end up in object names (labels, edge types, indexed property
names, vector and full-text index names) are refused at the write that brings
them in when an object name built from them would not fit a local file name
(255 bytes); names that fit are stored, flushed, reopened and compacted."""
import os
import subprocess
import sys

import pytest

from korvel import Client

FILE_NAME_LIMIT = "would exceed 255 bytes (the file-name limit of local stores)"
ID_TEXT = 36  # every SST and sidecar file name starts with a UUID's text


def nid(n):
    return f"00000000-0000-0000-0000-{n:012x}"


def quoted(name):
    return f"`{name}`"


def longest_fit(fixed):
    """The longest ASCII name whose file names, `fixed` bytes besides the
    name, stay within 255 bytes."""
    return 255 - ID_TEXT - fixed


# The longest file name each kind of name reaches, past the id:
#   label:             -nodes-<L>.parquet            (a node SST scoped to the label)
#   edge type:         -edges-fwd-<T>.ep.csr
#   indexed property:  -nodes-<label>.eqidx_<p>.pidx (here on label "Ix", 2 bytes)
#   vector index name: -vector-graph-<name>.vg
#   text index name:   -text-index-<name>.ft
LABEL = longest_fit(len("-nodes-.parquet"))
EDGE_TYPE = longest_fit(len("-edges-fwd-.ep.csr"))
INDEXED_PROPERTY = longest_fit(len("-nodes-Ix.eqidx_.pidx"))
VECTOR_INDEX = longest_fit(len("-vector-graph-.vg"))
TEXT_INDEX = longest_fit(len("-text-index-.ft"))


class Kind:
    """One kind of name: how a name of it is written, the error a refusal
    raises and how a stored one reads back (after flush, reopen, compaction)."""

    def __init__(self, name, fits, write, error, read):
        self.name, self.fits, self.write, self.error, self.read = name, fits, write, error, read


def write_label(c, name, n):
    c.upsert_node(name, nid(n), {"n": n})


def read_label(c, name, n):
    assert [r["properties"] for r in c.scan_label(name)] == [{"n": n}]


def write_edge_type(c, name, n):
    c.upsert_node("End", nid(n), {})
    c.upsert_node("End", nid(n + 1), {})
    c.upsert_edge(name, nid(n), nid(n + 1), {"n": n})


def read_edge_type(c, name, n):
    assert [e["properties"] for e in c.out_edges(name, nid(n))] == [{"n": n}]


def write_indexed_property(c, name, n):
    c.cypher(f"CREATE INDEX ON :Ix({quoted(name)})")
    c.upsert_node("Ix", nid(n), {name: f"v{n}"})


def read_indexed_property(c, name, n):
    rows = c.cypher(f"MATCH (x:Ix) WHERE x.{quoted(name)} = $v RETURN id(x) AS id",
                    {"v": f"v{n}"}).rows()
    assert [r["id"] for r in rows] == [nid(n)]


def vector_by_name(c, name, n):
    rows = c.cypher(f"CALL db.index.vector.queryNodes('{name}', 1, [0.0, 1.0, 0.0]) "
                    "YIELD node RETURN id(node) AS id").rows()
    assert rows == [{"id": nid(n + 1)}]


def vector_by_property(c, name, n):
    rows = c.cypher("CALL search.vector({label: $l, property: $p, query: [0.0, 1.0, 0.0], k: 1}) "
                    "YIELD node RETURN id(node) AS id", {"l": f"Vp{n}", "p": name}).rows()
    assert rows == [{"id": nid(n + 1)}]


def write_vector(label, by_property):
    def write(c, name, n):
        index, prop = (f"v{n}", name) if by_property else (name, "emb")
        c.cypher(f"CREATE VECTOR INDEX {quoted(index)} ON :{label}{n}({quoted(prop)}) "
                 "METRIC cosine DIMENSION 3")
        for i, v in enumerate(([1.0, 0.0, 0.0], [0.0, 1.0, 0.0])):
            c.upsert_node(f"{label}{n}", nid(n + i), {prop: v})
    return write


def write_text(label, by_property):
    def write(c, name, n):
        index, prop = (f"t{n}", name) if by_property else (name, "body")
        c.cypher(f"CREATE FULLTEXT INDEX {quoted(index)} ON :{label}{n}({quoted(prop)})")
        c.upsert_node(f"{label}{n}", nid(n), {prop: "green apples"})
        c.upsert_node(f"{label}{n}", nid(n + 1), {prop: "red wine"})
    return write


def text_search(label, by_property):
    def read(c, name, n):
        rows = c.cypher("CALL search.bm25({label: $l, text_property: $p, query: 'wine'}) "
                        "YIELD node RETURN id(node) AS id",
                        {"l": f"{label}{n}", "p": name if by_property else "body"}).rows()
        assert rows == [{"id": nid(n + 1)}]
    return read


STORAGE = (RuntimeError, "korvel storage error: core error: type error: ")
KINDS = [
    Kind("label", LABEL, write_label, (ValueError, ""), read_label),
    Kind("edge type", EDGE_TYPE, write_edge_type, (ValueError, ""), read_edge_type),
    Kind("property name", INDEXED_PROPERTY, write_indexed_property, STORAGE, read_indexed_property),
    Kind("vector index name", VECTOR_INDEX, write_vector("Vn", False), STORAGE, vector_by_name),
    Kind("full-text index name", TEXT_INDEX, write_text("Tn", False), STORAGE, text_search("Tn", False)),
    # Properties of vector and full-text indexes never enter object names.
    Kind("vector index property", None, write_vector("Vp", True), None, vector_by_property),
    Kind("full-text index property", None, write_text("Tp", True), None, text_search("Tp", True)),
]


def uri_of(scheme, tmp_path):
    return f"file://{tmp_path}?ns=acme" if scheme == "file" else f"memory://names-{os.getpid()}-{id(tmp_path)}"


def file_names(tmp_path):
    return [f for _, _, files in os.walk(tmp_path / "acme") for f in files]


@pytest.mark.parametrize("scheme", ["file", "memory"])
def test_long_names_are_refused_or_stored_and_the_namespace_stays_healthy(scheme, tmp_path):
    uri = uri_of(scheme, tmp_path)
    c = Client(uri)
    stored = []
    for k, kind in enumerate(KINDS):
        # A name that just fits and one a byte over; kinds outside object
        # names get two far longer names, both stored.
        lengths = [kind.fits, kind.fits + 1] if kind.fits else [300, 2000]
        for i, length in enumerate(lengths):
            n = 1000 * (k + 1) + 10 * i
            name = chr(ord("a") + k) * length
            refused = kind.fits is not None and length > kind.fits
            if refused:
                error, lead = kind.error
                with pytest.raises(error) as raised:
                    kind.write(c, name, n)
                assert str(raised.value) == (f"{lead}{kind.name} `{name[:32]}…` is too long: "
                                             f"object names built from it {FILE_NAME_LIMIT}")
            else:
                kind.write(c, name, n)
                stored.append((kind, name, n))
            c.commit()

    c.flush()
    if scheme == "file":
        del c
        c = Client(uri)
    report = c.compact()
    assert report["applied"]
    c.flush()
    for kind, name, n in stored:
        kind.read(c, name, n)
    if scheme == "file":
        # The index objects of the longest index names are written, their
        # file names exactly at the limit.
        files = file_names(tmp_path)
        for kind, suffix in (("vector index name", ".vg"), ("full-text index name", ".ft")):
            [name] = [name for k, name, _ in stored if k.name == kind]
            built = [f for f in files if f.endswith(name + suffix)]
            assert built and all(len(f) == 255 for f in built), kind
        assert max(len(f.encode()) for f in files) == 255
        del c
        c = Client(uri)
        for kind, name, n in stored:
            kind.read(c, name, n)


def test_multibyte_names_count_their_encoded_bytes(tmp_path):
    # Bytes outside ASCII are percent-encoded in object names: each "é"
    # (two bytes) takes six.
    c = Client(f"file://{tmp_path}?ns=acme")
    c.upsert_node("End", nid(1), {})
    c.upsert_node("End", nid(2), {})
    fits = "é" * ((255 - ID_TEXT - len("-edges-fwd-.ep.csr")) // 6)
    c.upsert_edge(fits, nid(1), nid(2), {})
    with pytest.raises(ValueError, match="file-name limit"):
        c.upsert_edge(fits + "é", nid(1), nid(2), {})
    with pytest.raises(ValueError, match="file-name limit"):
        c.upsert_node("Ω" * 35, nid(3), {})  # 35 * 6 = 210 bytes, over 204
    c.upsert_node("Ω" * 34, nid(3), {})
    c.flush()
    c.compact()
    assert len(c.out_edges(fits, nid(1))) == 1
    assert len(c.scan_label("Ω" * 34)) == 1


LONG = "x" * 260
WRITERS = [
    ("upsert_node", lambda c, p: c.upsert_node(LONG, nid(1), {}), ValueError),
    ("upsert_node_with_labels", lambda c, p: c.upsert_node_with_labels(["A", LONG], nid(1), {}), ValueError),
    ("merge_nodes", lambda c, p: c.merge_nodes(LONG, [{"id": nid(1)}]), ValueError),
    ("upsert_edge", lambda c, p: c.upsert_edge(LONG, nid(1), nid(2), {}), ValueError),
    ("tombstone_edge", lambda c, p: c.tombstone_edge(LONG, nid(1), nid(2)), ValueError),
    ("merge_edges", lambda c, p: c.merge_edges(LONG, [{"src": nid(1), "dst": nid(2)}]), ValueError),
    # The name is refused before the file is opened.
    ("load_parquet_nodes", lambda c, p: c.load_parquet_nodes(LONG, str(p / "none.parquet")), ValueError),
    ("load_parquet_edges", lambda c, p: c.load_parquet_edges(LONG, str(p / "none.parquet")), ValueError),
    ("load_vault label", lambda c, p: c.load_vault(str(p), label=LONG), ValueError),
    ("load_vault edge_type", lambda c, p: c.load_vault(str(p), edge_type=LONG), ValueError),
    ("CREATE label", lambda c, p: c.cypher(f"CREATE (:{LONG})"), RuntimeError),
    ("MERGE label", lambda c, p: c.cypher(f"MERGE (:{LONG} {{k: 1}})"), RuntimeError),
    ("SET label", lambda c, p: c.cypher(f"MATCH (n:A) SET n:{LONG}"), RuntimeError),
    ("CREATE edge", lambda c, p: c.cypher(f"CREATE (:A)-[:{LONG}]->(:A)"), RuntimeError),
    ("MERGE edge", lambda c, p: c.cypher(f"MATCH (a:A) MERGE (a)-[:{LONG}]->(a)"), RuntimeError),
    ("CREATE INDEX property", lambda c, p: c.cypher(f"CREATE INDEX ON :A({LONG})"), RuntimeError),
    ("CREATE INDEX label", lambda c, p: c.cypher(f"CREATE INDEX ON :{LONG}(k)"), RuntimeError),
    ("CREATE CONSTRAINT", lambda c, p: c.cypher(f"CREATE CONSTRAINT FOR (n:A) REQUIRE n.{LONG} IS UNIQUE"),
     RuntimeError),
    ("CREATE VECTOR INDEX", lambda c, p: c.cypher(f"CREATE VECTOR INDEX {LONG} ON :A(emb) "
                                                  "METRIC cosine DIMENSION 3"), RuntimeError),
    ("CREATE FULLTEXT INDEX", lambda c, p: c.cypher(f"CREATE FULLTEXT INDEX {LONG} ON :A(body)"),
     RuntimeError),
]


@pytest.mark.parametrize("case, write, error", WRITERS, ids=[w[0] for w in WRITERS])
def test_every_writer_refuses_a_name_too_long(case, write, error, tmp_path):
    c = Client(f"memory://writers-{os.getpid()}-{id(tmp_path)}")
    c.upsert_node("A", nid(9), {"k": 1})
    c.commit()
    manifest = c.cypher("SHOW INDEXES").rows()
    with pytest.raises(error, match=r"is too long: object names built from it would exceed 255 bytes"):
        write(c, tmp_path)
    assert c.commit() is None, "nothing of the refused write is staged"
    assert c.cypher("SHOW INDEXES").rows() == manifest
    assert [r["id"] for r in c.cypher("MATCH (n) RETURN id(n) AS id").rows()] == [nid(9)]


CHILD = r"""
import sys
from korvel import Client
uri = sys.argv[1]
c = Client(uri)
a, b = "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002"
c.upsert_node("A", a, {})
c.upsert_node("A", b, {})
for write in (lambda: c.upsert_edge("E" * 202, a, b, {}),
              lambda: c.load_parquet_edges("E" * 202, "/nonexistent.parquet")):
    try:
        write()
        sys.exit("accepted")
    except ValueError:
        pass
try:
    c.cypher("CREATE INDEX ON :A(" + "p" * 300 + ")")
    sys.exit("accepted")
except RuntimeError:
    pass
c.upsert_edge("E" * 201, a, b, {})
c.flush()
del c
c = Client(uri)
c.upsert_edge("E" * 201, b, a, {})
c.flush()
print(len(c.scan_edge_type("E" * 201)))
"""


def test_the_reported_wedge_in_a_fresh_interpreter(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, f"file://{tmp_path}?ns=acme"],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"
