"""A bounded load: 1000 connections at once, every endpoint that keeps the
store, for a few rounds. Nothing crashes, every reply is valid JSON of its
endpoint's form, no save is lost, and memory does not grow round over round."""

import asyncio
import collections
import json
import resource
import time
import unittest

from harness import Service, sanitized, vector

CONNECTIONS = 1000
ROUND_SECONDS = 4
ROUNDS = 4
LIMIT = "DB size limit 50 reached! cannot add more embeddings"
# The service shuts a connection whose request has not arrived within its
# request timeout (5 s by default). On a busy machine the one Python process
# driving a thousand connections may write a request that long after the
# service accepted its connection. Slow clients are the hostile tests' subject;
# this test's service waits a minute.
REQUEST_TIMEOUT_SECONDS = "60"


async def exchange(port, path, body):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(b"POST %s HTTP/1.1\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (path.encode(), len(body), body))
        await writer.drain()
        data = await reader.read()
    finally:
        writer.close()
    head, _, reply = data.partition(b"\r\n\r\n")
    assert head, "%s: the connection was closed without a reply" % path
    return int(head.split(b" ", 2)[1]), reply


def requests_for(n):
    seed = 1000 + n
    return [
        ("/save_embedding", {"embedding": vector(seed), "meta": "load-%d" % seed}),
        ("/search_embedding", {"embedding": vector(seed)}),
        ("/get_embedding", {"index": n % 60}),
        ("/echo", {"n": n}),
        ("/reindex", {}),
        ("/print_database", {}),
        ("/dump_database", {"filename": "load"}),
    ]


def check_reply(path, request, body):
    """The reply's form for its endpoint; raises on anything else."""
    if path == "/save_embedding":
        assert body == {"error": LIMIT} or sorted(body) == ["index"], body
    elif path == "/search_embedding":
        assert sorted(body) == ["distance", "index", "meta"], body
    elif path == "/get_embedding":
        assert sorted(body) in (["embedding", "meta"], ["error"]), body
    elif path == "/echo":
        assert body == dict(request, echoed=True), body
    elif path == "/dump_database":
        assert body.get("message") == "ok" or sorted(body) == ["error"], body
    else:
        assert body == {"message": "ok"}, body


async def load_round(port, seconds, outcome):
    """Every client sends at least one request, however late its turn comes on
    a busy machine, and goes on until the round's time is up. Client n starts
    at endpoint n of its list (wrapping round), so that every endpoint is in
    flight from the first request on rather than a thousand of one kind
    queuing at once."""
    deadline = time.monotonic() + seconds

    async def client(n):
        requests = requests_for(n)
        i = n
        while True:
            path, request = requests[i % len(requests)]
            i += 1
            status, reply = await exchange(port, path, json.dumps(request).encode())
            assert status == 200, (path, status, reply)
            body = json.loads(reply)
            check_reply(path, request, body)
            outcome["replies"][path] += 1
            if path == "/save_embedding" and "index" in body:
                outcome["saved"].append(body["index"])
            if time.monotonic() >= deadline:
                break

    await asyncio.gather(*(client(n) for n in range(CONNECTIONS)))


class LoadTest(unittest.TestCase):
    def test_thousand_connections_for_several_rounds(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = min(hard, 8192)
        if wanted < 2 * CONNECTIONS + 100:
            self.skipTest("needs %d open files, the limit is %d" % (2 * CONNECTIONS + 100, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))  # the service inherits it
        try:
            with Service(env={"VISTREL_REQUEST_TIMEOUT": REQUEST_TIMEOUT_SECONDS}) as svc:
                outcome = {"replies": collections.Counter(), "saved": []}
                rss = []
                # Under a sanitizer memory says nothing round over round, and
                # each rebuild of the index costs a tenth of a second or more
                # (faiss allocates a 16 MB block per distance computation).
                rounds = 1 if sanitized() else ROUNDS
                for _ in range(rounds):
                    asyncio.run(load_round(svc.port, ROUND_SECONDS, outcome))
                    rss.append((svc.rss_kib(), svc.rss_kib("Threads")))
                # Every admitted save is there, each once, and nothing else is.
                self.assertEqual(sorted(outcome["saved"]), list(range(1, 51)))
                self.assertEqual(svc.call("/get_embedding", {"index": 51}),
                                 {"error": "requested index exceeds db size"})
                if not sanitized():
                    # Threads and buffers of the early rounds are reused later.
                    # The first round creates the connection threads, and
                    # malloc's two heaps grow, fragmented, to what a thousand
                    # requests at once need; on a busy machine they still grow
                    # in the second round and level off after it (seen: 104,
                    # 139 and 149 MB after rounds one to three), so growth
                    # counts from the second round. The HTTP library keeps idle
                    # connection threads for a while, each with its stack and
                    # cache: memory may follow how many it keeps, not how many
                    # requests were served.
                    (settled, settled_threads), (last, last_threads) = rss[1], rss[-1]
                    more_threads = max(0, last_threads - settled_threads)
                    self.assertLessEqual(last, settled * 1.2 + 16 * 1024 + 160 * more_threads, rss)
                print("load: replies in %d s: %s; RSS (KiB) and threads after each round: %s"
                      % (rounds * ROUND_SECONDS, dict(outcome["replies"]), rss))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    unittest.main()
