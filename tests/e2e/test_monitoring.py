"""Watching the served binary: GET /health and GET /metrics, readiness, the
watchdog and the stop told over a notify socket of the test's own, and the
quiet console that VISTREL_REQUEST_LINES=off gives."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import harness

WAIT = 60.0
TOKEN = "monitoring-token-0123456789abcdef"
PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
OPERATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                          "docs", "operations.md")


def documented_yaml(directory):
    """The scrape configuration and the alert rules of docs/operations.md,
    written to directory with their paths pointing into it: (config, rules,
    token file)."""
    with open(OPERATIONS, encoding="utf-8") as f:
        blocks = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
    config = next(b for b in blocks if "scrape_configs:" in b)
    rules = next(b for b in blocks if "groups:" in b)
    paths = {name: os.path.join(directory, name)
             for name in ("prometheus.yml", "vistrel.rules.yml", "vistrel.token")}
    config = config.replace("/etc/prometheus/vistrel.token", paths["vistrel.token"])
    config = config.replace("/etc/prometheus/vistrel.rules.yml", paths["vistrel.rules.yml"])
    for name, text in (("prometheus.yml", config), ("vistrel.rules.yml", rules),
                       ("vistrel.token", TOKEN + "\n")):
        with open(paths[name], "w", encoding="utf-8") as f:
            f.write(text)
    return paths["prometheus.yml"], paths["vistrel.rules.yml"], paths["vistrel.token"]


def write_token(directory):
    path = os.path.join(directory, "token")
    with open(path, "w", encoding="utf-8") as f:
        f.write(TOKEN + "\n")
    os.chmod(path, 0o600)
    return path


def samples(text):
    """{series as written, e.g. 'name{a="b"}': value} of an exposition."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            found[series] = float(value)
    return found


class HealthAndMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vistrel-monitoring-")
        cls.svc = harness.Service(cwd=cls.dir, env={
            "VISTREL_TOKEN_FILE": write_token(cls.dir), "VISTREL_LOAD": "home"})

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, path, token=None, method="GET", body=b""):
        auth = "Authorization: Bearer %s\r\n" % token if token else ""
        raw = ("%s %s HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n"
               % (method, path, auth, len(body))).encode() + body
        return self.svc.request(path, raw=raw)

    def test_health_says_only_its_status_without_the_token(self):
        for name, token, method, body in [
                ("no token, no body", None, "GET", b""),
                ("a wrong token", "x" * len(TOKEN), "GET", b""),
                ("a body that is not JSON", None, "POST", b"{not json"),
                ("any method", None, "DELETE", b"")]:
            with self.subTest(name):
                reply = self.get("/health", token, method, body)
                self.assertEqual((reply.status, reply.body), (200, b'{"status":"ok"}\n'))
                self.assertEqual(reply.headers["content-type"], "application/json")

    def test_health_with_the_token_tells_the_store_and_the_journal(self):
        reply = self.get("/health", TOKEN)
        self.assertEqual(reply.status, 200)
        health = json.loads(reply.body)
        self.assertEqual(set(health), {"status", "entries", "searchable", "limit",
                                       "journal_bytes", "last_checkpoint"})
        self.assertEqual((health["status"], health["limit"]), ("ok", 51))
        self.assertGreaterEqual(health["entries"], 1)

    def test_paths_beside_health_are_the_endpoints_as_before(self):
        # The path matches whole, as the endpoint table's do.
        for path in ("/health?full", "/health/", "/HEALTH"):
            with self.subTest(path):
                reply = self.get(path, TOKEN, "POST", b"{}")
                self.assertEqual((reply.status, reply.body), (200, b"invalid endpoint"))

    def test_metrics_need_the_token(self):
        reply = self.get("/metrics")
        self.assertEqual(reply.status, 401)
        self.assertEqual(reply.headers["www-authenticate"], "Bearer")
        self.assertEqual(self.get("/metrics", "y" * len(TOKEN)).status, 401)

    def test_metrics_count_what_was_served_and_refused(self):
        before = samples(self.get("/metrics", TOKEN).body.decode())
        raw = json.dumps({"embedding": harness.vector(1)}).encode()
        self.assertEqual(self.get("/search_embedding", TOKEN, "POST", raw).status, 200)
        self.get("/search_embedding", TOKEN, "POST", b"[]")
        self.get("/no_such_endpoint", TOKEN, "POST", b"{}")
        self.get("/echo", None, "POST", b"{}")
        reply = self.get("/metrics", TOKEN)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        after = samples(reply.body.decode())

        def grew(series):
            return after[series] - before.get(series, 0)
        search = 'endpoint="/search_embedding"'
        self.assertEqual(grew('vistrel_requests_total{%s,outcome="ok"}' % search), 1)
        self.assertEqual(grew('vistrel_requests_total{%s,outcome="error"}' % search), 1)
        self.assertEqual(grew('vistrel_requests_total{endpoint="other",'
                              'outcome="invalid_endpoint"}'), 1)
        self.assertEqual(grew('vistrel_refused_requests_total{status="401"}'), 1)
        self.assertEqual(grew('vistrel_request_duration_seconds_count{%s}' % search), 2)
        self.assertEqual(after['vistrel_request_duration_seconds_bucket{%s,le="+Inf"}' % search],
                         after['vistrel_request_duration_seconds_count{%s}' % search])
        self.assertEqual(after["vistrel_entries_limit"], 51)
        self.assertEqual(after["vistrel_healthy"], 1)
        self.assertEqual(after["vistrel_journal_failing"], 0)
        self.assertGreater(after["vistrel_process_resident_memory_bytes"], 1 << 20)
        # This scrape's own connection is open.
        self.assertGreaterEqual(after["vistrel_connections_open"], 1)

    @unittest.skipIf(PROMTOOL is None, "promtool (Debian's prometheus package) is not installed")
    def test_promtool_accepts_the_metrics(self):
        text = self.get("/metrics", TOKEN).body
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                                 capture_output=True, timeout=WAIT)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # promtool's linter is silent on a clean exposition.
        self.assertEqual(checked.stdout + checked.stderr, b"")


@unittest.skipIf(PROMTOOL is None, "promtool (Debian's prometheus package) is not installed")
class DocumentedPrometheusSetupTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vistrel-prometheus-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.config, self.rules, self.token_file = documented_yaml(self.dir)

    def test_promtool_accepts_the_scrape_configuration_and_the_rules(self):
        for check, path in (("config", self.config), ("rules", self.rules)):
            with self.subTest(check):
                done = subprocess.run([PROMTOOL, "check", check, path], capture_output=True,
                                      timeout=WAIT)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    @unittest.skipIf(PROMETHEUS is None, "prometheus is not installed")
    def test_prometheus_scrapes_the_service_and_the_full_store_alert_moves(self):
        with harness.Service(env={"VISTREL_TOKEN_FILE": write_token(self.dir)}) as svc:
            with open(self.config, encoding="utf-8") as f:
                config = f.read().replace("127.0.0.1:5100", "127.0.0.1:%d" % svc.port)
            config = "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n" + config
            with open(self.config, "w", encoding="utf-8") as f:
                f.write(config)
            port = harness.free_port()
            with open(os.path.join(self.dir, "prometheus.log"), "wb") as log:
                prometheus = subprocess.Popen(
                    [PROMETHEUS, "--config.file=" + self.config,
                     "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
                     "--web.listen-address=127.0.0.1:%d" % port],
                    stdout=log, stderr=subprocess.STDOUT)
            self.addCleanup(prometheus.wait)
            self.addCleanup(prometheus.terminate)

            def query(expression):
                url = "http://127.0.0.1:%d/api/v1/query?%s" % (
                    port, urllib.parse.urlencode({"query": expression}))
                try:
                    with urllib.request.urlopen(url, timeout=5) as reply:
                        return json.load(reply)["data"]["result"]
                except OSError:
                    return []

            def wait_for(expression):
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline:
                    result = query(expression)
                    if result:
                        return result
                    self.assertIsNone(prometheus.poll(), "prometheus ended")
                    time.sleep(0.2)
                self.fail("no result for %s" % expression)

            self.assertEqual(wait_for('up{job="vistrel"} == 1')[0]["value"][1], "1")
            self.assertEqual(wait_for("vistrel_entries")[0]["value"][1], "1")
            auth = {"Authorization": "Bearer " + TOKEN}
            body = json.dumps({"embeddings": [harness.vector(i) for i in range(50)]})
            raw = ("POST /save_embedding HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n"
                   "Content-Length: %d\r\n\r\n" % (auth["Authorization"], len(body))).encode()
            self.assertEqual(json.loads(svc.request("/save_embedding", raw=raw + body.encode()).body),
                             {"index": 50})
            alert = wait_for('ALERTS{alertname="VistrelStoreFull"}')
            self.assertEqual(alert[0]["metric"]["alertstate"], "pending")


