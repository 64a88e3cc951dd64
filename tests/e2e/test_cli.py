"""Command line and lifecycle of the real binary."""

import os
import socket
import subprocess
import tempfile
import unittest

from harness import Service, binary, free_port, run_cli

HELP_BLOCK = (
    "A Face Recognition DB Management System that runs locally as a http service\n"
    "Usage:\n"
    "  Vistrel [OPTION...]\n"
    "\n"
    "  -s, --serve     serve as http service\n"
    "  -h, --help      Prints help\n"
    "  -p, --port arg  specify port at which to serve; default is 5100\n"
)

# In the order the help must list them: paths in ascending byte order.
ENDPOINTS = [
    ("/clear_database", "Clears DB\n\tReqParams:-None\n\tRetParams:-None"),
    ("/dump_database",
     "Saves DB\n\tReqParams:-\n\t\tfilename: Saves a .db and a .index file with the given "
     "filename\n\tRetParams:-\n\t\tmessage: status\n\t\tfilesize: size of saved DB"),
    ("/echo", "Returns request object (for debugging)"),
    ("/get_embedding",
     "Returns embedding at a given index\n\tReqParams:-\n\t\tindex: the index of the embedding "
     "to be returned\n\tRetParams:-\n\t\tembedding: the N-d vector at the requested index."),
    ("/load_database",
     "Loads DB\n\tReqParams:-\n\t\tfilename: Loads from a .db and a .index file with the given "
     "filename\n\tRetParams:-\n\t\tmessage: status\n\t\t[error]: exception message incase of "
     "error"),
    ("/print_database",
     "Prints DB entries as a table to STDOUT\n\tReqParams:- None\n\tRetParams:- None\n"),
    ("/reindex", "Recalculates indexes for fast lookup (use after new items are added)"),
    ("/save_embedding",
     "Saves embedding or list of embeddings to the DB\n\tReqParams:-\n\t\tembedding: N-d "
     "vector\n\t\tmeta: A string tag\n\t\t-OR-\n\t\tembeddings: Array of N-d "
     "vectors\n\t\tmetas: Array of string tags\n\tRetParams:-\n\t\tindex: last saved "
     "embeddings' index"),
    ("/search_embedding",
     "Search and return embeddings in the DB that are closer to the given "
     "embedding\n\tReqParams:-\n\t\tembedding: N-d vector to search\n\tRetParams:-\n\t\tindex: "
     "Index of closest vector\n\t\tdistance: Distance of returned vector from the requested "
     "vector\n\t\tmeta: String tagged to the returned vector"),
]

# Listed after the nine, in this order, whatever their paths.
ADDED_ENDPOINTS = [
    ("/count_embeddings",
     "Counts the embeddings in the DB\n\tReqParams:- None\n\tRetParams:-\n\t\tentries: "
     "number of embeddings\n\t\tsearchable: number of embeddings the index holds (the "
     "rest wait for /reindex)\n\t\tlimit: most embeddings the DB holds"),
    ("/list_metas",
     "Lists the distinct tags with their number of embeddings, in byte order of the "
     "tags\n\tReqParams:-\n\t\toffset: position of the first tag to list (default "
     "0)\n\t\tcount: most tags to list (default and at most 1000)\n\tRetParams:-\n\t\tmetas: "
     "Array of {meta: tag, entries: number of embeddings}\n\t\ttotal: number of distinct "
     "tags"),
    ("/set_meta",
     "Re-tags the embedding at a given index\n\tReqParams:-\n\t\tindex: the index of the "
     "embedding\n\t\tmeta: its new string tag\n\tRetParams:-\n\t\tmessage: status"),
    ("/rename_meta",
     "Re-tags every embedding of a tag; onto a tag in use, merges the "
     "two\n\tReqParams:-\n\t\tfrom: the tag to replace\n\t\tto: the new "
     "tag\n\tRetParams:-\n\t\trenamed: number of embeddings re-tagged"),
    ("/delete_embeddings",
     "Deletes embeddings from the DB and the index at once. The embeddings after a deleted "
     "one move down: indices change\n\tReqParams:-\n\t\tindices: Array of indices to "
     "delete\n\t\t-OR-\n\t\tmeta: deletes every embedding with this "
     "tag\n\tRetParams:-\n\t\tdeleted: number of embeddings deleted\n\t\tfirst_moved: "
     "lowest deleted index; the embedding at a higher index i is now at i minus the number "
     "of deleted indices below i"),
    ("/search_embeddings",
     "Searches for the nearest embeddings of up to 1000 embeddings at once\n\tReqParams:-"
     "\n\t\tembeddings: Array of N-d vectors to search\n\t\tk: most entries to return for "
     "each (default 1, at most 100)\n\t\tmax_distance: only entries at most this far "
     "(optional)\n\t\tmetas: only entries with one of these string tags "
     "(optional)\n\tRetParams:-\n\t\tresults: for each embedding, Array of {distance, "
     "index, meta}, nearest first"),
]

HELP = (HELP_BLOCK + "\n" + "API Endpoints:-\n"
        + "".join("%s:%s\n\n" % row for row in ENDPOINTS + ADDED_ENDPOINTS))

