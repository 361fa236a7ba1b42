"""Side-by-side speed of korvel and the embedded systems users would pick
instead, on one machine and one data set: Ladybug (graph database, the same
Parquet and Cypher), igraph (PageRank, WCC), tantivy (BM25) and usearch
(vector search). Run by `make compare`.

    python bench/compare/compare.py [--size 1e6 | --sizes 1e6,3e6 | --nodes N --edges M]
                                    [--runs 3] [--data DIR ...] [--work DIR]
                                    [--skip-peers | --peers-from results.json]
                                    [--skip-korvel] [--out results.json] [--dry-run]

--size N takes 1e5, 1e6, 3e6 or a plain integer: N persons and 10 N knows
edges (default 1e5; --large is --size 1e6). --sizes runs each size in turn in
this one invocation, prints a table per size and then the growth of each
timed figure: its cost exponent log(t2/t1) / log(n2/n1) between sizes, for
korvel and for the peer (1.0 grows like the data).

At each size korvel runs first, then the peers, one after the other in this
invocation on the same machine, so the ratios come from one run. --data
takes a data set generate.py made earlier (read only; its params.json gives
the size; repeat it for each size). Each figure is the median of --runs runs.
--peers-from reuses the peers' figures of an earlier run (--skip-korvel --out
peers.json); the table then says in its header that they come from another
run. The peers run under --peers-python (the separate benchmark environment),
korvel under this interpreter with python/ on the path. Prints a table with
korvel's ratio to each peer and its target, warns where the two systems'
answers differ, and writes the JSON.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from generate import generate, parse_count  # noqa: E402


def row(work, metric, peer, target=None, higher=False, ref=None, note=""):
    """One line of the table. korvel's figure is korvel[work][metric]; the
    figure it is held against is ref = (section, work, metric), by default
    the peer's figure of the same name (Ladybug's under "ladybug", the other
    libraries' under "other", korvel's own under "korvel"). A number target t
    reads korvel/ref >= t when higher is better, korvel/ref <= t otherwise;
    ("abs", t) holds korvel's own figure to t."""
    section = {"ladybug": "ladybug", "korvel id": "korvel"}.get(peer, "other")
    return {"work": work, "metric": metric, "peer": peer, "ref": ref or (section, work, metric),
            "higher": higher, "target": target, "note": note}


STAGES = ("memtable", "flushed", "compacted")

READS = [
    *[row("index_lookup", f"{stage}_{kind}_us", "korvel id", 3.0,
          ref=("korvel", "index_lookup", f"{stage}_id_us"))
      for stage in STAGES for kind in ("eq", "range", "small_label")],
    # The values of the memtable stage and of the id lookup again, as measured before.
    *[row("index_lookup", f"{stage}_{kind}_reused_us", "korvel id",
          ref=("korvel", "index_lookup", f"{stage}_id_reused_us"))
      for stage in STAGES for kind in ("id", "eq", "range")],
    row("first_read", "lookup_ms", "ladybug", 2.0),
    row("first_read", "one_hop_ms", "ladybug", 2.0),
    row("first_read", "one_hop_cypher_ms", "ladybug", 2.0, ref=("ladybug", "first_read", "one_hop_ms")),
    row("point_lookup", "p50_us", "ladybug", 1.0),
    row("point_lookup", "p99_us", "ladybug"),
    row("one_hop", "p50_us", "ladybug", 1.5),
    row("one_hop", "p99_us", "ladybug"),
    row("two_hop", "p50_us", "ladybug", 1.0),
    row("filtered_aggregate", "first_s", "ladybug", 1.0),
    row("filtered_aggregate", "seconds", "ladybug", 1.0, note="warm"),
    row("order_by_limit", "first_s", "ladybug", 2.0),
    row("order_by_limit", "seconds", "ladybug", note="warm"),
    row("indegree_top5", "seconds", "ladybug", 1.0),
    row("exists_subquery", "seconds", "ladybug", 1.0),
    row("pagerank", "seconds", "igraph", 2.0),
    row("wcc", "seconds", "igraph", 2.0),
    row("bm25_top10", "p50_us", "tantivy", 1.5),
    row("bm25_top10", "first_ms", "tantivy", note="first search after the build"),
    row("bm25_top10", "default_cache", "tantivy", ("abs", 1), True, note="1 = answered at the default cache"),
    row("vector_top10", "p50_us", "usearch", 1.2, note="at equal recall"),
    row("vector_top10", "recall_at_10", "usearch", 0.99, True),
    row("vector_top10", "first_ms", "usearch", note="first search after the build"),
    row("vector_top10", "default_cache", "usearch", ("abs", 1), True, note="1 = answered at the default cache"),
]

