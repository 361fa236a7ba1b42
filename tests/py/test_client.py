import gc
import inspect
import os
import uuid

import pytest

import korvel
from korvel import Client

A = "00000000-0000-0000-0000-00000000000a"
B = "00000000-0000-0000-0000-00000000000b"


@pytest.fixture
def client():
    return Client("memory://t")


def file_uri(tmp_path, ns="acme"):
    return f"file://{tmp_path}?ns={ns}"


# --- class surface --------------------------------------------------------

def test_client_is_registered_first():
    assert korvel._lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert korvel.Client is korvel._lib.Client


def test_client_class_names_doc_and_signature():
    assert (Client.__module__, Client.__name__, Client.__qualname__) == ("korvel", "Client", "Client")
    assert Client.__text_signature__ == "(uri, cache_bytes=None)"
    assert Client.__doc__.startswith("A namespace handle made of the object store")
    assert str(inspect.signature(Client)) == "(uri, cache_bytes=None)"


@pytest.mark.parametrize("name, signature", [
    ("upsert_node", "(self, /, label, id, properties)"),
    ("upsert_node_with_labels", "(self, /, labels, id, properties)"),
    ("tombstone_node", "(self, /, label, id)"),
    ("upsert_edge", "(self, /, edge_type, src, dst, properties)"),
    ("tombstone_edge", "(self, /, edge_type, src, dst)"),
    ("commit", "(self, /)"),
    ("cache_stats", "(self, /)"),
    ("namespace_prefix", "(self, /)"),
    ("store_repr", "(self, /)"),
])
def test_method_signatures(name, signature):
    assert str(inspect.signature(getattr(Client, name))) == signature


@pytest.mark.parametrize("name, doc", [
    ("upsert_node", "Stage a node upsert into the current batch."),
    ("tombstone_node", "Stage a node tombstone into the current batch."),
    ("upsert_edge", "Stage an edge upsert into the current batch."),
    ("tombstone_edge", "Stage an edge tombstone into the current batch."),
    ("commit", "Durably commit the current batch (WAL append + manifest CAS).\n"
               "Returns the last LSN persisted, or `None` when the batch was empty."),
    ("cache_stats", "Return `(hits, misses, inserts, usage_bytes)` for the cache."),
    ("namespace_prefix", ""),
])
def test_method_docstrings(name, doc):
    assert (getattr(Client, name).__doc__ or "") == doc


def test_only_working_methods_exist():
    public = sorted(n for n in dir(Client) if not n.startswith("_"))
    assert public == sorted(["upsert_node", "upsert_node_with_labels", "tombstone_node",
                             "acompact", "cache_stats", "commit", "compact", "flush", "in_edges",
                             "load_parquet_edges", "load_parquet_nodes", "load_vault", "lookup_node",
                             "namespace_prefix", "out_edges", "scan_edge_type", "scan_label",
                             "scan_label_arrow", "store_repr", "tombstone_edge", "upsert_edge",
                             "cypher", "acypher", "merge_nodes", "merge_edges"])


def test_client_is_final():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Client,), {})


# --- construction ---------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError, r"^Client\.__new__\(\) missing 1 required positional argument: 'uri'$"),
    (("memory://t", None, 1), {}, TypeError,
     r"^Client\.__new__\(\) takes from 1 to 2 positional arguments but 3 were given$"),
    (("memory://t",), {"cache": 1}, TypeError,
     r"^Client\.__new__\(\) got an unexpected keyword argument 'cache'$"),
    (("memory://t",), {"uri": "memory://u"}, TypeError,
     r"^Client\.__new__\(\) got multiple values for argument 'uri'$"),
    ((b"memory://t",), {}, TypeError,
     r"^argument 'uri': 'bytes' object cannot be converted to 'str'$"),
    (("memory://t", 1.5), {}, TypeError, r"^argument 'cache_bytes': "),
    (("memory://t", -1), {}, OverflowError, None),
    (("memory://t", 2**64), {}, OverflowError, None),
    (("ftp://x",), {}, ValueError, r"memory://"),
    (("file:///tmp/korvel-unused",), {}, ValueError,
     r"^URI 'file:///tmp/korvel-unused' is missing required parameter: ns$"),
    (("memory://Bad_Name",), {}, ValueError, None),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Client(*args, **kwargs)
    assert type(info.value) is exc
    if message:
        assert info.match(message)


