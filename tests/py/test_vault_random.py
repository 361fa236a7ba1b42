"""Random vaults loaded, changed and loaded again: the graph equals a small
model of what each load writes and, with prune, tombstones; committed, after
a flush and after reopening.

Note bodies are built from tokens whose meaning is fixed (a wikilink, an
embed, a markdown link, a tag, a link hidden in code, plain words), so the
model knows each note's links, embeds and tags without parsing markdown."""
import json
import os
import random
import shutil
import urllib.parse

import blake3
import pytest

from korvel import Client

WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}
# Note names: case and separator variants of one key, unicode letters whose
# lower case is longer than themselves, a name that is only separators.
NAMES = ["Alpha", "alpha", "Cafe\u0301", "ALPHA", "Beta Note", "beta_note", "beta-note", "  Beta  Note ", "Café",
         "CAFÉ", "İstanbul", "Straße", "中文 笔记", "naïve_idea", "Zeta", "x.y", "Omega 2", "___",
         "Ünïcode Name", "dup"]
FOLDERS = ["", "", "sub", "sub/deeper", "Ärger", "other", ".hidden", "_templates", "x/_templates"]
TAG_NAMES = ["idea", "Idea", "project/alpha", "project/beta/gamma", "a//b", "/x", "a/", "rev-1",
             "über", "_u", "中文"]


def normalize(name):
    start, end = 0, len(name)
    while start < end and name[start] in WHITE_SPACE:
        start += 1
    while end > start and name[end - 1] in WHITE_SPACE:
        end -= 1
    out = []
    last_sep = False
    for ch in name[start:end]:
        if ch in WHITE_SPACE or ch in "-_":
            if out and not last_sep:
                out.append("-")
            last_sep = True
        else:
            out.append(ch.lower())  # per character: no final-sigma rule
            last_sep = False
    key = "".join(out)
    return key[:-1] if key.endswith("-") else key


def node_id(key):
    return str(__import__("uuid").UUID(bytes=blake3.blake3(key.encode()).digest()[:16]))


def tag_id(name):
    return str(__import__("uuid").UUID(bytes=blake3.blake3(b"\0tag\0" + name.encode()).digest()[:16]))