WRITES = [
    row("bulk_load", "seconds", "ladybug", 1.0, note="read-ready"),
    row("bulk_load", "cpu_s", "ladybug", 1.5),
    row("bulk_load", "rows_per_s", "ladybug", higher=True),
    row("bulk_load", "peak_rss_mb", "ladybug", 1.5),
    row("bulk_load", "load_peak_rss_mb", "ladybug", ("abs", 2048), ref=("ladybug", "bulk_load", "peak_rss_mb"),
        note="knows in parts, flush after each; load_rss_bench.py splits the persons too"),
    row("bulk_load", "bytes_on_disk_swept", "ladybug", 1.5, ref=("ladybug", "bulk_load", "bytes_on_disk")),
    row("bulk_load", "bytes_on_disk", "ladybug", 2.0, note="before the grace period ends"),
    row("open_after_compact", "open_s", "ladybug"),
    row("single_commits", "seconds", "ladybug", 1.0, note="1,000 single-node durable commits"),
    row("single_commits", "fsyncs_per_commit", "ladybug"),
    row("durable_tx", "tx_per_s", "ladybug", higher=True, note="10 nodes + 10 edges each"),
    row("bm25_index_build", "seconds", "tantivy", 2.0),
    row("ann_build", "seconds", "usearch", 1.5),
]

ROWS = READS + WRITES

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
    ("filtered_aggregate", "first_answer", "ladybug", "first_answer"),
    ("order_by_limit", "answer", "ladybug", "answer"),
    ("order_by_limit", "first_answer", "ladybug", "first_answer"),
    ("exists_subquery", "answer", "ladybug", "answer"),
    ("indegree_top5", "answer", "ladybug", "answer"),
    ("pagerank", "answer", "other", "answer"),
    ("wcc", "answer", "other", "answer"),
]


def is_time(metric):
    return not metric.endswith("_per_s") and (metric == "seconds" or metric.endswith(("_s", "_ms", "_us")))


def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, bool):
        return str(int(v))
    if isinstance(v, float) and abs(v) < 100:
        return f"{v:.3g}"
    return f"{v:,.0f}"


def get(d, *path):
    for p in path:
        d = d.get(p) if isinstance(d, dict) else None
    return d if isinstance(d, (int, float)) else None


def figures(r, korvel, peers):
    """korvel's figure and the one it is held against."""
    section, work, metric = r["ref"]
    ref = get(korvel, work, metric) if section == "korvel" else get(peers, section, work, metric)
    return get(korvel, r["work"], r["metric"]), ref


def verdict(r, k, ratio):
    target, higher = r["target"], r["higher"]
    if target is None:
        return ""
    absolute = isinstance(target, tuple)
    bound, got = (target[1], k) if absolute else (target, ratio)
    want = f"{'>=' if higher else '<='} {bound:g}{' (korvel)' if absolute else ''}"
    if not isinstance(got, (int, float)):
        return want
    return f"{want} {'met' if (got >= bound if higher else got <= bound) else 'MISSED'}"


