"""Space over time: one-node commits with a flush every 100 and a compaction
every 1,000. Prints, at 1,000 / 5,000 / 10,000 commits (and 50,000 / 100,000
with --long, which takes minutes), the stored bytes, object count and WAL
segment count of a file:// namespace and the RSS of a memory:// client,
beside the bytes of the live data (the objects the current manifest
references).

    python bench/space_bench.py [--commits N] [--grace SECONDS] [--long]

file:// runs twice: with the default grace period (1 hour: nothing a sweep
may delete goes before it is that old and that long unreferenced, so a run
shorter than that keeps everything) and with the grace the command line
gives (default 0). Each run is a fresh child process so that its RSS is its
own.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

CHECKPOINTS = (1000, 5000, 10000, 50000, 100000)


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def wal_objects(root):
    wal = os.path.join(root, "wal")
    return len(os.listdir(wal)) if os.path.isdir(wal) else 0


def tree_bytes(root):
    total = count = 0
    for dirpath, _dirs, files in os.walk(root):
        if os.path.basename(dirpath) == "tmp" and ".korvel" in dirpath:
            continue
        for name in files:
            if name == "cas.lock":
                continue
            total += os.path.getsize(os.path.join(dirpath, name))
            count += 1
    return total, count


def live_bytes(root, ns):
    """Bytes of the current version: its body, and every object it lists."""
    base = os.path.join(root, ns)
    pointers = sorted(os.listdir(os.path.join(base, "manifest", "pointer")))
    with open(os.path.join(base, "manifest", "pointer", pointers[-1])) as f:
        body_key = json.load(f)["manifest_path"]
    body_path = os.path.join(root, body_key)
    with open(body_path) as f:
        manifest = json.load(f)
    total = os.path.getsize(body_path)
    for w in manifest.get("wal_segments", []):
        total += os.path.getsize(os.path.join(root, w["path"]))
    ids = {os.path.basename(d["path"])[:36] for d in manifest.get("ssts", [])}
    sst_dir = os.path.join(base, "sst")
    for dirpath, _dirs, files in os.walk(sst_dir):
        for name in files:
            if name[:36] in ids:
                total += os.path.getsize(os.path.join(dirpath, name))
    return total


def run(uri, root, ns, commits):
    import korvel

    client = korvel.Client(uri)
    out = []
    start = time.perf_counter()
    for i in range(1, commits + 1):
        client.upsert_node("N", str(uuid.UUID(int=i)), {"i": i, "name": f"node-{i}"})
        client.commit()
        if i % 100 == 0:
            client.flush()
        if i % 1000 == 0:
            client.compact()
        if i in CHECKPOINTS or i == commits:
            row = {"commits": i, "seconds": round(time.perf_counter() - start, 2), "rss_mib": round(rss_bytes() / 2**20, 1)}
            if root is not None:
                stored, objects = tree_bytes(os.path.join(root, ns))
                row.update(stored_mib=round(stored / 2**20, 2), objects=objects,
                           wal=wal_objects(os.path.join(root, ns)),
                           live_mib=round(live_bytes(root, ns) / 2**20, 2))
            out.append(row)
    print(json.dumps(out))


def child(args, env_extra):
    env = dict(os.environ, **env_extra)
    r = subprocess.run([sys.executable, __file__, "--child"] + args, env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--commits", type=int, default=None)
    p.add_argument("--grace", type=int, default=0)
    p.add_argument("--long", action="store_true", help="100,000 commits (minutes) instead of 10,000")
    p.add_argument("--child", nargs=4, metavar=("URI", "ROOT", "NS", "COMMITS"))
    a = p.parse_args()
    if a.child:
        uri, root, ns, commits = a.child
        run(uri, None if root == "-" else root, ns, int(commits))
        return
    if a.commits is None:
        a.commits = 100000 if a.long else 10000
    print(f"{'store':<28}{'commits':>8}{'seconds':>9}{'stored MiB':>12}{'objects':>9}{'WAL':>8}{'live MiB':>10}"
          f"{'RSS MiB':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for label, grace in (("file:// grace default", None), (f"file:// grace {a.grace}s", a.grace)):
            root = os.path.join(tmp, f"g{grace}")
            os.makedirs(root)
            env = {} if grace is None else {"KORVEL_ORPHAN_GRACE_SECONDS": str(grace)}
            for row in child([f"file://{root}?ns=space", root, "space", str(a.commits)], env):
                print(f"{label:<28}{row['commits']:>8}{row['seconds']:>9}{row['stored_mib']:>12}{row['objects']:>9}"
                      f"{row['wal']:>8}{row['live_mib']:>10}{row['rss_mib']:>9}")
        for row in child(["memory://space", "-", "space", str(a.commits)], {}):
            print(f"{'memory://':<28}{row['commits']:>8}{row['seconds']:>9}{'':>12}{'':>9}{'':>8}{'':>10}"
                  f"{row['rss_mib']:>9}")


if __name__ == "__main__":
    main()
