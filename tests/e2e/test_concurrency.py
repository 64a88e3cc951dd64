"""Many clients against one service at the same time."""

import json
import threading
import unittest

from harness import Service, compact, vector

LIMIT = "DB size limit 50 reached! cannot add more embeddings"
OUT_OF_RANGE = "requested index exceeds db size"
CLIENTS = 32
ROUNDS = 3


def run_clients(client):
    """Runs client(n) for every n below CLIENTS, each on a thread of its own."""
    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class ConcurrentClientsTest(unittest.TestCase):
    def test_mixed_requests_from_many_clients(self):
        with Service() as svc:
            replies = []  # (client, path, request, reply body)
            lock = threading.Lock()
            start = threading.Barrier(CLIENTS)
            failures = []

            def client(n):
                try:
                    start.wait()
                    for r in range(ROUNDS):
                        seed = n * ROUNDS + r
                        requests = [
                            ("/save_embedding", {"embedding": vector(seed), "meta": "c%d" % seed}),
                            ("/search_embedding", {"embedding": vector(seed)}),
                            ("/get_embedding", {"index": seed % 40}),
                            ("/echo", {"n": n}),
                            ("/dump_database", {"filename": "shared"}),
                        ]
                        if r == 1:
                            requests.append(("/reindex", {}))
                        for path, request in requests:
                            reply = svc.request(path, json.dumps(request).encode())
                            with lock:
                                replies.append((n, path, request, reply))
                except Exception as e:  # reported by the main thread
                    failures.append(repr(e))

            run_clients(client)
            self.assertEqual(failures, [])

            saved = {}
            refused = 0
            for n, path, request, reply in replies:
                self.assertEqual(reply.status, 200)
                body = json.loads(reply.body)  # every reply is JSON
                if path == "/save_embedding":
                    if body == {"error": LIMIT}:
                        refused += 1
                    else:
                        self.assertNotIn(body["index"], saved)
                        saved[body["index"]] = request
                elif path == "/search_embedding":
                    self.assertEqual(sorted(body), ["distance", "index", "meta"])
                elif path == "/get_embedding":
                    self.assertTrue(sorted(body) == ["embedding", "meta"]
                                    or body == {"error": OUT_OF_RANGE}, body)
                elif path == "/echo":
                    self.assertEqual(body, {"echoed": True, "n": n})
                else:
                    self.assertEqual(body.get("message"), "ok", body)

            # The store filled up to its limit: the placeholder and 50 saves.
            self.assertEqual(len(saved) + refused, CLIENTS * ROUNDS)
            self.assertEqual(sorted(saved), list(range(1, 51)))
            for index, request in saved.items():
                self.assertEqual(svc.request("/get_embedding", b'{"index":%d}' % index).body,
                                 compact({"embedding": request["embedding"],
                                          "meta": request["meta"]}))
            self.assertEqual(svc.call("/get_embedding", {"index": 51}), {"error": OUT_OF_RANGE})

            # Dumps raced saves and each other; the pair left behind is one whole
            # snapshot: the placeholder and the first saves, in order.
            placeholder = svc.request("/get_embedding", b'{"index":0}').body
            self.assertEqual(svc.call("/load_database", {"filename": "shared"}),
                             {"message": "ok"})
            self.assertEqual(svc.request("/get_embedding", b'{"index":0}').body, placeholder)
            count = 1
            while True:
                reply = svc.call("/get_embedding", {"index": count})
                if reply == {"error": OUT_OF_RANGE}:
                    break
                self.assertEqual(reply, {"embedding": saved[count]["embedding"],
                                         "meta": saved[count]["meta"]})
                count += 1
            self.assertGreater(count, 1)
            svc.call("/reindex", {})
            last = saved[count - 1]
            self.assertEqual(svc.call("/search_embedding", {"embedding": last["embedding"]}),
                             {"distance": 0.0, "index": count - 1, "meta": last["meta"]})
            self.assertEqual(svc.request("/echo", b"{}").body, b'{"echoed":true}')
            rc, out, err = svc.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("search complete"), CLIENTS * ROUNDS + 1)

    def test_clears_and_loads_race_every_other_endpoint(self):
        """Requests that replace or drop the whole store against all the others:
        every reply is one of the forms its endpoint can give, and the service
        still does its job afterwards."""
        with Service() as svc:
            svc.call("/save_embedding", {"embedding": vector(1), "meta": "one"})
            svc.call("/reindex", {})
            self.assertEqual(svc.call("/dump_database", {"filename": "base"})["message"], "ok")
            mix = [
                ("/clear_database", {}), ("/load_database", {"filename": "base"}),
                ("/print_database", {}), ("/reindex", {}),
                ("/save_embedding", {"embeddings": [vector(2), vector(3)], "metas": ["a", "b"]}),
                ("/search_embedding", {"embedding": vector(1)}), ("/get_embedding", {"index": 1}),
                ("/dump_database", {"filename": "other"}),
            ]
            # The one error each endpoint may give while the store is dropped
            # or replaced under it; any other is a fault.
            race_errors = {
                "/search_embedding":
                    "There is no index to search: call /reindex or /load_database first",
                "/get_embedding": OUT_OF_RANGE,
                "/dump_database":
                    "There is no index to save: call /reindex or /load_database first",
                "/save_embedding": LIMIT,
            }
            failures = []
            start = threading.Barrier(CLIENTS)

            def client(n):
                try:
                    start.wait()
                    for r in range(ROUNDS * 2):
                        path, request = mix[(n + r) % len(mix)]
                        reply = svc.request(path, json.dumps(request).encode())
                        body = json.loads(reply.body)
                        if not isinstance(body, dict) or not body:
                            failures.append((path, body))
                        elif "error" in body:
                            if body != {"error": race_errors.get(path)}:
                                failures.append((path, body))
                        elif body.get("message", "ok") != "ok":
                            failures.append((path, body))
                except Exception as e:  # reported by the main thread
                    failures.append(repr(e))

            run_clients(client)
            self.assertEqual(failures, [], "replies no endpoint may give during the race")

            self.assertEqual(svc.call("/load_database", {"filename": "base"}), {"message": "ok"})
            self.assertEqual(svc.call("/search_embedding", {"embedding": vector(1)}),
                             {"distance": 0.0, "index": 1, "meta": "one"})


if __name__ == "__main__":
    unittest.main()
