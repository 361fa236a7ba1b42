"""Client.acypher: the asyncio future, its errors and cancellation."""
import asyncio
import inspect
import threading
import time

import pytest

from korvel import Client, QueryResult

A = "00000000-0000-0000-0000-00000000000a"


@pytest.fixture
def client():
    return Client("memory://t")


def test_signature_and_docstring():
    assert str(inspect.signature(Client.acypher)) == "(self, /, query, params=None)"
    assert "asynchronous sibling of `cypher`" in Client.acypher.__doc__.lower()


def test_result(client):
    async def main():
        fut = client.acypher("RETURN 1 AS x")
        assert isinstance(fut, asyncio.Future)
        return await fut
    r = asyncio.run(main())
    assert isinstance(r, QueryResult)
    assert r.columns == ["x"] and r.rows() == [{"x": 1}]


def test_outside_a_running_loop_raises_at_once(client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.acypher("RETURN 1 AS x")


@pytest.mark.parametrize("args, exc, message", [
    (("RETURN $p AS p", {"p": {1}}), ValueError, r"^unsupported Python value for Cypher parameter: set$"),
    (("RETURN 1", (1,)), TypeError, r"^argument 'params': "),
    ((1,), TypeError, r"^argument 'query': "),
])
def test_argument_errors_raise_from_the_call(client, args, exc, message):
    async def main():
        with pytest.raises(exc, match=message):
            client.acypher(*args)
    asyncio.run(main())


@pytest.mark.parametrize("query, exc, message", [
    ("RETURN", ValueError, r"^Cypher parse error \[UnexpectedEof\]"),
    ("MATCH (n) RETURN m", ValueError, r"^Cypher lower error: BindingNotFound"),
    ("RETURN 1 / 0 AS z", RuntimeError, r"^Cypher execution error: "),
    ("DROP VECTOR INDEX nope", RuntimeError, r"^korvel storage error: precondition failed: "),
])
def test_failures_are_set_on_the_future(client, query, exc, message):
    async def main():
        fut = client.acypher(query)
        with pytest.raises(exc, match=message):
            await fut
    asyncio.run(main())


def test_schema_command_is_seen_by_a_later_cypher(client):
    async def main():
        await client.acypher("CREATE INDEX FOR (n:P) ON (n.x)")
    asyncio.run(main())
    assert [r["name"] for r in client.cypher("SHOW INDEXES").rows()] == ["index_P_x"]


def test_calls_started_together_both_complete_in_either_order(client):
    async def main():
        futs = [client.acypher("UNWIND range(1, $n) AS v RETURN count(v) AS c", {"n": n})
                for n in (1000, 10, 500)]
        last = await futs[2]
        first = await futs[0]
        mid = await futs[1]
        return [first.rows(), mid.rows(), last.rows()]
    assert asyncio.run(main()) == [[{"c": 1000}], [{"c": 10}], [{"c": 500}]]


def test_sync_method_on_the_loop_thread_waits_for_a_running_task(client):
    async def main():
        fut = client.acypher("UNWIND range(1, 200000) AS v RETURN count(v) AS c")
        # The synchronous call waits for the task's request, then proceeds.
        assert client.cypher("RETURN 2 AS y").rows() == [{"y": 2}]
        return (await fut).rows()
    assert asyncio.run(main()) == [{"c": 200000}]


def test_cancel_while_waiting_for_the_mutex_frees_it(client):
    # A synchronous call on another thread holds the writer mutex while the
    # event loop cancels a task queued behind it.
    started = threading.Event()

    def hold():
        started.set()
        client.cypher("UNWIND range(1, 2000000) AS v RETURN count(v) AS c")

    async def main():
        t = threading.Thread(target=hold)
        t.start()
        started.wait()
        fut = client.acypher("RETURN 1 AS x")
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.to_thread(t.join)
        return (await client.acypher("RETURN 3 AS z")).rows()
    assert asyncio.run(main()) == [{"z": 3}]


def test_cancel_stops_a_running_read(client):
    # The read holds the writer mutex until it ends; the next call waits for it.
    long_read = "UNWIND range(1, 3000000) AS v RETURN count(v) AS c"
    start = time.monotonic()
    client.cypher(long_read)
    whole = time.monotonic() - start

    async def main():
        fut = client.acypher(long_read)
        await asyncio.sleep(0.1)
        fut.cancel()
        start = time.monotonic()
        assert (await client.acypher("RETURN 1 AS x")).rows() == [{"x": 1}]
        return time.monotonic() - start
    assert asyncio.run(main()) < whole / 2


def test_cancelled_request_leaves_staged_writes_of_others_alone(client):
    client.upsert_node("P", A, {"name": "a"})

    async def main():
        fut = client.acypher("RETURN 1 AS x")
        fut.cancel()
        try:
            await fut
        except asyncio.CancelledError:
            pass
        await asyncio.sleep(0.05)
    asyncio.run(main())
    assert client.commit() is not None


def test_write_is_committed_before_the_future_completes(client):
    async def main():
        r = await client.acypher("CREATE (n:P {k: $k}) RETURN n.k AS k", {"k": 5})
        assert r.rows() == [{"k": 5}]
    asyncio.run(main())
    assert client.commit() is None
    assert client.cypher("MATCH (n:P) RETURN n.k AS k").rows() == [{"k": 5}]


def test_failing_async_write_discards_staged_writes(client):
    client.upsert_node("P", A, {})

    async def main():
        with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
            await client.acypher("CREATE (:P {k: 1 / 0})")
    asyncio.run(main())
    assert client.commit() is None


def test_client_dropped_while_task_runs(tmp_path):
    async def main():
        c = Client(f"file://{tmp_path}?ns=a")
        fut = c.acypher("UNWIND range(1, 1000) AS i CREATE (:P {i: i})")
        del c
        await fut
    asyncio.run(main())
    assert Client(f"file://{tmp_path}?ns=a").cypher("MATCH (n:P) RETURN count(n) AS c").rows() == [{"c": 1000}]


def test_exit_while_a_task_runs_neither_hangs_nor_crashes():
    import subprocess
    import sys
    script = (
        "import asyncio, korvel\n"
        "c = korvel.Client('memory://x')\n"
        "async def main():\n"
        "    c.acypher('UNWIND range(1, 3000000) AS i RETURN count(i) AS n')\n"
        "    await asyncio.sleep(0.01)\n"
        "asyncio.run(main())\n"
        "print('bye')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "bye"
