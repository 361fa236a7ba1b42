"""Peak RSS of each step of a bulk load of a comparison data set
(bench/compare/generate.py): the persons and the knows files split into
parts, each part loaded, committed and flushed, then one compaction, as
bench/compare/korvel_run.py loads it. The kernel's peak RSS is reset before
each step (/proc/self/clear_refs), so each row shows that step's own peak
and the RSS it left behind; the last line is the largest peak. A sampler
process reads the loader's /proc status every 50 ms (commits hold the GIL,
so a thread could not), which places each step's peak in time and splits it
into anonymous and file-backed pages.

    python bench/load_rss_bench.py --data DIR [--node-part-rows N] [--edge-part-rows M] [--work W]

Parts are written once under --work (default: a temporary folder), never
beside the data. Run the 1e6 data set under flock /tmp/small.lock.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare"))
from common import split_parquet  # noqa: E402

import korvel  # noqa: E402



def memory():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, value = line.split(":", 1)
            if key in ("VmHWM", "VmRSS"):
                out[key] = int(value.split()[0]) // 1024
    return out


SAMPLER = r"""
import sys, time
pid, out = sys.argv[1], open(sys.argv[2], "w", buffering=1)
while True:
    try:
        d = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, value = line.split(":", 1)
                if key in ("VmRSS", "RssAnon", "RssFile"):
                    d[key] = int(value.split()[0]) // 1024
    except (FileNotFoundError, ProcessLookupError):
        break
    out.write(f"{time.time()} {d['VmRSS']} {d['RssAnon']} {d['RssFile']}\n")
    time.sleep(0.05)
"""


def sampled_peak(path, since):
    """(seconds into the step, anon MiB, file MiB) of the largest sample since `since`."""
    best = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4 or float(parts[0]) < since:
                continue
            if best is None or int(parts[1]) > best[1]:
                best = (float(parts[0]) - since, int(parts[1]), int(parts[2]), int(parts[3]))
    return best


def step(rows, name, fn, samples):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS
    since = time.time()
    t0 = time.perf_counter()
    fn()
    seconds = time.perf_counter() - t0
    m = memory()
    row = {"step": name, "seconds": round(seconds, 2), "peak_mib": m["VmHWM"], "after_mib": m["VmRSS"]}
    line = f"{name:18s} {seconds:7.1f} s  peak {m['VmHWM']:6d} MiB  after {m['VmRSS']:6d} MiB"
    best = sampled_peak(samples, since)
    if best:
        row.update(peak_at_s=round(best[0], 2), peak_anon_mib=best[2], peak_file_mib=best[3])
        line += f"  (sampled {best[1]} MiB at {best[0]:.1f} s: anon {best[2]}, file {best[3]})"
    rows.append(row)
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", required=True, help="a folder with persons.parquet and knows.parquet")
    ap.add_argument("--node-part-rows", type=int, default=500_000, help="0: the persons file in one part")
    ap.add_argument("--edge-part-rows", type=int, default=2_000_000)
    ap.add_argument("--work")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="korvel-load-rss-")
    nodes = split_parquet(os.path.join(a.data, "persons.parquet"), work, a.node_part_rows)
    edges = split_parquet(os.path.join(a.data, "knows.parquet"), work, a.edge_part_rows)
    root = os.path.join(work, "store")
    shutil.rmtree(root, ignore_errors=True)
    client = korvel.Client(f"file://{os.path.abspath(root)}?ns=g")
    samples = os.path.join(work, "rss-samples.txt")
    sampler = subprocess.Popen([sys.executable, "-c", SAMPLER, str(os.getpid()), samples])
    rows = []
    t0 = time.perf_counter()
    for kind, parts, load in (("nodes", nodes, lambda p: client.load_parquet_nodes("Person", p)),
                              ("edges", edges, lambda p: client.load_parquet_edges("KNOWS", p))):
        for i, part in enumerate(parts):
            step(rows, f"load {kind} {i}", lambda: load(part), samples)
            step(rows, f"commit {kind} {i}", client.commit, samples)
            step(rows, f"flush {kind} {i}", client.flush, samples)
    step(rows, "compact", client.compact, samples)
    total = time.perf_counter() - t0
    sampler.kill()
    sampler.wait()
    del client
    shutil.rmtree(root, ignore_errors=True)
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"node_parts": len(nodes), "edge_parts": len(edges), "seconds": round(total, 1),
                      "peak_mib": max(r["peak_mib"] for r in rows),
                      "peak_step": max(rows, key=lambda r: r["peak_mib"])["step"]}))


if __name__ == "__main__":
    sys.exit(main())
