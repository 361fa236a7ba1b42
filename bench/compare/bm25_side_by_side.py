"""BM25 side by side with the peer full-text library on the compare data set's
Person texts: index build time, first search after the build and after a
fresh open, top-10 p50 over the compare words, and the overlap of the two
systems' top-10 ids (with, per word, whether the differing hits tie on
korvel's score at the cut).

Usage (korvel importable, PYTHONPATH=python):
  .venv/bin/python bench/compare/bm25_side_by_side.py --data DATA --work WORK \
      [--peer-python build/compare-venv/bin/python]
The peer's side runs in its own environment as a child (--side tantivy)."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import uuid

import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import latency, load_persons, now  # noqa: E402

WORDS = [f"w{i}" for i in (3, 17, 60, 250, 900)]
SEARCH = ("CALL search.bm25({label: 'Person', text_property: 'text', query: $q, k: 10}) "
          "YIELD node, score RETURN id(node) AS id, score")


def tantivy_side(data, work):
    from peers_run import tantivy_index
    index, build = tantivy_index(data, work)
    path = os.path.join(work, "tantivy")
    index.reload()
    searcher = index.searcher()

    def query(w):
        hits = searcher.search(index.parse_query(w, ["text"]), 10).hits
        return [(searcher.doc(addr)["id"][0], score) for score, addr in hits]
    top = {w: query(w) for w in WORDS}
    lat = latency(query, WORDS * 20)
    shutil.rmtree(path, ignore_errors=True)
    return {"build_s": build, "p50_us": lat["p50_us"], "top": top}


def korvel_open(root):
    import korvel
    return korvel.Client(f"file://{os.path.abspath(root)}?ns=g")


def korvel_side(data, work):
    root = os.path.join(work, "korvel")
    shutil.rmtree(root, ignore_errors=True)
    client = korvel_open(root)
    load_persons(client, data)
    t0 = now()
    client.cypher("CREATE FULLTEXT INDEX person_text IF NOT EXISTS ON :Person(text)")
    report = client.compact()
    build = now() - t0
    t0 = now()
    client.cypher(SEARCH, {"q": WORDS[0]}).rows()
    first_after_build = now() - t0
    del client
    client = korvel_open(root)
    t0 = now()
    client.cypher(SEARCH, {"q": WORDS[0]}).rows()
    first_after_open = now() - t0
    top = {w: [(str(r["id"]), r["score"]) for r in client.cypher(SEARCH, {"q": w}).rows()] for w in WORDS}
    lat = latency(lambda w: client.cypher(SEARCH, {"q": w}).rows(), WORDS * 20)
    return {"build_s": build, "applied": bool(report.get("applied")), "first_after_build_ms": first_after_build * 1e3,
            "first_after_open_ms": first_after_open * 1e3, "p50_us": lat["p50_us"], "top": top}


def same_id(a):
    return str(uuid.UUID(a)) if len(a) >= 32 else a


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--peer-python", default=None)
    ap.add_argument("--side", choices=["korvel", "tantivy"], default=None)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.side == "tantivy":
        print(json.dumps(tantivy_side(a.data, a.work)))
        return
    k = korvel_side(a.data, a.work)
    t = None
    if a.peer_python:
        out = subprocess.run([a.peer_python, os.path.abspath(__file__), "--data", a.data, "--work", a.work,
                              "--side", "tantivy"], stdout=subprocess.PIPE, text=True, check=True)
        t = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"korvel  build {k['build_s']:.2f} s (applied {k['applied']}), first search after build "
          f"{k['first_after_build_ms']:.1f} ms, after open {k['first_after_open_ms']:.1f} ms, top-10 p50 {k['p50_us']:.0f} us")
    if t is None:
        return
    print(f"tantivy build {t['build_s']:.2f} s, top-10 p50 {t['p50_us']:.0f} us")
    print(f"ratios  build {k['build_s'] / t['build_s']:.2f}, top-10 {k['p50_us'] / t['p50_us']:.2f}")
    overlaps = []
    for w in WORDS:
        kt = k["top"][w]
        tt = [(same_id(i), s) for i, s in t["top"][w]]
        kids = {same_id(i) for i, _ in kt}
        tids = {i for i, _ in tt}
        overlaps.append(len(kids & tids) / max(len(tids), 1))
        cut = kt[-1][1] if kt else None
        tied_at_cut = sum(1 for _, s in kt if s == cut)
        # Hits scored above the group that ties at the cut are the ones a
        # ranking decides; the rest are a choice among equals.
        above_k = {same_id(i) for i, s in kt if s > cut}
        above_t = {i for i, s in tt if tt and s > tt[-1][1]}
        print(f"  {w}: overlap {overlaps[-1]:.1f}; korvel scores {[round(s, 4) for _, s in kt]}; "
              f"tantivy scores {[round(s, 4) for _, s in tt]}; korvel hits tied at the cut {tied_at_cut}; "
              f"hits above the cut agree: {above_k == above_t}")
    print(f"top-10 overlap {sum(overlaps) / len(overlaps):.3f}")


if __name__ == "__main__":
    main()
