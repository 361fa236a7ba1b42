"""Side-by-side speed of korvel and the embedded systems users would pick
instead, on one machine and one data set: Ladybug (graph database, the same
Parquet and Cypher), igraph (PageRank, WCC), tantivy (BM25) and usearch
(vector search). Run by `make compare`.

    python bench/compare/compare.py [--large] [--nodes N --edges M] [--runs 3]
                                    [--data DIR] [--skip-peers | --peers-from results.json]
                                    [--skip-korvel] [--out results.json]

Defaults: 1e5 persons / 1e6 knows edges; --large: 1e6 / 1e7. --data takes a
data set generate.py made earlier (read only; its params.json gives the
sizes). Each figure is the median of --runs runs. The peers do not change
between korvel's builds: measure them once (--skip-korvel --out peers.json,
best on a quiet machine), then run korvel alone with --peers-from peers.json. The peers run under --peers-python (the separate
benchmark environment), korvel under this interpreter with python/ on the
path. Prints a table with korvel's ratio to each peer and its target, warns
where the two systems' answers differ, and writes the JSON.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from generate import generate  # noqa: E402

# (workload, metric, peer, peer section, higher is better, target)
# A number t reads korvel/peer >= t when higher is better, korvel/peer <= t
# otherwise; ("abs", t) holds korvel's own figure to t.
ROWS = [
    ("bulk_load", "seconds", "ladybug", "ladybug", False, 1.0),
    ("bulk_load", "rows_per_s", "ladybug", "ladybug", True, None),
    ("bulk_load", "peak_rss_mb", "ladybug", "ladybug", False, 1.5),
    ("bulk_load", "bytes_on_disk", "ladybug", "ladybug", False, None),
    ("bulk_load", "bytes_on_disk_swept", "ladybug", "ladybug", False, 1.5),
    ("open_after_compact", "open_s", "ladybug", "ladybug", False, None),
    ("first_read", "lookup_ms", "ladybug", "ladybug", False, 2.0),
    ("first_read", "one_hop_ms", "ladybug", "ladybug", False, 2.0),
    ("first_read", "one_hop_cypher_ms", "ladybug", "ladybug", False, 2.0),
    ("durable_tx", "tx_per_s", "ladybug", "ladybug", True, 1.0),
    ("durable_tx", "fsyncs_per_commit", "ladybug", "ladybug", False, None),
    ("point_lookup", "p50_us", "ladybug", "ladybug", False, 1.0),
    ("point_lookup", "p99_us", "ladybug", "ladybug", False, None),
    ("one_hop", "p50_us", "ladybug", "ladybug", False, 1.5),
    ("one_hop", "p99_us", "ladybug", "ladybug", False, None),
    ("two_hop", "p50_us", "ladybug", "ladybug", False, 1.0),
    ("filtered_aggregate", "seconds", "ladybug", "ladybug", False, 1.0),
    ("order_by_limit", "seconds", "ladybug", "ladybug", False, 2.0),
    ("exists_subquery", "seconds", "ladybug", "ladybug", False, None),
    ("indegree_top5", "seconds", "ladybug", "ladybug", False, None),
    ("pagerank", "seconds", "igraph", "other", False, 2.0),
    ("wcc", "seconds", "igraph", "other", False, 2.0),
    ("bm25_index_build", "seconds", "tantivy", "other", False, None),
    ("bm25_top10", "p50_us", "tantivy", "other", False, 2.0),
    ("vector_top10", "p50_us", "usearch", "other", False, 2.0),
    ("vector_top10", "calls_per_s", "usearch", "other", True, None),
    ("vector_top10", "recall_at_10", "usearch", "other", True, ("abs", 0.95)),
    ("ann_build", "points_per_s", "usearch", "other", True, 0.5),
]

# korvel figures compared with a peer figure of another name: the peer's
# Cypher 1-hop stands beside both of korvel's (out_edges and Cypher).
PEER_METRIC = {"bytes_on_disk_swept": "bytes_on_disk", "one_hop_cypher_ms": "one_hop_ms"}

# Answers both systems must agree on: (workload, korvel key, peer section, peer key).
ANSWERS = [
    ("bulk_load", "nodes", "ladybug", "nodes"),
    ("bulk_load", "edges", "ladybug", "edges"),
    ("first_read", "lookup_answer", "ladybug", "lookup_answer"),
    ("first_read", "one_hop_answer", "ladybug", "one_hop_answer"),
    ("first_read", "one_hop_cypher_answer", "ladybug", "one_hop_answer"),
    ("point_lookup", "answer", "ladybug", "answer"),
    ("one_hop", "answer", "ladybug", "answer"),
    ("two_hop", "answer", "ladybug", "answer"),
    ("filtered_aggregate", "answer", "ladybug", "answer"),
    ("order_by_limit", "answer", "ladybug", "answer"),
    ("exists_subquery", "answer", "ladybug", "answer"),
    ("indegree_top5", "answer", "ladybug", "answer"),
    ("pagerank", "answer", "other", "answer"),
    ("wcc", "answer", "other", "answer"),
]


def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, float) and abs(v) < 100:
        return f"{v:.3g}"
    return f"{v:,.0f}"


def table(korvel, peers):
    lines = [f"{'workload':<20} {'metric':<18} {'korvel':>12} {'peer':>8} {'peer value':>12} {'ratio':>7}  target"]
    lines.append("-" * len(lines[0]))
    for work, metric, peer, section, higher, target in ROWS:
        k = korvel.get(work, {}).get(metric)
        p = peers.get(section, {}).get(work, {}).get(PEER_METRIC.get(metric, metric))
        ratio = k / p if isinstance(k, (int, float)) and isinstance(p, (int, float)) and p else None
        verdict = ""
        if target is not None:
            absolute = isinstance(target, tuple)
            bound, got = (target[1], k) if absolute else (target, ratio)
            want = f"{'>=' if higher else '<='} {bound:g}{' (korvel)' if absolute else ''}"
            if isinstance(got, (int, float)):
                verdict = f"{want} {'met' if (got >= bound if higher else got <= bound) else 'MISSED'}"
            else:
                verdict = want
        if korvel.get(work, {}).get("via"):
            verdict += f" (korvel: {korvel[work]['via']})"
        lines.append(f"{work:<20} {metric:<18} {fmt(k):>12} {peer:>8} {fmt(p):>12} {fmt(ratio):>7}  {verdict}")
    extra = korvel.get("commit_growth", {})
    if extra:
        lines.append("korvel commit latency since the last flush: " +
                     ", ".join(f"{k.split('_')[1]}: {v:.2f} ms" for k, v in extra.items()))
    for note in korvel.get("notes", []) + peers.get("notes", []):
        lines.append(f"note: {note}")
    lines += answer_warnings(korvel, peers)
    return "\n".join(lines)


def answer_warnings(korvel, peers):
    """A warning for each answer the two systems both gave and gave
    differently: a ratio between different results means nothing."""
    out = []
    for work, key, section, peer_key in ANSWERS:
        k = korvel.get(work, {}).get(key)
        p = peers.get(section, {}).get(work, {}).get(peer_key)
        if k is None or p is None:
            continue
        if work == "two_hop" and isinstance(k, list) and isinstance(p, list):
            n = min(len(k), len(p))
            k, p = k[:n], p[:n]
        if k != p:
            out.append(f"WARNING: {work} answers differ ({key}): korvel {json.dumps(k)[:200]}, "
                       f"peer {json.dumps(p)[:200]}")
    return out


def run(cmd, env=None):
    print("$", " ".join(cmd), flush=True)
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{cmd[1]} failed with {out.returncode}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--large", action="store_true", help="1e6 persons / 1e7 edges")
    ap.add_argument("--nodes", type=int)
    ap.add_argument("--edges", type=int)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--data", help="an existing data set (generate.py's folder), used as it is")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--growth-commits", type=int, default=5000)
    ap.add_argument("--work", default=os.path.join(REPO, "build", "compare"))
    ap.add_argument("--peers-python", default=os.path.join(REPO, "build", "compare-venv", "bin", "python"))
    ap.add_argument("--skip-peers", action="store_true")
    ap.add_argument("--skip-korvel", action="store_true", help="measure the peers only (for a later --peers-from)")
    ap.add_argument("--peers-from", help="the peers' figures from an earlier run (the JSON report or peers_run.py's output)")
    ap.add_argument("--korvel-from", help="korvel's figures from an earlier run (korvel_run.py's JSON)")
    ap.add_argument("--out")
    a = ap.parse_args()
    if a.skip_peers and a.peers_from:
        ap.error("--skip-peers and --peers-from exclude each other")
    if a.skip_korvel and (a.skip_peers or a.peers_from):
        ap.error("--skip-korvel measures the peers: it takes neither --skip-peers nor --peers-from")
    if a.data:
        with open(os.path.join(a.data, "params.json")) as f:
            given = json.load(f)
        nodes, edges, seed, data = given["nodes"], given["edges"], given["seed"], os.path.abspath(a.data)
    else:
        nodes = a.nodes or (1_000_000 if a.large else 100_000)
        edges = a.edges or (10_000_000 if a.large else 1_000_000)
        seed = a.seed
    tag = f"{nodes}-{edges}-{seed}"
    if not a.data:
        data = os.path.join(a.work, f"data-{tag}")
        generate(data, nodes, edges, seed)
    work = os.path.join(a.work, f"run-{tag}")
    os.makedirs(work, exist_ok=True)
    common = ["--data", data, "--work", work, "--runs", str(a.runs)]
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    if a.korvel_from:
        with open(a.korvel_from) as f:
            korvel = json.load(f)
    else:
        korvel = {} if a.skip_korvel else run([sys.executable, os.path.join(HERE, "korvel_run.py"), *common,
                                               "--growth-commits", str(a.growth_commits)], env)
    if a.peers_from:
        # The peers do not change between korvel's runs: reuse their figures.
        with open(a.peers_from) as f:
            text = f.read().strip()
        try:
            stored = json.loads(text)
        except json.JSONDecodeError:  # peers_run.py's output: its last line
            stored = json.loads(text.splitlines()[-1])
        peers = stored.get("peers", stored)
        made_on = stored.get("params")
        if made_on and {k: made_on.get(k) for k in ("nodes", "edges", "seed")} != \
                {"nodes": nodes, "edges": edges, "seed": seed}:
            print(f"WARNING: --peers-from was measured on {made_on}, not on {nodes}/{edges}/{seed}", flush=True)
    elif a.skip_peers:
        peers = {}
    else:
        peers = run([a.peers_python, os.path.join(HERE, "peers_run.py"), *common])
    with open(os.path.join(data, "params.json")) as f:
        params = json.load(f)
    report = {"params": params, "runs": a.runs, "korvel": korvel, "peers": peers}
    out = a.out or os.path.join(a.work, f"results-{tag}.json")
    with open(out, "w") as f:
        json.dump(report, f, indent=2)
    print(f"\n{nodes:,} persons, {params.get('edges_written', edges):,} knows; median of {a.runs} runs\n")
    print(table(korvel, peers))
    print(f"\nJSON: {out}")


if __name__ == "__main__":
    main()