SECRET_URIS = [
    ("s3://KEY:hunter2@bucket?ns=x", RuntimeError, "s3://***@bucket?ns=x"),
    ("gs://KEY:hunter2@bucket/prefix?ns=x", RuntimeError, "gs://***@bucket/prefix?ns=x"),
    ("az://KEY:hunter2@acct/ctr?ns=x", RuntimeError, "az://***@acct/ctr?ns=x"),
    ("s3://KEY@bucket?ns=x", RuntimeError, "s3://***@bucket?ns=x"),
    ("s3://KEY:hunter2@bucket", ValueError, "s3://***@bucket"),
    ("s3://KEY:hun/ter2@bucket?ns=x", ValueError, "s3://***@bucket?ns=x"),
    ("s3://KEY:hun%2Fter2@bucket?ns=x", RuntimeError, "s3://***@bucket?ns=x"),
    ("ftp://KEY:hunter2@host", ValueError, "ftp://***@host"),
    ("az://acct/ctr?ns=x&sig=hunter2", RuntimeError, "az://acct/ctr?ns=x&sig=[redacted]"),
    ("s3://bucket?ns=x&endpoint=http://u:hunter2@localhost:9&allow_http=1", RuntimeError,
     "s3://bucket?ns=x&endpoint=http://***@localhost:9&allow_http=1"),
]

_CLOUD_ENV = ("AWS_", "GOOGLE_", "AZURE_", "STORAGE_EMULATOR_HOST")


