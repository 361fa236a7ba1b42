"""The interpreter exits cleanly after asyncio work: each script runs many
times in fresh interpreters, since a thread that touches Python during
finalisation crashes the process only now and then (and pytest's own process
never finalises while the tests run)."""
import os
import resource
import shutil
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import korvel

RUNS = 25
# Far longer than any test may wait: it ends only when its stop is requested.
ENDLESS = "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN count(*) AS n"

SCRIPTS = {
    "acypher": """
        async def main():
            r = await client.acypher("RETURN 1 AS x")
            assert r.rows() == [{"x": 1}]

        asyncio.run(main())
    """,
    "acompact": """
        for i in range(3):
            client.upsert_node("P", str(uuid.uuid4()), {"i": i})
            client.commit()
            client.flush()

        async def main():
            report = await client.acompact()
            assert report["applied"] is True

        asyncio.run(main())
    """,
    # One future never awaited, one awaited by a task that asyncio.run
    # cancels, one shielded from wait_for's timeout: all three still run
    # when the interpreter exits.
    "acypher_left_running": f"""
        async def waits():
            await client.acypher("{ENDLESS}")

        async def main():
            left = client.acypher("{ENDLESS}")
            asyncio.ensure_future(waits())
            try:
                await asyncio.wait_for(asyncio.shield(client.acypher("{ENDLESS}")), timeout=0.2)
            except asyncio.TimeoutError:
                pass

        asyncio.run(main())
    """,
}

# The store lives in a directory the test gives (and removes) per run.
PROLOGUE = """
    import asyncio, sys, uuid
    import korvel

    client = korvel.Client(f"file://{sys.argv[1]}?ns=t")
"""


def _limit_memory():
    # A run whose query never stops fails here instead of taking the machine.
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def _run(script, *args):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    start = time.monotonic()
    try:
        proc = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                              timeout=60, preexec_fn=_limit_memory)
    except subprocess.TimeoutExpired:
        return None, "timed out", 60.0
    return proc.returncode, proc.stdout + proc.stderr, time.monotonic() - start


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exit_after_asyncio_work_is_clean(name, tmp_path):
    script = textwrap.dedent(PROLOGUE) + textwrap.dedent(SCRIPTS[name]) + "print('end of script')\n"

    def run(i):
        root = tmp_path / str(i)
        try:
            return _run(script, str(root))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(run, range(RUNS)))
    failed = [(rc, out[-1500:]) for rc, out, _ in runs
              if rc != 0 or "Fatal Python error" in out or "end of script" not in out]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: exit {failed[0][0]}\n{failed[0][1]}"
    # Exit stops and joins every task; a stopped read ends at once.
    assert max(seconds for _, _, seconds in runs) < 30


def test_forked_child_exits_without_waiting_for_the_parents_tasks():
    # The child inherits the bridge's bookkeeping but none of its threads.
    script = textwrap.dedent("""
        import asyncio, os, sys, time
        import korvel

        client = korvel.Client("memory://t")
        loop = asyncio.new_event_loop()

        async def start():
            fut = client.acypher("UNWIND range(1, 300000) AS v RETURN count(v) AS c")
            await asyncio.sleep(0.01)
            return fut

        fut = loop.run_until_complete(start())
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # a normal exit: the atexit hooks run
        deadline = time.monotonic() + 20
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                sys.exit("the child hung at exit")
            time.sleep(0.05)
        assert loop.run_until_complete(fut).rows() == [{"c": 300000}]
        print("end of script")
    """)
    rc, out, _ = _run(script)
    assert rc == 0 and "end of script" in out, out[-1500:]


def test_outcome_arriving_after_its_loop_closed_is_dropped_quietly():
    # asyncio.run returns while a call still runs (a future never awaited, or
    # one that gather left behind when another call failed): its outcome has
    # no loop to go to and must not print a traceback.
    script = textwrap.dedent("""
        import asyncio, time
        import korvel

        client = korvel.Client("memory://t")

        async def main():
            # One request at a time: the failing call ends first.
            await asyncio.gather(client.acypher("RETURN 1 / 0 AS x"),
                                 client.acypher("UNWIND range(1, 300000) AS v RETURN count(v) AS c"))

        async def left_behind():
            client.acypher("UNWIND range(1, 300000) AS v RETURN count(v) AS c")

        try:
            asyncio.run(main())
        except RuntimeError as e:
            assert "division by zero" in str(e), e
        else:
            raise AssertionError("gather did not fail")
        asyncio.run(left_behind())
        assert client.cypher("RETURN 1 AS x").rows() == [{"x": 1}]
        time.sleep(0.5)
        print("end of script")
    """)
    rc, out, _ = _run(script)
    assert rc == 0 and "end of script" in out, out[-1500:]
    assert "Traceback" not in out and "Event loop is closed" not in out, out[-1500:]