class Note:
    """One generated note file and what it means."""

    def __init__(self, seed, path):
        self.seed = seed
        rng = random.Random(seed)
        self.path = path
        stem = path.rsplit("/", 1)[-1]
        self.stem = stem[:-3] if stem.endswith(".md") else stem[:-9]
        self.key = normalize(self.stem)
        self.links, self.embeds, self.body_tags, self.fm_links = [], [], [], []
        tokens = []
        for _ in range(rng.randrange(0, 9)):
            kind = rng.choice(["word", "wiki", "wiki_extra", "embed", "mdlink", "tag", "code", "fence",
                               "heading", "comment", "ext"])
            target = rng.choice(NAMES)
            if kind == "word":
                tokens.append(rng.choice(["plain", "word#notatag", "#123", "x"]))
            elif kind == "wiki":
                tokens.append(f"[[{target}]]")
                self.add(self.links, normalize(target))
            elif kind == "wiki_extra":
                tokens.append(f"[[folder/{target.strip()}#Heading|shown]]")
                self.add(self.links, normalize(target))
            elif kind == "ext":
                tokens.append(f"[[{target}.md]]")
                self.add(self.links, normalize(target + ".md"))
            elif kind == "embed":
                tokens.append(f"![[{target}]]")
                self.add(self.embeds, normalize(target))
            elif kind == "mdlink":
                tokens.append(f"[text](../{urllib.parse.quote(target.strip() or 'n')}.md)")
                self.md_links = getattr(self, "md_links", [])
                self.add(self.md_links, normalize(target.strip() or "n"))
            elif kind == "tag":
                tag = rng.choice(TAG_NAMES)
                tokens.append("#" + tag)
                self.add(self.body_tags, tag)
            elif kind == "code":
                tokens.append(f"`[[{target}]] #{rng.choice(TAG_NAMES)}`")
            elif kind == "fence":
                tokens.append(f"\n\n```\n[[{target}]]\n#{rng.choice(TAG_NAMES)}\n```\n\n")
            elif kind == "heading":
                tokens.append("\n\n# Heading\n\n")
            else:
                tokens.append(f"see <!-- [[{target}]] -->")
                self.add(self.links, normalize(target))
        self.body = " ".join(tokens) + "\n"
        self.links = [k for k in self.links if k]
        self.embeds = [k for k in self.embeds if k]
        for k in getattr(self, "md_links", []):
            if k:
                self.add(self.links, k)
        # Frontmatter: a title, aliases, tags, a wikilink value, plain values.
        self.front = {}
        if rng.random() < 0.6:
            if rng.random() < 0.3:
                self.front["title"] = rng.choice(["Shown", "Tïtle", 7])
            if rng.random() < 0.4:
                self.front["aliases"] = (rng.choice(NAMES) if rng.random() < 0.3
                                         else rng.sample(NAMES, rng.randrange(0, 3)))
            if rng.random() < 0.4:
                self.front["tags"] = rng.choice([
                    rng.choice(TAG_NAMES), rng.sample(TAG_NAMES, rng.randrange(0, 3)), 5,
                    [rng.choice(TAG_NAMES), 5, rng.choice(TAG_NAMES)]])
            if rng.random() < 0.2:
                self.front[rng.choice(["path", "body"])] = "from frontmatter"
            if rng.random() < 0.4:
                self.front["related"] = f"[[{rng.choice(NAMES)}]]"
            if rng.random() < 0.3:
                self.front["n"] = rng.choice([0, -7, 2**62])
            if rng.random() < 0.3:
                self.front["flag"] = rng.random() < 0.5
            if rng.random() < 0.3:
                self.front["see"] = [f"[[{rng.choice(NAMES)}]]", "text", 1.5, None, ["[[nested]]"]]
            if rng.random() < 0.3:
                self.front["meta"] = {"a": 1, "b": [True, "x"], "c": None}
            if rng.random() < 0.2:
                self.front["gone"] = None
        reserved = {}
        if self.front and rng.random() < 0.3:
            reserved = {k: "fake" for k in rng.sample(
                ["key", "content_hash", "node_id", "lsn", "tombstone", "__x", "prop_y"], 2)}
        lines = [f"{k}: {json.dumps(v, ensure_ascii=rng.random() < 0.5)}\n"
                 for k, v in {**reserved, **self.front}.items()]
        if "title" in self.front and rng.random() < 0.5:
            lines.insert(0, 'title: "Earlier"\n')  # a repeated key: the last one holds
        front_text = "".join(lines)
        self.content = (f"---\n{front_text}---\n" if self.front or rng.random() < 0.2 else "") + self.body
        if rng.random() < 0.15:
            self.content = self.content.replace("\n", "\r\n")
            self.body = self.body.replace("\n", "\r\n")
        for name in sorted(self.front, key=str.encode):
            value = self.front[name]
            if name in ("tags", "path", "body", "title", "aliases"):
                continue
            for item in value if isinstance(value, list) else [value]:
                if isinstance(item, str) and item.startswith("[[") and item.endswith("]]"):
                    key = normalize(item[2:-2])
                    if key:
                        self.add(self.links, key)
        self.properties = self.model_properties()
        tags = self.properties.get("tags")
        self.tags = []
        for t in (tags if isinstance(tags, list) else [tags] if isinstance(tags, str) else []):
            if isinstance(t, str):
                self.add(self.tags, t)
        aliases = self.front.get("aliases", [])
        self.aliases = []
        for a in ([aliases] if isinstance(aliases, str) else aliases):
            if normalize(a):
                self.add(self.aliases, normalize(a))

    @staticmethod
    def add(seq, item):
        if item not in seq:
            seq.append(item)

    def model_properties(self):
        props = {k: yaml_value(v) for k, v in self.front.items() if v is not None}
        if not isinstance(props.get("title"), str):
            props["title"] = self.stem
        props.update(path=self.path, body=self.body, key=self.key,
                     content_hash=blake3.blake3(self.content.encode()).hexdigest())
        if self.body_tags:
            tags = props.get("tags")
            if tags is None:
                props["tags"] = list(self.body_tags)
            elif isinstance(tags, str):
                props["tags"] = [tags] + [t for t in self.body_tags if t != tags]
            elif isinstance(tags, list):
                props["tags"] = tags + [t for t in self.body_tags if t not in tags]
        return props


def yaml_value(v):
    """What a frontmatter value is stored as: nulls left out of lists and maps."""
    if isinstance(v, list):
        return [yaml_value(x) for x in v if x is not None]
    if isinstance(v, dict):
        return {k: yaml_value(x) for k, x in sorted(v.items(), key=lambda kv: kv[0].encode())
                if x is not None}
    return v


def strict_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(strict_equal(a[k], b[k]) for k in a)
    return a == b


def is_note_path(path):
    parts = path.split("/")
    if any(p.startswith(".") or p == "_templates" for p in parts[:-1]):
        return False
    name = parts[-1]
    return "." in name[1:] and name.rsplit(".", 1)[1] in ("md", "markdown")