def test_store_uri_secrets_never_reach_an_error():
    # A fresh interpreter without cloud credentials: every store refuses to
    # open before any request is made.
    import json
    import subprocess
    import sys
    env = {k: v for k, v in os.environ.items() if not k.startswith(_CLOUD_ENV)}
    script = (
        "import json, sys, korvel\n"
        "out = []\n"
        "for uri in json.loads(sys.argv[1]):\n"
        "    try:\n"
        "        korvel.Client(uri)\n"
        "        out.append(['opened', ''])\n"
        "    except Exception as e:\n"
        "        out.append([type(e).__name__, repr(e) + ' ' + str(e.args)])\n"
        "print(json.dumps(out))\n")
    uris = [u for u, _, _ in SECRET_URIS]
    done = subprocess.run([sys.executable, "-c", script, json.dumps(uris)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for (uri, exc, shown), (kind, text) in zip(SECRET_URIS, json.loads(done.stdout)):
        assert kind == exc.__name__, (uri, text)
        assert "hun" not in text and "ter2" not in text, (uri, text)
        assert f"'{shown}'" in text, (uri, text)


def test_unsupported_scheme_lists_the_supported_forms():
    with pytest.raises(ValueError) as info:
        Client("ftp://x")
    for form in ("memory://", "file://", "s3://", "gs://", "az://"):
        assert form in str(info.value)


@pytest.mark.parametrize("kwargs", [{}, {"cache_bytes": None}, {"cache_bytes": 0},
                                    {"cache_bytes": 2**64 - 1}, {"cache_bytes": True}])
def test_cache_bytes_accepted(kwargs):
    c = Client("memory://t", **kwargs)
    assert c.cache_stats() == (0, 0, 0, 0)


def test_cache_bytes_positional_none():
    assert Client("memory://t", None).namespace_prefix() == "t"


# --- introspection --------------------------------------------------------

def test_introspection_memory(client):
    assert client.namespace_prefix() == "t"
    assert client.store_repr() == "InMemory"
    assert client.cache_stats() == (0, 0, 0, 0)


def test_introspection_file(tmp_path):
    c = Client(file_uri(tmp_path))
    assert c.namespace_prefix() == "acme"
    assert c.store_repr().startswith("LocalFileObjectStore(")


@pytest.mark.parametrize("name", ["commit", "cache_stats", "namespace_prefix", "store_repr"])
def test_methods_without_parameters_refuse_arguments(client, name):
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        getattr(client, name)(1)


# --- argument errors of the staging methods -------------------------------

@pytest.mark.parametrize("method, args, kwargs, exc, message", [
    ("upsert_node", ("L", A), {}, TypeError,
     r"^Client\.upsert_node\(\) missing 1 required positional argument: 'properties'$"),
    ("upsert_node", (), {}, TypeError,
     r"^Client\.upsert_node\(\) missing 3 required positional arguments: 'label', 'id', and 'properties'$"),
    ("upsert_node", ("L", A, {}, 1), {}, TypeError,
     r"^Client\.upsert_node\(\) takes 3 positional arguments but 4 were given$"),
    ("upsert_node", ("L", A, {}), {"x": 1}, TypeError,
     r"^Client\.upsert_node\(\) got an unexpected keyword argument 'x'$"),
    ("upsert_node", ("L", A, {}), {"label": "M"}, TypeError,
     r"^Client\.upsert_node\(\) got multiple values for argument 'label'$"),
    ("upsert_node", (1, "not-a-uuid", {}), {}, TypeError,
     r"^argument 'label': 'int' object cannot be converted to 'str'$"),
    ("upsert_node", ("L", 5, {}), {}, TypeError,
     r"^argument 'id': 'int' object cannot be converted to 'str'$"),
    ("upsert_node", ("L", "not-a-uuid", []), {}, TypeError,
     r"^argument 'properties': 'list' object cannot be converted to 'dict'$"),
    ("upsert_node", ("L", "not-a-uuid", {}), {}, ValueError, r"^invalid UUID 'not-a-uuid': "),
    ("upsert_node", ("L", A, {1: 2}), {}, TypeError,
     r"^'int' object cannot be converted to 'str'$"),
    ("upsert_node", ("L", A, {"x": object()}), {}, ValueError,
     r"^unsupported Python value: object$"),
    ("upsert_node", ("L", A, {"x": {"k": 1}}), {}, ValueError,
     r"^unsupported Python value: dict$"),
    ("upsert_node_with_labels", ("L", A, {}), {}, TypeError, r"^argument 'labels': 'str' object"),
    ("upsert_node_with_labels", ({"L"}, A, {}), {}, TypeError, r"^argument 'labels': 'set' object"),
    ("upsert_node_with_labels", (iter(["L"]), A, {}), {}, TypeError, r"^argument 'labels': "),
    ("upsert_node_with_labels", (["L", 2], A, {}), {}, TypeError,
     r"^argument 'labels': 'int' object cannot be converted to 'str'$"),
    ("upsert_node_with_labels", (["L"], "x", {}), {}, ValueError, r"^invalid UUID 'x': "),
    ("tombstone_node", (None, A), {}, TypeError, r"^argument 'label': "),
    ("tombstone_node", ("L", "zz"), {}, ValueError, r"^invalid UUID 'zz': "),
    ("upsert_edge", ("T", "bad-src", "bad-dst", {}), {}, ValueError, r"^invalid UUID 'bad-src': "),
    ("upsert_edge", ("T", A, "bad-dst", {}), {}, ValueError, r"^invalid UUID 'bad-dst': "),
    ("upsert_edge", ("T", "bad-src", "bad-dst", None), {}, TypeError,
     r"^argument 'properties': 'NoneType' object cannot be converted to 'dict'$"),
    ("upsert_edge", (b"T", A, B, {}), {}, TypeError, r"^argument 'edge_type': "),
    ("tombstone_edge", ("T", A, 3), {}, TypeError, r"^argument 'dst': "),
    ("tombstone_edge", ("T", "q", B), {}, ValueError, r"^invalid UUID 'q': "),
])
def test_staging_argument_errors_stage_nothing(client, method, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(client, method)(*args, **kwargs)
    assert type(info.value) is exc
    assert info.match(message)
    assert client.commit() is None


def test_method_through_class_with_other_receiver():
    with pytest.raises(TypeError):
        Client.upsert_node(1, 2, 3, 4)


# --- UUID forms -----------------------------------------------------------

U = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")


@pytest.mark.parametrize("text", [str(U), str(U).upper(), U.hex, "{" + str(U) + "}",
                                  "urn:uuid:" + str(U)])
def test_uuid_forms_accepted(client, text):
    assert client.upsert_node("L", text, {}) is None
    assert isinstance(client.commit(), int)


@pytest.mark.parametrize("text", ["", "67e55044", str(U) + "0", "g" * 32, str(U)[:-1] + "-"])
def test_uuid_forms_refused(client, text):
    with pytest.raises(ValueError, match="^invalid UUID '" + __import__("re").escape(text) + "': "):
        client.upsert_node("L", text, {})


# --- staging and commit ---------------------------------------------------

def test_commit_of_empty_batch_returns_none(client):
    assert client.commit() is None
    assert client.commit() is None


def test_commit_returns_last_lsn_and_grows(client):
    client.upsert_node("L", A, {"n": 1})
    first = client.commit()
    assert isinstance(first, int)
    client.upsert_node("L", A, {"n": 2})
    client.upsert_node("L", B, {"n": 3})
    second = client.commit()
    assert second == first + 2
    assert client.commit() is None


@pytest.mark.parametrize("call", [
    lambda c: c.upsert_node("", A, {}),
    lambda c: c.upsert_node_with_labels(["X", "Y", "X"], A, {}),
    lambda c: c.upsert_node_with_labels([], A, {}),
    lambda c: c.upsert_node_with_labels(("X", "Y"), A, {}),
    lambda c: c.tombstone_node("Never", B),
    lambda c: c.upsert_edge("KNOWS", A, B, {"w": 1.5}),
    lambda c: c.tombstone_edge("KNOWS", B, A),
])
def test_staging_methods_return_none_and_commit(client, call):
    assert call(client) is None
    assert isinstance(client.commit(), int)


VALUES = [None, True, False, 0, -(2**63), 2**63 - 1, 2**63, 1.5, float("inf"), "",
          "text \u00e9\U0001F600", b"\x00\xff", [1.0, 2.5], []]


@pytest.mark.parametrize("value", VALUES, ids=[repr(v)[:20] for v in VALUES])
def test_values_commit_and_survive_reopen(tmp_path, value):
    uri = file_uri(tmp_path)
    c = Client(uri)
    c.upsert_node("L", A, {"v": value})
    c.upsert_edge("E", A, B, {"v": value})
    lsn = c.commit()
    assert lsn == 2
    del c
    gc.collect()
    c = Client(uri)
    c.upsert_node("L", B, {})
    assert c.commit() == lsn + 1


def test_file_namespace_reopen_continues_lsns(tmp_path):
    uri = file_uri(tmp_path)
    c = Client(uri)
    for i in range(3):
        c.upsert_node("Person", str(uuid.UUID(int=i + 1)), {"i": i})
    c.upsert_edge("KNOWS", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), {})
    first = c.commit()
    assert first == 4
    del c
    gc.collect()
    c = Client(uri)
    assert c.commit() is None
    c.tombstone_edge("KNOWS", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)))
    assert c.commit() == first + 1


