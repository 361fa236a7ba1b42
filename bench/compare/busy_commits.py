"""Single-node durable commits side by side with the peer, on a quiet machine
and while CPU-burning processes share the cores: the same child that
korvel_run.py and peers_run.py time ("single"), run in alternating rounds so
that both meet the same load. Prints one row per burner count (median
milliseconds per commit of the rounds, and the ratio) and the figures as JSON.

    python bench/compare/busy_commits.py [--burners 0,8] [--commits 1000] [--rounds 3]

Extra korvel builds to time in the same rounds: --korvel NAME=DIR, where DIR
holds a built korvel package (its python/ folder)."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def child(cmd, env):
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--burners", default="0,8", help="counts of CPU-burning processes, one row each")
    ap.add_argument("--commits", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default=os.path.join(REPO, "build", "compare", "busy-commits"))
    ap.add_argument("--peers-python", default=os.path.join(REPO, "build", "compare-venv", "bin", "python"))
    ap.add_argument("--korvel", action="append", default=[], metavar="NAME=DIR",
                    help="another korvel build to time alongside this checkout's")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    systems = [("korvel", os.path.join(REPO, "python"))]
    for spec in a.korvel:
        name, sep, path = spec.partition("=")
        if not sep or not name or not os.path.isdir(path):
            ap.error(f"--korvel wants NAME=DIR with an existing DIR, got {spec!r}")
        systems.append((name, os.path.abspath(path)))
    systems.append(("peer", None))
    base = ["--data", a.work, "--work", a.work, "--child", "single", a.work, str(a.commits)]
    rows = []
    for burners in (int(b) for b in a.burners.split(",")):
        procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(burners)]
        try:
            time.sleep(0.5)
            ms = {name: [] for name, _ in systems}
            for _ in range(a.rounds):
                for name, path in systems:
                    if path is None:
                        cmd = [a.peers_python, os.path.join(HERE, "peers_run.py"), *base, name]
                        env = dict(os.environ)
                    else:
                        cmd = [sys.executable, os.path.join(HERE, "korvel_run.py"), *base, name]
                        env = dict(os.environ, PYTHONPATH=path)
                    ms[name].append(child(cmd, env)["seconds"] * 1e3 / a.commits)
            load = os.getloadavg()[0]
        finally:
            for p in procs:
                p.kill()
                p.wait()
        row = {"burners": burners, "load_average": round(load, 1),
               **{name: round(statistics.median(v), 3) for name, v in ms.items()},
               "rounds_ms": {name: [round(x, 3) for x in v] for name, v in ms.items()}}
        rows.append(row)
        others = "  ".join(f"{name} {row[name]:.2f}" for name, _ in systems)
        print(f"burners {burners:2d} (load {load:4.1f}): ms per commit  {others}  "
              f"korvel/peer {row['korvel'] / row['peer']:.2f}", flush=True)
    print(json.dumps({"commits": a.commits, "rounds": a.rounds, "rows": rows}))


if __name__ == "__main__":
    main()
