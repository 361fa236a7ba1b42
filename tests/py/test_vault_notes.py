"""What one note of a vault links to, embeds and is tagged with, as the
graph shows it after a load with placeholders."""
import pytest

from korvel import Client


def load_one(tmp_path, content, name="n.md"):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / name).write_bytes(content.encode())
    client = Client("memory://one")
    client.load_vault(str(vault), placeholders=True)
    nodes = {n["id"]: n["properties"] for n in client.scan_label("Note")}
    links = sorted(nodes[e["dst"]]["key"] for e in client.scan_edge_type("LINKS_TO"))
    embeds = sorted(nodes[e["dst"]]["key"] for e in client.scan_edge_type("EMBEDS"))
    tags = sorted(n["properties"]["name"] for n in client.scan_label("Tag"))
    return links, embeds, tags


@pytest.mark.parametrize("content, links, embeds, tags", [
    # A fence its container leaves open ends with the container.
    ("> ```\n[[x]]\n", ["x"], [], []),
    ("- ```\n- [[x]] #t\n", ["x"], [], ["t"]),
    ("> - > ```\n> -   [[x]]\n", ["x"], [], []),
    ("- a\n  ```\n  [[y]]\n- [[x]]\n", ["x"], [], []),
    ("> ```\n> [[y]]\n![[x]]\n", [], ["x"], []),
    ("```\n[[y]]\n", [], [], []),
])
def test_links_embeds_and_tags_of_one_note(tmp_path, content, links, embeds, tags):
    assert load_one(tmp_path, content) == (links, embeds, tags)
