"""A service whose standard output is a pipe that nobody reads: every request
is still answered, and a line on standard input still ends the service."""

import json
import os
import re
import subprocess
import threading
import unittest

from harness import Service, free_port, vector


class StalledConsoleService(Service):
    """The service with its standard output on a pipe that is read only up to
    the start-up lines, and again when the test starts reading it."""

    def _start(self, extra_args):
        self.port = free_port()
        self._out_path = os.devnull
        self._err_path = os.path.join(self._log_dir, "stderr")
        with open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [os.environ["VISTREL_BIN"], "-s", "-p", str(self.port)], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=err, cwd=self.cwd, env=self._env)
        for _ in range(2):
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("service ended at start-up")

    def start_reading(self):
        """Reads standard output from here on; returns a function that gives
        what was read once the service has ended."""
        chunks = []
        reader = threading.Thread(target=lambda: chunks.append(self.proc.stdout.read()))
        reader.start()

        def read_to_end():
            reader.join(30)
            return b"".join(chunks).decode("utf-8", "replace")
        return read_to_end


class StalledConsoleTest(unittest.TestCase):
    def fill_the_console(self, svc, searches, prints):
        for i in range(50):
            svc.call("/save_embedding", {"embedding": vector(i), "meta": "p%d" % i})
        svc.call("/reindex", {})
        query = json.dumps({"embedding": vector(7)}).encode()
        for _ in range(searches):
            self.assertEqual(json.loads(svc.request("/search_embedding", query).body)["meta"],
                             "p7")
        for _ in range(prints):
            self.assertEqual(svc.call("/print_database", {}), {"message": "ok"})
        self.assertEqual(svc.call("/get_embedding", {"index": 7})["meta"], "p6")
        self.assertEqual(svc.call("/dump_database", {"filename": "kept"})["message"], "ok")
        self.assertEqual(svc.call("/load_database", {"filename": "kept"}), {"message": "ok"})
        self.assertLess(svc.rss_kib("Threads"), 100)

    def end(self, svc):
        svc.proc.stdin.write(b"\n")
        svc.proc.stdin.flush()
        self.assertEqual(svc.proc.wait(timeout=30), 0)

    def test_requests_never_wait_for_a_console_nobody_reads(self):
        searches = 3000  # about 120 KB of console lines: more than a pipe holds
        prints = 100  # about 6 MB of tables: more than the service keeps waiting
        with StalledConsoleService() as svc:
            self.fill_the_console(svc, searches, prints)
            read_to_end = svc.start_reading()
            self.end(svc)
            out = read_to_end()

        # Whole lines in order: each search's two lines together, a table's
        # rows after its header, and a count where lines were dropped.
        self.assertTrue(out.endswith("\n"))
        self.assertEqual(out.count("search complete\nI=8 D=0\n"), searches)
        self.assertEqual(out.count("search complete"), searches)
        dropped = [int(n) for n in re.findall(r"(\d+) lines of console output were dropped", out)]
        self.assertTrue(dropped, "nothing was dropped")
        tables = out.count("DB Contents; Each row is an embedding\n")
        lines_per_table = 51 + 3  # the entries, the header, two empty lines
        loads = out.count("load_database()\n")  # may come after the drops
        self.assertEqual(tables * lines_per_table + loads + sum(dropped),
                         prints * lines_per_table + 1)
        for table in out.split("\nDB Contents; Each row is an embedding\n")[1:]:
            rows = table.split("\n")[:52]
            self.assertEqual([len(row.split()) for row in rows], [128] * 51 + [0])

    def test_a_line_on_standard_input_ends_the_service_though_nobody_reads_its_output(self):
        with StalledConsoleService() as svc:
            self.fill_the_console(svc, searches=3000, prints=0)
            self.end(svc)


if __name__ == "__main__":
    unittest.main()