def table(korvel, peers):
    head = f"{'workload':<20} {'metric':<24} {'korvel':>12} {'against':>9} {'its value':>12} {'ratio':>7}  target"
    lines = []
    for title, rows in (("reads", READS), ("writes", WRITES)):
        lines += ["", f"-- {title}", head, "-" * len(head)]
        for r in rows:
            k, p = figures(r, korvel, peers)
            ratio = k / p if k is not None and p else None
            text = verdict(r, k, ratio)
            if korvel.get(r["work"], {}).get("via"):
                text += f" (korvel: {korvel[r['work']]['via']})"
            if r["note"]:
                text += f"  [{r['note']}]"
            lines.append(f"{r['work']:<20} {r['metric']:<24} {fmt(k):>12} {r['peer']:>9} {fmt(p):>12} "
                         f"{fmt(ratio):>7}  {text}".rstrip())
    extra = korvel.get("commit_growth", {})
    if extra:
        lines.append("korvel commit latency since the last flush: " +
                     ", ".join(f"{k.split('_')[1]}: {v:.2f} ms" for k, v in extra.items()))
    overlap = bm25_overlap(korvel, peers)
    if overlap is not None:
        lines.append(f"BM25 top-10 overlap with tantivy's: {overlap:.3f}")
    for note in korvel.get("notes", []) + peers.get("notes", []):
        lines.append(f"note: {note}")
    lines += answer_warnings(korvel, peers)
    return "\n".join(lines)


def bm25_overlap(korvel, peers):
    k = korvel.get("bm25_top10", {}).get("answer")
    p = peers.get("other", {}).get("bm25_top10", {}).get("answer")
    if not k or not p or len(k) != len(p):
        return None
    return sum(len(set(a) & set(b)) / max(1, len(b)) for a, b in zip(k, p)) / len(p)


def growth_table(reports):
    """Cost exponents of every timed row between consecutive sizes."""
    lines = []
    for one, two in zip(reports, reports[1:]):
        n1, n2 = one["params"]["nodes"], two["params"]["nodes"]
        head = f"{'workload':<20} {'metric':<24} {'korvel':>8} {'against':>9} {'its':>8}  target (korvel)"
        lines += [f"growth {n1:,} -> {n2:,} persons: cost exponent log(t2/t1) / log(n2/n1)", head, "-" * len(head)]
        for r in ROWS:
            if not is_time(r["metric"]):
                continue
            k1, p1 = figures(r, one["korvel"], one["peers"])
            k2, p2 = figures(r, two["korvel"], two["peers"])
            note = ""
            sizes = answer_sizes(r, one["korvel"], two["korvel"])
            if sizes:
                # The start node's answer grew too: what must follow the data
                # is the cost of each answer row, not the whole read's.
                (a1, a2), note = sizes, f"  [per answer row; answer {sizes[0]:,} -> {sizes[1]:,}]"
                k1, k2 = k1 and k1 / a1, k2 and k2 / a2
                p1, p2 = p1 and p1 / a1, p2 and p2 / a2
            ek, ep = exponent(k1, k2, n1, n2), exponent(p1, p2, n1, n2)
            text = "<= 1.05" + ("" if ek is None else " met" if ek <= 1.05 else " MISSED")
            lines.append(f"{r['work']:<20} {r['metric']:<24} {fmt_exp(ek):>8} {r['peer']:>9} {fmt_exp(ep):>8}  {text}{note}")
    return "\n".join(lines)


# Reads of one start node whose answer size is recorded beside the time.
ANSWER_SIZE = {("first_read", "one_hop_ms"): "one_hop_answer",
               ("first_read", "one_hop_cypher_ms"): "one_hop_cypher_answer"}


def answer_sizes(r, korvel1, korvel2):
    """The answer sizes at both sizes when they differ, else None."""
    key = ANSWER_SIZE.get((r["work"], r["metric"]))
    if not key:
        return None
    a1, a2 = get(korvel1, r["work"], key), get(korvel2, r["work"], key)
    if not isinstance(a1, (int, float)) or not isinstance(a2, (int, float)) or a1 <= 0 or a2 <= 0 or a1 == a2:
        return None
    return a1, a2