def test_teardown_loses_uncommitted_writes(tmp_path):
    uri = file_uri(tmp_path)
    c = Client(uri)
    c.upsert_node("L", A, {})
    committed = c.commit()
    c.upsert_node("L", B, {})
    c.upsert_node("L", B, {})
    del c
    gc.collect()
    c = Client(uri)
    # The lost entries' LSNs were never durable, so numbering resumes after the commit.
    c.upsert_node("L", B, {})
    assert c.commit() == committed + 1


def test_second_client_fences_the_first(tmp_path):
    uri = file_uri(tmp_path)
    first = Client(uri)
    first.upsert_node("L", A, {})
    assert first.commit() == 1
    second = Client(uri)
    first.upsert_node("L", B, {})
    with pytest.raises(RuntimeError, match=r"^korvel storage error: writer fenced: local epoch "):
        first.commit()
    # The batch stays staged and the fenced session keeps refusing it.
    with pytest.raises(RuntimeError, match=r"^korvel storage error: writer fenced: "):
        first.commit()
    second.upsert_node("L", B, {})
    assert second.commit() == 2


def test_namespaces_are_separate(tmp_path):
    a = Client(file_uri(tmp_path, "one"))
    b = Client(file_uri(tmp_path, "two"))
    a.upsert_node("L", A, {})
    b.upsert_node("L", A, {})
    assert a.commit() == 1
    assert b.commit() == 1