EXITED = ";  Exited\n"


class Listener:
    """A socket listening on every IPv4 address, as another program would."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.sock.close()


class HelpTest(unittest.TestCase):
    def test_help_text_is_exact(self):
        # /print_database's text ends in a newline of its own: two empty lines follow it.
        for args in (["-h"], ["--help"], ["-h", "-p", "1234"], ["serve", "-h"]):
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args)[:2], (0, HELP))

    def test_help_wins_over_serve_and_opens_no_socket(self):
        # Listening on a taken port would fail, so success shows no socket was opened.
        with Listener() as taken:
            for args in (["-h", "-s"], ["-s", "-h"]):
                with self.subTest(args=args):
                    self.assertEqual(run_cli(*args, "-p", taken.port)[:2], (0, HELP))

    def test_usage_names_the_program_whatever_it_is_started_as(self):
        with tempfile.TemporaryDirectory() as tmp:
            other = os.path.join(tmp, "renamed-tool")
            os.symlink(os.path.abspath(binary()), other)
            done = subprocess.run([other, "-h"], capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout.decode()), (0, HELP))


class QuietRunTest(unittest.TestCase):
    def test_without_serve_or_help_nothing_is_written(self):
        port = str(free_port())
        for args in ([], ["serve"], ["-p", port], ["--port", port], ["--port=" + port],
                     ["serve", "-p", port]):
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args)[:2], (0, ""))


class FailureTest(unittest.TestCase):
    def test_refused_command_lines(self):
        cases = [
            (["-x"], "Option \u2018x\u2019 does not exist"),
            (["--bogus", "-s"], "Option \u2018bogus\u2019 does not exist"),
            (["-h", "-x"], "Option \u2018x\u2019 does not exist"),
            (["-s", "-p"], "Option \u2018p\u2019 is missing an argument"),
            (["-p", "abc"], "Argument \u2018abc\u2019 failed to parse"),
            (["--port=12ab", "-s"], "Argument \u201812ab\u2019 failed to parse"),
            (["-p", "99999999999"], "Argument \u201899999999999\u2019 failed to parse"),
            (["-s", "-p", "70000"], "port 70000 is out of range; it must be at most 65535"),
            (["-s", "-p", "65536"], "port 65536 is out of range; it must be at most 65535"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args)[:2], (1, message + EXITED))

    def test_unusable_request_timeout_in_the_environment(self):
        # Which values are refused is the unit table of settings_from_environment.
        rc, out, _ = run_cli("-s", "-p", free_port(), stdin=b"\n",
                             env={"VISTREL_REQUEST_TIMEOUT": "5s"})
        self.assertEqual((rc, out), (1, (
            "VISTREL_REQUEST_TIMEOUT must be a number of seconds above 0 and at most "
            "86400, not '5s'") + EXITED))
        # Only serving reads it.
        rc, out, _ = run_cli("-h", env={"VISTREL_REQUEST_TIMEOUT": "abc"})
        self.assertEqual((rc, out), (0, HELP))

    def test_negative_port_is_refused_by_the_server_library(self):
        rc, out, _ = run_cli("-s", "-p", "-1")
        self.assertEqual(rc, 1)
        self.assertTrue(out.endswith(EXITED), out)
        self.assertIn("set_listening_port", out)
        self.assertNotIn("Serving on port", out)

    def test_port_already_listened_on(self):
        with Listener() as taken:
            rc, out, _ = run_cli("-s", "-p", taken.port, stdin=b"\n")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "error occurred in server::start()\nport %d already in use"
                         % taken.port + EXITED)


class ServeTest(unittest.TestCase):
    def test_end_of_input_stops_at_once(self):
        port = free_port()
        for args in (["-s", "-p", port], ["--serve", "--port", port], ["serve", "-p", port, "-s"]):
            with self.subTest(args=args):
                rc, out, _ = run_cli(*args, stdin=b"", timeout=60)
                self.assertEqual((rc, out), (0, "Serving on port %d\nPress enter to end this "
                                             "program\n" % port))

    def test_default_port_is_5100(self):
        try:
            with socket.socket() as probe:
                probe.bind(("0.0.0.0", 5100))
        except OSError:
            self.skipTest("port 5100 is in use on this machine")
        rc, out, _ = run_cli("-s")
        if "already in use" in out:
            self.skipTest("port 5100 was taken meanwhile")
        self.assertEqual((rc, out), (0, "Serving on port 5100\nPress enter to end this program\n"))

    def test_serves_until_enter_then_frees_the_port(self):
        with Service() as svc:
            self.assertEqual(svc.request("/echo", b"{}").body, b'{"echoed":true}')
            rc, out, _ = svc.stop()
        self.assertEqual((rc, out), (0, "Serving on port %d\nPress enter to end this program\n"
                                     % svc.port))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", svc.port), timeout=5).close()

    def test_any_character_ends_the_wait(self):
        port = free_port()
        rc, out, _ = run_cli("-s", "-p", port, stdin=b"q and more\nlines\n")
        self.assertEqual((rc, out), (0, "Serving on port %d\nPress enter to end this program\n"
                                     % port))


if __name__ == "__main__":
    unittest.main()
