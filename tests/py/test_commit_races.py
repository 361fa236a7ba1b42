"""Commits racing opens of the same namespace from other processes: a commit
that raised is not found later unless its error said the outcome is unknown,
and no process's sweep takes another's temporary files, whatever the grace
period. Every process is a fresh interpreter."""

import json
import os
import subprocess
import sys
import textwrap
import time

import korvel
from korvel import Client

BATCH = 5
ALLOWED_COMMIT_ERRORS = ("writer fenced", "manifest commit lost CAS race", "commit outcome unknown")


def _spawn(code, env_extra=None):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    env.update(env_extra or {})
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _results(procs):
    out = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=240)
        assert p.returncode == 0, stderr[-2000:]
        out.append(json.loads(stdout.strip().splitlines()[-1]))
    return out


# A writer commits 5-node batches while other processes keep opening the
# namespace, which fences the writer each time; a fenced writer reopens.
WRITER = """
    import json, time, uuid, korvel
    time.sleep(max(0.0, {start} - time.time()))
    def ids(k, w):
        return [str(uuid.UUID(int=(w << 40) + k * {batch} + j + 1)) for j in range({batch})]
    outcomes, client, k = [], None, 0
    while time.time() < {stop}:
        if client is None:
            try:
                client = korvel.Client("{uri}")
            except Exception as e:
                continue
        for node in ids(k, {who}):
            client.upsert_node("P", node, {{"k": k}})
        try:
            client.commit()
            outcomes.append([k, "ok"])
        except Exception as e:
            outcomes.append([k, str(e)])
            client = None
        k += 1
    print(json.dumps({{"who": {who}, "outcomes": outcomes}}))
"""

# Openers pause a little between opens, so that the writer also gets to
# commit on a busy machine.
OPENER = """
    import json, random, time, korvel
    time.sleep(max(0.0, {start} - time.time()))
    failures, opens = [], 0
    while time.time() < {stop}:
        try:
            korvel.Client("{uri}")
            opens += 1
        except Exception as e:
            failures.append(str(e))
        time.sleep(random.uniform(0.0, 0.03))
    print(json.dumps({{"opens": opens, "failures": failures}}))
"""


def _visible_batches(uri, who):
    found = {}
    for row in Client(uri).scan_label("P"):
        if int(row["id"].replace("-", ""), 16) >> 40 == who:
            k = row["properties"]["k"]
            found[k] = found.get(k, 0) + 1
    return found


def test_a_commit_that_raised_is_not_found_later_unless_its_outcome_is_unknown(tmp_path):
    uri = f"file://{tmp_path}?ns=race"
    Client(uri)
    start = time.time() + 3
    stop = start + 8
    procs = [_spawn(WRITER.format(uri=uri, start=start, stop=stop, batch=BATCH, who=1))]
    procs += [_spawn(OPENER.format(uri=uri, start=start, stop=stop)) for _ in range(3)]
    writer, *openers = _results(procs)
    found = _visible_batches(uri, 1)
    landed_after_raising, lost, torn, unexpected = [], [], [], []
    for k, outcome in writer["outcomes"]:
        seen = found.get(k, 0)
        if seen not in (0, BATCH):
            torn.append(k)
        if outcome == "ok":
            if seen == 0:
                lost.append(k)
            continue
        if not any(text in outcome for text in ALLOWED_COMMIT_ERRORS):
            unexpected.append(outcome)
        if seen and "commit outcome unknown" not in outcome:
            landed_after_raising.append((k, outcome))
    assert sum(1 for _, o in writer["outcomes"] if o == "ok") > 0
    assert (landed_after_raising, lost, torn, unexpected) == ([], [], [], [])
    assert [o["failures"] for o in openers] == [[], [], []]


# With no grace period every open sweeps the namespace at once; processes
# that open and commit side by side must not take each other's temporary files.
GRACE_ZERO_WORKER = """
    import json, time, uuid, korvel
    time.sleep(max(0.0, {start} - time.time()))
    opens, commits, failures, k = 0, 0, [], 0
    while time.time() < {stop}:
        try:
            client = korvel.Client("{uri}")
            opens += 1
        except Exception as e:
            failures.append("open: " + str(e))
            continue
        for _ in range(2):
            client.upsert_node("P", str(uuid.UUID(int=({who} << 40) + k + 1)), {{"k": k}})
            k += 1
            try:
                client.commit()
                commits += 1
            except Exception as e:
                if not any(t in str(e) for t in {allowed!r}):
                    failures.append("commit: " + str(e))
                break
    print(json.dumps({{"opens": opens, "commits": commits, "failures": failures}}))
"""


def test_opens_and_commits_side_by_side_with_no_grace_period(tmp_path):
    uri = f"file://{tmp_path}?ns=zero"
    Client(uri)
    start = time.time() + 3
    stop = start + 8
    allowed = ("writer fenced", "manifest commit lost CAS race")
    procs = [_spawn(GRACE_ZERO_WORKER.format(uri=uri, start=start, stop=stop, who=w, allowed=allowed),
                    {"KORVEL_ORPHAN_GRACE_SECONDS": "0"})
             for w in range(1, 5)]
    results = _results(procs)
    assert sum(r["opens"] for r in results) > 20
    assert [r["failures"] for r in results] == [[], [], [], []]
    # Every temporary file went with the process that wrote it.
    assert list((tmp_path / ".korvel" / "tmp").glob("*")) == []