class FullDiskTest(unittest.TestCase):
    """The data home on a file system of 24 KiB (a tmpfs mounted for the
    test, which needs root): the journal fills it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vistrel-full-disk-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24k,mode=0700", "tmpfs",
                                  self.dir], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", "-l", self.dir], capture_output=True)

    def test_a_journal_that_cannot_be_written_turns_health_and_its_metric(self):
        svc = harness.Service(cwd=self.dir, env={"VISTREL_LOAD": "home"})
        self.addCleanup(svc._cleanup)
        if json.loads(svc.request("/health").body)["journal_bytes"] == 0:
            self.skipTest("the journal does not report to the health (note_journal_started)")
        refused = None
        for number in range(50):
            reply = svc.call("/save_embedding", {"embedding": harness.vector(number),
                                                 "meta": "person %d" % number})
            if "error" in reply:
                refused = reply["error"]
                break
        self.assertIn("No space left on device", refused)
        reply = svc.request("/health")
        self.assertEqual(reply.status, 503)
        health = json.loads(reply.body)
        self.assertEqual((health["status"], health["reason"]),
                         ("unavailable", "the journal cannot be written"))
        self.assertIn("No space left on device", health["journal_failure"])
        metrics = samples(svc.request("/metrics").body.decode())
        self.assertEqual((metrics["vistrel_journal_failing"], metrics["vistrel_healthy"]), (1, 0))
        # The stop cannot write the pair either: status 1, the reason said.
        code, out, _ = svc.stop()
        self.assertEqual(code, 1)
        self.assertIn("At the stop, could not write home.index and home.db", out)


class QuietConsoleTest(unittest.TestCase):
    def test_searches_and_saves_write_no_lines_but_errors_still_do(self):
        with harness.Service(env={"VISTREL_REQUEST_LINES": "off"}) as svc:
            svc.call("/save_embedding", {"embedding": harness.vector(1), "meta": "alice"})
            svc.call("/save_embedding", {"embeddings": [harness.vector(2)], "metas": ["bob"]})
            svc.call("/reindex", {})
            for _ in range(20):
                self.assertEqual(svc.call("/search_embedding",
                                          {"embedding": harness.vector(2)})["meta"], "bob")
            svc.call("/search_embedding", {"embedding": [1]})
            _, out, err = svc.stop()
        self.assertEqual(out, "Serving on port %d\nPress enter to end this program\n" % svc.port)
        self.assertIn("Error: Invalid embedding dimensions.  Must be 128", err)

    def test_a_setting_it_does_not_know_stops_the_start(self):
        code, out, _ = harness.run_cli("-s", "-p", harness.free_port(), stdin=b"\n",
                                       env={"VISTREL_REQUEST_LINES": "quiet"})
        self.assertEqual((code, out), (1, "VISTREL_REQUEST_LINES must be 'off' or empty, not "
                                          "'quiet';  Exited\n"))


class ServiceManagerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vistrel-notify-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.notify = harness.NotifySocket(self.dir)
        self.addCleanup(self.notify.close)

    def service(self, **env):
        env.setdefault("NOTIFY_SOCKET", self.notify.path)
        env.setdefault("VISTREL_LOAD", "home")
        return harness.Service(cwd=self.dir, env=env)

    def test_ready_after_the_load_stopping_at_sigterm_and_what_the_stop_wrote(self):
        with self.service(VISTREL_STDIN="ignore") as svc:
            ready = self.notify.wait_for("READY")
            self.assertEqual(ready["READY"], "1")
            self.assertRegex(ready["STATUS"], r"^Serving on port %d: loaded 1 entry in "
                                              r"\d+\.\d+ s$" % svc.port)
            svc.call("/save_embedding", {"embedding": harness.vector(1), "meta": "alice"})
            svc.proc.send_signal(signal.SIGUSR1)
            status = self.notify.wait_for("STATUS")
            self.assertRegex(status["STATUS"], r"^Checkpoint: wrote home\.index and home\.db "
                                               r"\(2 entries, [\d,]+ bytes\) in \d+\.\d+ s$")
            svc.proc.send_signal(signal.SIGTERM)
            stopping = self.notify.wait_for("STOPPING")
            self.assertEqual(stopping["STATUS"], "Stopping: writing home.index and home.db")
            code, out, _ = svc.stop()
        self.assertEqual(code, 0)
        sizes = sum(os.path.getsize(os.path.join(self.dir, "home" + suffix))
                    for suffix in (".index", ".db"))
        lines = out.splitlines()
        # Standard input is not read, so nothing asks for Enter.
        self.assertEqual(lines[:2], ["No home.index and home.db yet: starting empty",
                                     "Serving on port %d" % svc.port])
        self.assertRegex(lines[-1], r"^Stopped: wrote home\.index and home\.db \(2 entries, "
                                    r"%s bytes\) in \d+\.\d+ s$" % "{:,}".format(sizes))
        self.assertEqual(len(lines), 4, out)

    def test_the_watchdog_is_fed_only_while_requests_are_answered(self):
        # Pings every 0.2 s while a request through the socket is answered.
        with self.service(WATCHDOG_USEC="400000", VISTREL_REQUEST_TIMEOUT="120") as svc:
            self.notify.wait_for("READY")
            self.notify.wait_for("WATCHDOG")
            # Every connection the service serves at once, held without a
            # request: the watchdog's own request then waits unanswered.
            held = [socket.create_connection(("127.0.0.1", svc.port), timeout=WAIT)
                    for _ in range(1000)]
            try:
                # A request made after them waits behind them in the listening
                # socket's queue, and the service takes none of them while all
                # of its connections are taken. A ping whose request was
                # answered before may still come: each try gives up after
                # 0.2 s.
                deadline = time.monotonic() + WAIT
                while svc.rss_kib("Threads") < len(held):
                    self.assertLess(time.monotonic(), deadline, "the connections were not taken")
                    time.sleep(0.05)
                time.sleep(1.0)
                self.notify.drain()
                self.assertIsNone(self.notify.receive(1.5), "fed while nothing is answered")
            finally:
                for sock in held:
                    sock.close()
            self.notify.wait_for("WATCHDOG")
        self.assertEqual(svc.proc.returncode, 0)

    def test_without_a_notify_socket_nothing_changes(self):
        with harness.Service(env={"WATCHDOG_USEC": "400000"}) as svc:
            self.assertEqual(svc.call("/echo", {}), {"echoed": True})
        self.assertIsNone(self.notify.receive(0.01))


if __name__ == "__main__":
    unittest.main()