class Model:
    """The graph a sequence of loads leaves: nodes by id, live edges."""

    def __init__(self, label="Note"):
        self.label = label
        self.nodes = {}   # id -> (label, properties)
        self.edges = set()  # (type, src, dst)

    def load(self, notes, prune, placeholders):
        notes = sorted((n for n in notes if is_note_path(n.path)), key=lambda n: n.path.encode())
        report = dict.fromkeys(["notes_loaded", "links_resolved", "links_dangling", "embeds_resolved",
                                "embeds_dangling", "name_collisions", "aliases_registered",
                                "notes_pruned", "links_pruned", "embeds_pruned",
                                "placeholders_created", "tags_loaded", "tag_links", "tags_pruned",
                                "tag_links_pruned", "subtag_edges", "subtag_edges_pruned",
                                "commit_batches"], 0)
        keys = set()
        for n in notes:
            if n.key in keys:
                report["name_collisions"] += 1
            keys.add(n.key)
        aliases = {}
        for n in notes:
            for a in n.aliases:
                if a not in keys and a not in aliases:
                    aliases[a] = node_id(n.key)
                    report["aliases_registered"] += 1
        links, embeds, placeholder = [], [], {}
        for n in notes:
            for targets, pairs, dangling in ((n.links, links, "links_dangling"),
                                             (n.embeds, embeds, "embeds_dangling")):
                for k in targets:
                    if k in keys:
                        pairs.append((node_id(n.key), node_id(k)))
                    elif k in aliases:
                        pairs.append((node_id(n.key), aliases[k]))
                    else:
                        report[dangling] += 1
                        if placeholders:
                            pairs.append((node_id(n.key), node_id(k)))
                            placeholder.setdefault(node_id(k), k)
        links = list(dict.fromkeys(links))
        embeds = list(dict.fromkeys(embeds))
        tags, tagged, subtags = {}, [], set()
        for n in notes:
            for name in n.tags:
                tags.setdefault(tag_id(name), name)
                tagged.append((node_id(n.key), tag_id(name)))
                current = name
                while current.rfind("/") > 0:
                    parent = current[:current.rfind("/")]
                    tags.setdefault(tag_id(parent), parent)
                    subtags.add((tag_id(current), tag_id(parent)))
                    current = parent
        if prune:
            desired_nodes = {node_id(n.key) for n in notes} | set(placeholder)
            for nid, (label, _) in list(self.nodes.items()):
                if label == self.label and nid not in desired_nodes:
                    del self.nodes[nid]
                    report["notes_pruned"] += 1
            for kind, pairs, counter in (("LINKS_TO", links, "links_pruned"),
                                         ("EMBEDS", embeds, "embeds_pruned"),
                                         ("TAGGED", tagged, "tag_links_pruned"),
                                         ("SUBTAG_OF", subtags, "subtag_edges_pruned")):
                desired = set(pairs)
                for e in [e for e in self.edges if e[0] == kind and e[1:] not in desired]:
                    self.edges.discard(e)
                    report[counter] += 1
            for nid, (label, _) in list(self.nodes.items()):
                if label == "Tag" and nid not in tags:
                    del self.nodes[nid]
                    report["tags_pruned"] += 1
        for n in notes:
            self.nodes[node_id(n.key)] = (self.label, n.properties)
            report["notes_loaded"] += 1
        for nid, k in placeholder.items():
            self.nodes[nid] = (self.label, {"key": k, "title": k, "placeholder": True})
            report["placeholders_created"] += 1
        for kind, pairs in (("LINKS_TO", links), ("EMBEDS", embeds), ("TAGGED", tagged),
                            ("SUBTAG_OF", subtags)):
            self.edges |= {(kind, s, d) for s, d in pairs}
        for tid, name in tags.items():
            self.nodes[tid] = ("Tag", {"name": name})
        # Distinct pairs to notes of the vault (notes sharing a key share
        # their pairs, dangling ones included).
        report["links_resolved"] = sum(1 for _, d in links if d not in placeholder)
        report["embeds_resolved"] = sum(1 for _, d in embeds if d not in placeholder)
        report["tags_loaded"] = len(tags)
        report["tag_links"] = len(tagged)
        report["subtag_edges"] = len(subtags)
        return report


def graph_of(client, label):
    nodes = {}
    for label in (label, "Tag"):
        for node in client.scan_label(label):
            assert node["labels"] == [label]
            nodes[node["id"]] = (label, node["properties"])
    edges = {(kind, e["src"], e["dst"]) for kind in ("LINKS_TO", "EMBEDS", "TAGGED", "SUBTAG_OF")
             for e in client.scan_edge_type(kind)}
    return nodes, edges


