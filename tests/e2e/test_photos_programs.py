"""The page's server for programs: POST /api/identify and /api/describe with a
photo's bytes and a bearer token (the service's, or the server's own from
--api-token-file), no Origin; refused without the token, from a browser of
another site too; the page's own API keeps its Origin check.

These tests exercise the client and the model rather than the service's memory
handling, so sanitizer builds skip them.
"""

import json
import os
import socket
import sys
import tempfile
import unittest

import harness
from photos_client import COLLAGE, ENROLLED, ONE_FACE, check_client, inside, run_client
from test_photos_page import PhotoPage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "clients", "python"))
from vistrel_client import VistrelClient, VistrelUnauthorized  # noqa: E402

SERVICE_TOKEN = "service-token-7Hq2"
OWN_TOKEN = "photos-token-Lm40"


def setUpModule():
    check_client()


def secret_file(directory, name, text):
    path = os.path.join(directory, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(text + "\n")
    return path


class ProgramApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        token_file = secret_file(cls.tmp.name, "service-token", SERVICE_TOKEN)
        own_file = secret_file(cls.tmp.name, "own-token", OWN_TOKEN)
        cls.svc = harness.Service(env={"VISTREL_TOKEN_FILE": token_file})
        url = "http://127.0.0.1:%d" % cls.svc.port
        for name, (x, y) in ENROLLED.items():
            code, _, err = run_client("enrol", "--url", url, "--token-file", token_file, "--name", name,
                                      "--face-at", "%d,%d" % (x, y), COLLAGE)
            if code != 0:
                raise AssertionError(err)
        cls.page = PhotoPage(url, "--token-file", token_file, "--api-token-file", own_file)
        with open(COLLAGE, "rb") as f:
            cls.collage = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.svc.__exit__(None, None, None)
        cls.tmp.cleanup()

    def program(self, path, token, body=None, **headers):
        """A program's request: no Origin, the photo as its body."""
        fields = {"Origin": None, "Content-Type": "application/octet-stream"}
        if token is not None:
            fields["Authorization"] = "Bearer " + token
        fields.update(headers)
        return self.page.request("POST", path, self.collage if body is None else body, fields)

    def test_identify_names_the_faces_with_either_token(self):
        for token in (SERVICE_TOKEN, OWN_TOKEN):
            with self.subTest(token=token):
                status, reply = self.program("/api/identify", token)
                self.assertEqual(status, 200, reply)
                faces = reply["faces"]
                self.assertEqual(len(faces), 24)
                for name, point in ENROLLED.items():
                    face = [f for f in faces if inside(point, tuple(f["box"][k] for k in ("x", "y", "width", "height")))]
                    self.assertEqual(len(face), 1, point)
                    self.assertEqual((face[0]["name"], face[0]["distance"], face[0]["verdict"]), (name, 0.0, "sure"))
                    self.assertNotEqual(face[0]["runnerUp"]["name"], name)
                    self.assertGreater(face[0]["runnerUp"]["distance"], 0.08)
                self.assertEqual({f["verdict"] for f in faces}, {"sure", "likely", "unknown", "unjudged"})
                for face in faces:
                    self.assertEqual(face["name"] is not None, face["verdict"] in ("sure", "likely"), face)
                    self.assertEqual(face["unjudged"] is not None, face["verdict"] == "unjudged", face)

    def test_describe_gives_the_descriptors_identify_searches(self):
        status, reply = self.program("/api/describe", OWN_TOKEN)
        self.assertEqual(status, 200, reply)
        code, out, err = run_client("describe", COLLAGE)
        self.assertEqual(code, 0, err)
        described = json.loads(out)
        self.assertEqual([f["box"] for f in reply["faces"]], [f["box"] for f in described])
        for mine, theirs in zip(reply["faces"], described):
            self.assertLess(max(abs(a - b) for a, b in zip(mine["descriptor"], theirs["descriptor"])), 1e-6)

    def test_requests_without_the_token_are_refused_before_the_photo_is_read(self):
        cases = [
            ("no token", {}, None, 401, "wants \"Authorization: Bearer <token>\""),
            ("wrong token", {}, "not-the-token", 401, "not one this server accepts"),
            ("token with a prefix", {}, OWN_TOKEN + "x", 401, "not one this server accepts"),
            ("not bearer", {"Authorization": "Basic " + OWN_TOKEN}, None, 401, "wants \"Authorization"),
            # What a page of another site can make a browser send: no token to send.
            ("cross-site form", {"Origin": "http://evil.example", "Content-Type": "text/plain",
                                 "Sec-Fetch-Site": "cross-site"}, None, 401, "wants \"Authorization"),
            # Its own page's Origin is no token either.
            ("own page", {"Origin": self.page.origin}, None, 401, "wants \"Authorization"),
            ("rebound Host", {"Host": "evil.example:%d" % self.page.port}, OWN_TOKEN, 403, "answers requests for"),
        ]
        for path in ("/api/identify", "/api/describe"):
            for what, headers, token, status, message in cases:
                with self.subTest(path=path, case=what):
                    # Declares a photo of 20 MiB and sends none: refused from the headers.
                    got, reply = self.program(path, token, b"", **headers)
                    self.assertEqual((got, set(reply)), (status, {"error"}), reply)
                    self.assertIn(message, reply["error"])
                    self.assertNotIn(OWN_TOKEN, reply["error"])
        # A browser could not read a reply anyway: no CORS header is sent, with the token or not.
        for token in (None, OWN_TOKEN):
            head = "POST /api/identify HTTP/1.1\r\nHost: %s\r\nOrigin: http://evil.example\r\n%s" \
                   "Content-Length: 0\r\nConnection: close\r\n\r\n" % (
                       self.page.host, "" if token is None else "Authorization: Bearer %s\r\n" % token)
            with socket.create_connection(("127.0.0.1", self.page.port), timeout=60) as s:
                s.sendall(head.encode("latin-1"))
                reply = harness._read_reply(s)
            self.assertEqual(reply.status, 401 if token is None else 422)
            self.assertEqual([h for h in reply.headers if h.startswith("access-control-")], [])

    def test_the_page_api_still_wants_its_own_origin(self):
        # The token opens the API for programs only: the page's API keeps its Origin check.
        enrol = json.dumps({"descriptor": harness.vector(1), "name": "mallory"}).encode()
        status, reply = self.page.request("POST", "/api/enrol", enrol,
                                          {"Origin": None, "Authorization": "Bearer " + SERVICE_TOKEN})
        self.assertEqual(status, 403, reply)
        client = VistrelClient("127.0.0.1", self.svc.port, token=SERVICE_TOKEN)
        self.assertEqual(client.count().entries, 1 + len(ENROLLED))

    def test_python_client_identify_photo(self):
        client = VistrelClient("127.0.0.1", self.svc.port, token=SERVICE_TOKEN)
        reply = client.identify_photo(COLLAGE, photos_port=self.page.port)
        self.assertEqual(sorted({f["name"] for f in reply["faces"] if f["name"]}), sorted(ENROLLED))
        with self.assertRaises(VistrelUnauthorized) as refused:
            VistrelClient("127.0.0.1", self.svc.port, token="wrong").identify_photo(
                ONE_FACE, photos_port=self.page.port)
        self.assertIn("not one this server accepts", str(refused.exception))


class NoTokenTest(unittest.TestCase):
    def test_a_server_without_a_token_refuses_programs(self):
        with harness.Service() as svc:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            with open(ONE_FACE, "rb") as f:
                photo = f.read()
            for token in ("", "anything"):
                with self.subTest(token=token):
                    status, reply = page.request("POST", "/api/identify", photo,
                                                 {"Origin": None, "Authorization": "Bearer " + token})
                    self.assertEqual(status, 401, reply)
                    self.assertIn("this server has none", reply["error"])


if __name__ == "__main__":
    unittest.main()