# --- the node rules on every write path -----------------------------------

DIM_BREACH = "V.e embedding has dim 1 but vector index `v` declares 3 (dimension constraint)"


def _parquet_of(tmp_path, vector):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / f"v{len(vector)}.parquet"
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(B).bytes], pa.binary(16)),
        "name": ["b"],
        "e": pa.array([vector], pa.list_(pa.float32(), len(vector))),
    }), path)
    return str(path)


# Each path writes node B of label V with `vector` as its indexed property.
WRITE_PATHS = {
    "upsert_node": lambda c, t, v: c.upsert_node("V", B, {"name": "b", "e": v}),
    "upsert_node_with_labels": lambda c, t, v: c.upsert_node_with_labels(["W", "V"], B, {"name": "b", "e": v}),
    "merge_nodes": lambda c, t, v: c.merge_nodes("V", [{"id": B, "name": "b", "e": v}]),
    "cypher_create": lambda c, t, v: c.cypher("CREATE (:V {_id: $id, name: 'b', e: $e})", {"id": B, "e": v}),
    "cypher_merge": lambda c, t, v: c.cypher("MERGE (n:V {name: 'b', e: $e})", {"e": v}),
    "cypher_set": lambda c, t, v: c.cypher("MATCH (n:W) SET n:V, n.name = 'b' SET n.e = $e", {"e": v}),
    "cypher_set_map": lambda c, t, v: c.cypher("MATCH (n:W) SET n += {name: 'b', e: $e}, n:V", {"e": v}),
    "load_parquet_nodes": lambda c, t, v: c.load_parquet_nodes("V", _parquet_of(t, v)),
}


@pytest.mark.parametrize("unique", [False, True], ids=["plain", "unique-label"])
@pytest.mark.parametrize("path", list(WRITE_PATHS))
def test_every_write_path_holds_vectors_to_the_index_dimension(tmp_path, path, unique):
    # A uniqueness rule on the label sends merge_nodes and the loader down
    # their row-by-row checks; without one they take their fast paths.
    client = Client("memory://rules")
    client.cypher("CREATE VECTOR INDEX v ON :V(e) METRIC cosine DIMENSION 3")
    if unique:
        client.cypher("CREATE CONSTRAINT FOR (n:V) REQUIRE n.name IS UNIQUE")
    if path.startswith("cypher_set"):
        client.cypher("CREATE (:W {_id: $id})", {"id": B})
    write = WRITE_PATHS[path]
    with pytest.raises((ValueError, RuntimeError)) as info:
        write(client, tmp_path, [1.0])
    assert DIM_BREACH in str(info.value)
    expected = ValueError if path in ("upsert_node", "upsert_node_with_labels", "merge_nodes") else RuntimeError
    assert type(info.value) is expected
    # Nothing of the failed call was staged or committed.
    assert client.commit() is None
    assert client.cypher("MATCH (n:V) RETURN count(n) AS c").rows() == [{"c": 0}]
    # The same write with the declared dimension passes and stores a vector.
    write(client, tmp_path, [1.0, 2.0, 3.0])
    client.commit()
    [row] = client.cypher("MATCH (n:V {name: 'b'}) RETURN n.e AS e").rows()
    assert list(row["e"]) == [1.0, 2.0, 3.0]