def assert_graph(client, model, where):
    nodes, edges = graph_of(client, model.label)
    assert set(nodes) == set(model.nodes), (
        f"{where}: extra {[nodes[i] for i in set(nodes) - set(model.nodes)]}, "
        f"missing {[model.nodes[i] for i in set(model.nodes) - set(nodes)]}")
    for nid, (label, want) in model.nodes.items():
        want = {k: want[k] for k in sorted(want, key=str.encode)}
        assert nodes[nid][0] == label and strict_equal(nodes[nid][1], want), (
            f"{where}: node {nid}: got {nodes[nid]}, want {want}")
    assert edges == model.edges, f"{where}: extra {edges - model.edges}, missing {model.edges - edges}"
    # Cypher sees the same edges between the same nodes.
    count = client.cypher("MATCH (a)-[r]->(b) RETURN count(r) AS c").first()["c"]
    live = {i for i in nodes}
    assert count == sum(1 for _, s, d in edges if s in live and d in live), where


def random_path(rng):
    folder = rng.choice(FOLDERS)
    name = rng.choice(NAMES) + rng.choice([".md", ".md", ".md", ".markdown", ".MD", ".txt"])
    return f"{folder}/{name}" if folder else name


def write_vault(root, notes):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for n in notes.values():
        full = os.path.join(root, n.path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8", newline="") as f:
            f.write(n.content)


def run(tmp_path, seed, loads):
    rng = random.Random(seed)
    root = str(tmp_path / "vault")
    uri = f"file://{tmp_path}/store?ns=v"
    notes = {}
    for _ in range(rng.choice([1, 3, 7, 7, 40])):
        path = random_path(rng)
        notes[path] = Note(rng.random(), path)
    model = Model(rng.choice(["Note", "Note", "Döc"]))
    client = Client(uri)
    for step in range(loads):
        write_vault(root, notes)
        if rng.random() < 0.3:
            # Nodes and edges of the vault's kinds that no note produces.
            stranger = str(__import__("uuid").UUID(int=rng.getrandbits(128)))
            target = rng.choice(sorted(model.nodes) or [stranger])
            client.upsert_node(model.label, stranger, {"k": 1})
            kind = rng.choice(["LINKS_TO", "EMBEDS", "TAGGED", "SUBTAG_OF"])
            client.upsert_edge(kind, stranger, target, {})
            client.commit()
            model.nodes[stranger] = (model.label, {"k": 1})
            model.edges.add((kind, stranger, target))
        prune, placeholders = rng.random() < 0.6, rng.random() < 0.5
        report = client.load_vault(root, label=model.label, prune=prune, placeholders=placeholders,
                                   commit_every=rng.choice([0, 1, 3, 1000]))
        want = model.load(notes.values(), prune, placeholders)
        report = dict(report, commit_batches=0)
        assert report == want, f"seed {seed} load {step}: report {report}, want {want}"
        assert_graph(client, model, f"seed {seed} load {step}")
        for action in rng.sample(["flush", "reopen", "compact"], rng.randrange(0, 3)):
            if action == "flush":
                client.flush()
            elif action == "compact":
                client.compact()
            else:
                del client
                client = Client(uri)
            assert_graph(client, model, f"seed {seed} load {step} {action}")
        # Change the vault: edit, rename, delete and add notes.
        for _ in range(rng.randrange(1, 4)):
            change = rng.choice(["edit", "rename", "delete", "add"])
            if change == "add" or not notes:
                path = random_path(rng)
                notes[path] = Note(rng.random(), path)
                continue
            path = rng.choice(sorted(notes))
            if change == "delete":
                del notes[path]
            elif change == "edit":
                notes[path] = Note(rng.random(), path)
            else:
                # The same text under another path.
                new = random_path(rng)
                notes[new] = Note(notes.pop(path).seed, new)
    client.flush()
    del client
    client = Client(uri)
    assert_graph(client, model, f"seed {seed} final reopen")


SEEDS = int(os.environ.get("KORVEL_VAULT_SEEDS", "6"))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_vault_loads_match_the_model(tmp_path, seed):
    run(tmp_path, seed, loads=4)


@pytest.mark.parametrize("placeholders, links_resolved, extra", [
    (False, 1, {}),
    (True, 1, {"placeholders_created": 1}),
])
def test_notes_sharing_a_key_count_their_links_once(tmp_path, placeholders, links_resolved, extra):
    root = tmp_path / "vault"
    for rel in ("a/x.md", "b/X.md"):
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("[[ghost]] [[y]] ![[ghost]]\n")
    (root / "y.md").write_text("\n")
    report = Client("memory://v").load_vault(str(root), placeholders=placeholders)
    assert {k: v for k, v in report.items() if v} == dict(
        notes_loaded=3, name_collisions=1, links_resolved=links_resolved, links_dangling=2,
        embeds_dangling=2, **extra)
