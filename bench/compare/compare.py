"""Side-by-side speed of korvel and the embedded systems users would pick
instead, on one machine and one data set: Ladybug (graph database, the same
Parquet and Cypher), igraph (PageRank, WCC), tantivy (BM25) and usearch
(vector search). Run by `make compare`.

    python bench/compare/compare.py [--large] [--nodes N --edges M] [--runs 3]
                                    [--peers-from results.json]

Defaults: 1e5 persons / 1e6 knows edges; --large: 1e6 / 1e7. Each figure is
the median of --runs runs. The peers run under --peers-python (the separate
benchmark environment), korvel under this interpreter with python/ on the
path. Prints a table with korvel's ratio to each peer and writes the JSON.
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

# (workload, metric, peer, peer section, higher is better, target ratio or None)
# The target reads: korvel/peer >= t when higher is better, korvel/peer <= t otherwise.
ROWS = [
    ("bulk_load", "rows_per_s", "ladybug", "ladybug", True, 1.0),
    ("bulk_load", "peak_rss_mb", "ladybug", "ladybug", False, None),
    ("bulk_load", "bytes_on_disk", "ladybug", "ladybug", False, None),
    ("bulk_load", "bytes_on_disk_swept", "ladybug", "ladybug", False, None),
    ("open_after_compact", "open_s", "ladybug", "ladybug", False, None),
    ("durable_tx", "tx_per_s", "ladybug", "ladybug", True, 1.0),
    ("durable_tx", "fsyncs_per_commit", "ladybug", "ladybug", False, None),
    ("point_lookup", "p50_us", "ladybug", "ladybug", False, 1.5),
    ("point_lookup", "p99_us", "ladybug", "ladybug", False, None),
    ("one_hop", "p50_us", "ladybug", "ladybug", False, 1.5),
    ("one_hop", "p99_us", "ladybug", "ladybug", False, None),
    ("two_hop", "p50_us", "ladybug", "ladybug", False, 1.0),
    ("filtered_aggregate", "seconds", "ladybug", "ladybug", False, 1.0),
    ("order_by_limit", "seconds", "ladybug", "ladybug", False, None),
    ("pagerank", "seconds", "igraph", "other", False, 2.0),
    ("wcc", "seconds", "igraph", "other", False, 2.0),
    ("bm25_index_build", "seconds", "tantivy", "other", False, None),
    ("bm25_top10", "p50_us", "tantivy", "other", False, 2.0),
    ("vector_top10", "calls_per_s", "usearch", "other", True, 0.5),
    ("vector_top10", "recall_at_10", "usearch", "other", True, None),
    ("ann_build", "points_per_s", "usearch", "other", True, 0.5),
]

# korvel figures compared with a peer figure of another name.
PEER_METRIC = {"bytes_on_disk_swept": "bytes_on_disk"}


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
            want = f"{'>=' if higher else '<='} {target:g}"
            verdict = want if ratio is None else f"{want} {'met' if (ratio >= target if higher else ratio <= target) else 'MISSED'}"
        if korvel.get(work, {}).get("via"):
            verdict += f" (korvel: {korvel[work]['via']})"
        lines.append(f"{work:<20} {metric:<18} {fmt(k):>12} {peer:>8} {fmt(p):>12} {fmt(ratio):>7}  {verdict}")
    extra = korvel.get("commit_growth", {})
    if extra:
        lines.append("korvel commit latency since the last flush: " +
                     ", ".join(f"{k.split('_')[1]}: {v:.2f} ms" for k, v in extra.items()))
    for note in korvel.get("notes", []) + peers.get("notes", []):
        lines.append(f"note: {note}")
    return "\n".join(lines)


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
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--growth-commits", type=int, default=5000)
    ap.add_argument("--work", default=os.path.join(REPO, "build", "compare"))
    ap.add_argument("--peers-python", default=os.path.join(REPO, "build", "compare-venv", "bin", "python"))
    ap.add_argument("--skip-peers", action="store_true")
    ap.add_argument("--peers-from", help="the peers' figures from an earlier run (the JSON report or peers_run.py's output)")
    ap.add_argument("--out")
    a = ap.parse_args()
    nodes = a.nodes or (1_000_000 if a.large else 100_000)
    edges = a.edges or (10_000_000 if a.large else 1_000_000)
    tag = f"{nodes}-{edges}-{a.seed}"
    data = os.path.join(a.work, f"data-{tag}")
    work = os.path.join(a.work, f"run-{tag}")
    os.makedirs(work, exist_ok=True)
    generate(data, nodes, edges, a.seed)
    common = ["--data", data, "--work", work, "--runs", str(a.runs)]
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    korvel = run([sys.executable, os.path.join(HERE, "korvel_run.py"), *common,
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