def fmt_exp(v):
    return "n/a" if v is None else f"{v:.2f}"


def exponent(t1, t2, n1, n2):
    if not t1 or not t2 or t1 <= 0 or t2 <= 0 or n1 == n2:
        return None
    return math.log(t2 / t1) / math.log(n2 / n1)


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


def stored_peers(path, nodes, edges, seed):
    """The peers' figures from an earlier run: compare.py's JSON (one size or
    several) or peers_run.py's output (its last line)."""
    with open(path) as f:
        text = f.read().strip()
    try:
        stored = json.loads(text)
    except json.JSONDecodeError:
        stored = json.loads(text.splitlines()[-1])
    want = {"nodes": nodes, "edges": edges, "seed": seed}
    for report in stored.get("sizes", []):
        if {k: report["params"].get(k) for k in want} == want:
            stored = report
            break
    else:
        stored = stored["sizes"][-1] if stored.get("sizes") else stored
    made_on = stored.get("params")
    if made_on and {k: made_on.get(k) for k in want} != want:
        print(f"WARNING: --peers-from was measured on {made_on}, not on {nodes}/{edges}/{seed}", flush=True)
    return stored.get("peers", stored), stored.get("measured_at")


def plan_sizes(a, ap):
    """(nodes, edges, seed, data folder or None) for each size asked for."""
    given = {}
    for d in a.data or []:
        with open(os.path.join(d, "params.json")) as f:
            p = json.load(f)
        given[p["nodes"]] = (p["nodes"], p["edges"], p["seed"], os.path.abspath(d))
    if a.sizes:
        nodes = [parse_count(s) for s in a.sizes.split(",") if s.strip()]
    elif a.size or a.nodes:
        nodes = [a.size or a.nodes]
    elif a.large:
        nodes = [1_000_000]
    elif len(given) == 1:
        nodes = list(given)
    else:
        nodes = [100_000]
    if len(nodes) > 1 and a.edges:
        ap.error("--edges goes with a single size")
    sizes = []
    for n in nodes:
        if n in given:
            sizes.append(given[n])
        elif a.data and len(nodes) == 1:
            ap.error(f"--data holds no data set of {n:,} persons")
        else:
            sizes.append((n, a.edges or 10 * n, a.seed, None))
    return sizes


def measure(a, nodes, edges, seed, data, env):
    tag = f"{nodes}-{edges}-{seed}"
    if data is None:
        data = os.path.join(a.work, f"data-{tag}")
        if a.dry_run:
            print(f"would generate {nodes:,} persons / {edges:,} knows under {data}")
        else:
            generate(data, nodes, edges, seed)
    work = os.path.join(a.work, f"run-{tag}")
    common = ["--data", data, "--work", work, "--runs", str(a.runs)]
    korvel_cmd = [sys.executable, os.path.join(HERE, "korvel_run.py"), *common,
                  "--growth-commits", str(a.growth_commits)]
    peers_cmd = [a.peers_python, os.path.join(HERE, "peers_run.py"), *common]
    if a.dry_run:
        for cmd, skip in ((korvel_cmd, a.skip_korvel or a.korvel_from), (peers_cmd, a.skip_peers or a.peers_from)):
            print(("skip: " if skip else "would run: ") + " ".join(cmd))
        return None
    os.makedirs(work, exist_ok=True)
    started = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    load = {}
    korvel_note = None
    if a.korvel_from:
        with open(a.korvel_from) as f:
            korvel = json.load(f)
        korvel_note = f"korvel figures come from another run ({a.korvel_from}); the ratios are not from one run"
    elif a.skip_korvel:
        korvel, korvel_note = {}, "korvel not measured (--skip-korvel)"
    else:
        load["korvel"] = os.getloadavg()[0]
        korvel = run(korvel_cmd, env)
    peers_note = None
    if a.peers_from:
        peers, when = stored_peers(a.peers_from, nodes, edges, seed)
        peers_note = (f"peer figures come from another run ({a.peers_from}{', measured ' + when if when else ''}); "
                      "the ratios are not from one run")
    elif a.skip_peers:
        peers, peers_note = {}, "peers not measured (--skip-peers)"
    else:
        load["peers"] = os.getloadavg()[0]
        peers = run(peers_cmd)
    with open(os.path.join(data, "params.json")) as f:
        params = json.load(f)
    return {"params": params, "runs": a.runs, "measured_at": started, "load_average_at_start": load,
            "peers_note": peers_note, "korvel_note": korvel_note,
            "korvel": korvel, "peers": peers}


