"""Shared by both runners: timing, percentiles, medians of repeated runs, and
the child-process frame that gives each bulk load its own peak RSS."""

import json
import os
import resource
import statistics
import subprocess
import sys
import time


def now():
    return time.perf_counter()


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


def latency(call, args):
    """Per-call latencies in microseconds: p50, p99 and calls/s."""
    times = []
    t_all = now()
    for a in args:
        t0 = now()
        call(a)
        times.append((now() - t0) * 1e6)
    total = now() - t_all
    return {"p50_us": pct(times, 0.5), "p99_us": pct(times, 0.99), "calls_per_s": len(args) / total}


def median_of(runs, fn):
    """Runs fn() `runs` times; each numeric figure is the median over runs."""
    results = [fn() for _ in range(runs)]
    out = {}
    for key in results[0]:
        vals = [r[key] for r in results]
        out[key] = statistics.median(vals) if all(isinstance(v, (int, float)) for v in vals) else vals[-1]
    return out


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def dir_bytes(path):
    total = 0
    for base, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(base, f))
            except OSError:
                pass
    return total


def run_child(argv, env=None, strace_calls=None):
    """Runs this interpreter on argv; the child prints one JSON object on its
    last stdout line. With strace_calls, the child runs under strace -c and
    the call counts come back under "syscalls"."""
    cmd = [sys.executable, *argv]
    summary = None
    if strace_calls:
        summary = f"/tmp/compare-strace-{os.getpid()}.txt"
        cmd = ["strace", "-f", "-c", "-o", summary, "-e", f"trace={','.join(strace_calls)}", *cmd]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if summary:
        result["syscalls"] = parse_strace_summary(summary)
        os.unlink(summary)
    return result


def parse_strace_summary(path):
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    counts[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return counts


def emit(obj):
    print(json.dumps(obj))
