"""Client.merge_nodes and Client.merge_edges: staging, the failure table and
what survives each failure."""
import inspect
import uuid

import pytest

from korvel import Client

IDS = [str(uuid.UUID(int=i + 1)) for i in range(8)]


@pytest.fixture
def client():
    return Client("memory://t")


class SubList(list):
    pass


class SubDict(dict):
    pass


@pytest.mark.parametrize("name, signature", [
    ("merge_nodes", "(self, /, label, rows)"),
    ("merge_edges", "(self, /, edge_type, rows)"),
])
def test_signatures(name, signature):
    method = getattr(Client, name)
    assert str(inspect.signature(method)) == signature
    assert "commit" in method.__doc__


def test_nodes_are_staged_until_commit(client):
    rows = SubList([{"id": IDS[0], "name": "a"}, SubDict(id=IDS[1], name=None), {"id": IDS[2]}])
    assert client.merge_nodes("P", rows) == 3
    assert client.lookup_node("P", IDS[0]) is None
    lsn = client.commit()
    assert lsn is not None
    assert client.lookup_node("P", IDS[0])["properties"] == {"name": "a"}
    assert client.lookup_node("P", IDS[1])["properties"] == {"name": None}
    assert client.lookup_node("P", IDS[2])["properties"] == {}
    assert client.cypher("MATCH (n:P) RETURN count(n) AS c").rows() == [{"c": 3}]


def test_edges_are_staged_without_endpoint_checks(client):
    rows = [{"src": IDS[0], "dst": IDS[1], "id": 7, "w": 1.5}]
    assert client.merge_edges("E", rows) == 1
    assert client.commit() is not None
    [edge] = client.out_edges("E", IDS[0])
    assert edge["properties"] == {"id": 7, "w": 1.5}


def test_empty_list_stages_nothing(client):
    assert client.merge_nodes("P", []) == 0
    assert client.merge_edges("E", []) == 0
    assert client.commit() is None


@pytest.mark.parametrize("method, rows, exc, message", [
    ("merge_nodes", ({"id": IDS[0]},), TypeError, r"^argument 'rows': 'tuple' object cannot be converted"),
    ("merge_nodes", [{"id": IDS[0]}, {"id": IDS[1]}, {"id": IDS[2]}, [1]], ValueError, r"^row #3 is not a dict$"),
    ("merge_nodes", [{"name": "x"}], ValueError,
     r"^row #0 is missing the required 'id' key \(UUID string\)$"),
    ("merge_nodes", [{"id": 5}], ValueError, r"^row #0 'id' is not a string$"),
    ("merge_nodes", [{"id": "abc"}], ValueError, r"^invalid UUID 'abc': "),
    ("merge_nodes", [{"id": IDS[0], 1: "x"}], TypeError, r"'int' object cannot be converted to 'str'"),
    ("merge_nodes", [{"id": IDS[0], "v": object()}], ValueError, r"^unsupported Python value: object$"),
    ("merge_edges", [{"dst": IDS[1]}], ValueError, r"^row #0 is missing 'src'$"),
    ("merge_edges", [{}], ValueError, r"^row #0 is missing 'src'$"),
    ("merge_edges", [{"src": IDS[0]}], ValueError, r"^row #0 is missing 'dst'$"),
    ("merge_edges", [{"src": 1, "dst": IDS[1]}], TypeError, r"^'int' object cannot be converted to 'str'$"),
    ("merge_edges", [{"src": IDS[0], "dst": "zz"}], ValueError, r"^invalid UUID 'zz': "),
    ("merge_edges", [5], ValueError, r"^row #0 is not a dict$"),
])
def test_conversion_failures_stage_nothing(client, method, rows, exc, message):
    with pytest.raises(exc, match=message):
        getattr(client, method)("P", rows)
    assert client.commit() is None


def test_in_batch_unique_collision_keeps_earlier_rows(client):
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    rows = [{"id": IDS[0], "email": "a"}, {"id": IDS[0], "email": "a"},  # same id: no fault
            {"id": IDS[1], "email": "b"}, {"id": IDS[2], "email": "c"},
            {"id": IDS[3], "email": "a"}, {"id": IDS[4], "email": "d"}]
    with pytest.raises(ValueError) as e:
        client.merge_nodes("P", rows)
    # The check against the session runs first and already sees the staged
    # rows of this call; the in-batch map is the second line of defence.
    assert str(e.value) in ('P.email = Str("a") already exists (unique constraint)',
                            'P.email = Str("a") appears on two ids in the same merge_nodes batch '
                            '(unique constraint)')
    assert client.commit() is not None
    ids = sorted(r["id"] for r in client.scan_label("P"))
    assert ids == sorted(IDS[:3])


def test_collision_with_committed_node_is_refused(client):
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    client.merge_nodes("P", [{"id": IDS[0], "email": "a"}])
    client.commit()
    with pytest.raises(ValueError, match=r'^P\.email = Str\("a"\) already exists \(unique constraint\)$'):
        client.merge_nodes("P", [{"id": IDS[5], "email": "z"}, {"id": IDS[1], "email": "a"}])
    # Re-writing the holder itself is no collision.
    assert client.merge_nodes("P", [{"id": IDS[0], "email": "a", "n": 1}]) == 1
    client.commit()
    assert client.lookup_node("P", IDS[5]) is not None
    assert client.lookup_node("P", IDS[1]) is None


def test_null_unique_values_on_two_ids_are_refused(client):
    # Null is a held value of a unique property: the second row is refused
    # and the first stays staged.
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    with pytest.raises(ValueError, match=r"^P\.email = Null "):
        client.merge_nodes("P", [{"id": IDS[0], "email": None}, {"id": IDS[1], "email": None}])
    client.commit()
    assert [r["id"] for r in client.scan_label("P")] == [IDS[0]]