def header(report):
    p = report["params"]
    lines = [f"{p['nodes']:,} persons, {p.get('edges_written', p['edges']):,} knows; median of {report['runs']} runs; "
             f"started {report['measured_at']}"]
    if report["peers_note"] or report["korvel_note"]:
        lines += [f"NOTE: {n}" for n in (report["korvel_note"], report["peers_note"]) if n]
    else:
        lines.append("korvel then the peers, one after the other in this one run on the same machine")
    if report["load_average_at_start"]:
        lines.append("load average at start: " +
                     ", ".join(f"{k} {v:.1f}" for k, v in report["load_average_at_start"].items()))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=parse_count, help="persons (1e5, 1e6, 3e6 or an integer); edges are 10x")
    ap.add_argument("--sizes", help="several sizes in one run, e.g. 1e6,3e6; adds the growth table")
    ap.add_argument("--large", action="store_true", help="--size 1e6")
    ap.add_argument("--nodes", type=parse_count)
    ap.add_argument("--edges", type=parse_count)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--data", action="append", help="an existing data set (generate.py's folder), used as it is; "
                    "once per size")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--growth-commits", type=int, default=5000)
    ap.add_argument("--work", default=os.path.join(REPO, "build", "compare"))
    ap.add_argument("--peers-python", default=os.path.join(REPO, "build", "compare-venv", "bin", "python"))
    ap.add_argument("--skip-peers", action="store_true")
    ap.add_argument("--skip-korvel", action="store_true", help="measure the peers only (for a later --peers-from)")
    ap.add_argument("--peers-from", help="the peers' figures from an earlier run (the JSON report or peers_run.py's output)")
    ap.add_argument("--korvel-from", help="korvel's figures from an earlier run (korvel_run.py's JSON)")
    ap.add_argument("--out")
    ap.add_argument("--dry-run", action="store_true", help="print the sizes and commands; run nothing")
    a = ap.parse_args()
    if a.skip_peers and a.peers_from:
        ap.error("--skip-peers and --peers-from exclude each other")
    if a.skip_korvel and (a.skip_peers or a.peers_from):
        ap.error("--skip-korvel measures the peers: it takes neither --skip-peers nor --peers-from")
    if sum(bool(x) for x in (a.size, a.sizes, a.large, a.nodes)) > 1:
        ap.error("give one of --size, --sizes, --large, --nodes")
    sizes = plan_sizes(a, ap)
    if a.korvel_from and len(sizes) > 1:
        ap.error("--korvel-from goes with a single size")
    # Both sides' children import numpy, whose BLAS threads spin for about
    # a third of a CPU-second after the import on the pinned cores.
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"), OPENBLAS_NUM_THREADS="1")
    reports = []
    for nodes, edges, seed, data in sizes:
        report = measure(a, nodes, edges, seed, data, env)
        if report is None:
            continue
        reports.append(report)
        print(f"\n{header(report)}\n{table(report['korvel'], report['peers'])}\n", flush=True)
    if a.dry_run:
        return
    if len(reports) > 1:
        print(growth_table(reports))
    tags = "_".join(f"{n}-{e}-{s}" for n, e, s, _ in sizes)
    out = a.out or os.path.join(a.work, f"results-{tags}.json")
    with open(out, "w") as f:
        json.dump(reports[0] if len(reports) == 1 else {"sizes": reports}, f, indent=2)
    print(f"\nJSON: {out}")


if __name__ == "__main__":
    main()
