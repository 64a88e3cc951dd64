"""Who may talk to the service: the bearer token of VISTREL_TOKEN_FILE and the
address of VISTREL_LISTEN."""

import base64
import json
import os
import shutil
import socket
import tempfile
import unittest

from harness import Service, compact, free_port, run_cli, vector

TOKEN = base64.b64encode(os.urandom(32)).decode()


def write_token_file(directory, text, mode=0o600, name="token"):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def exchange(port, data, host="127.0.0.1", timeout=30):
    """Sends data; answers (status, lower-case headers, body) of the reply."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ", 2)[1]), headers, body


def request(path, body, headers=()):
    head = "".join("%s: %s\r\n" % header for header in headers)
    return (b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n" % (path.encode(), len(body))
            + head.encode("latin-1") + b"\r\n" + body)


class TokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vistrel-token-")
        cls.addClassCleanup(shutil.rmtree, cls.dir)
        # A line end after the token, as `base64` writes it.
        token_file = write_token_file(cls.dir, TOKEN + "\n")
        # Long, so that a request refused only after its body had timed out
        # would not be answered within the client's timeout.
        cls.service = cls.enterClassContext(Service(
            env={"VISTREL_TOKEN_FILE": token_file, "VISTREL_REQUEST_TIMEOUT": "120"}))

    def served(self, path, obj):
        status, _, body = exchange(self.service.port, request(
            path, compact(obj), [("Authorization", "Bearer " + TOKEN)]))
        self.assertEqual(status, 200)
        return json.loads(body)

    def assert_refused(self, reply):
        status, headers, body = reply
        self.assertEqual(status, 401, body)
        self.assertEqual(headers["www-authenticate"], "Bearer")
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(list(json.loads(body)), ["error"])
        self.assertNotIn(TOKEN.encode(), body)

    def test_only_the_right_token_in_one_header_is_served(self):
        bearer = "Bearer " + TOKEN
        # The scheme's name is case-insensitive (RFC 7235); the token is not.
        cases = [
            ("no header", [], False),
            ("wrong token", [("Authorization", "Bearer " + "x" * len(TOKEN))], False),
            ("a prefix of the token", [("Authorization", bearer[:-1])], False),
            ("the token and more", [("Authorization", bearer + "A")], False),
            ("the token in other case", [("Authorization", "Bearer " + TOKEN.swapcase())], False),
            ("the token without a scheme", [("Authorization", TOKEN)], False),
            ("another scheme", [("Authorization", "Basic " + TOKEN)], False),
            ("empty header", [("Authorization", "")], False),
            ("two headers, both right", [("Authorization", bearer)] * 2, False),
            ("two headers, wrong then right",
             [("Authorization", "Bearer wrong"), ("Authorization", bearer)], False),
            ("very long", [("Authorization", "Bearer " + TOKEN * 1000)], False),
            ("right", [("Authorization", bearer)], True),
            ("right, scheme in lower case", [("Authorization", "bearer " + TOKEN)], True),
            ("right, scheme in upper case, header name in lower case",
             [("authorization", "BEARER " + TOKEN)], True),
            ("right, two spaces after the scheme", [("Authorization", "Bearer  " + TOKEN)], True),
        ]
        console_before = self.service.stdout()
        saved = 0
        for name, headers, right in cases:
            with self.subTest(name):
                # A batch with metas prints them: a save that ran shows on the console.
                body = compact({"embeddings": [vector(saved + 1)], "metas": ["case " + name]})
                reply = exchange(self.service.port, request("/save_embedding", body, headers))
                if right:
                    saved += 1
                    self.assertEqual(reply[0], 200)
                    self.assertEqual(json.loads(reply[2]), {"index": saved})
                else:
                    self.assert_refused(reply)
        # Refused saves stored nothing, and left only their refusal on the console.
        self.assertEqual(self.served("/save_embedding", {"embedding": vector(99)}),
                         {"index": saved + 1})
        console = self.service.stdout()[len(console_before):] + self.service.stderr()
        refusals = [line for line in console.splitlines() if "dlib.server_http" in line]
        self.assertEqual(len(refusals), sum(not right for _, _, right in cases), refusals)
        for line in refusals:
            self.assertRegex(line, r"Error processing request from: 127\.0\.0\.1 - "
                                   r"(This service requires a token|Send one Authorization"
                                   r"|The Authorization header must be|The token was refused)")
        for name, _, right in cases:
            self.assertEqual('"case %s"' % name in console, right, name)
        self.assertNotIn(TOKEN, console)

    def test_the_refusal(self):
        status, headers, body = exchange(self.service.port, request("/echo", b"{}"))
        self.assert_refused((status, headers, body))
        self.assertEqual(json.loads(body), {"error": "This service requires a token: send it "
                                                     "in the header 'Authorization: Bearer "
                                                     "<token>'"})
        status, _, body = exchange(self.service.port, request(
            "/echo", b"{}", [("Authorization", "Bearer " + TOKEN[::-1])]))
        self.assertEqual((status, json.loads(body)), (401, {"error": "The token was refused"}))

    def test_a_request_is_refused_before_its_body_is_read(self):
        # 10 MiB announced, none sent: the refusal cannot wait for the body.
        head = request("/save_embedding", b"")[:-len(b"\r\n")]
        head = head.replace(b"Content-Length: 0", b"Content-Length: 10485760") + b"\r\n"
        self.assert_refused(exchange(self.service.port, head, timeout=60))

    def test_browser_requests_need_the_token_too(self):
        origin = ("Origin", "http://evil.example")
        self.assert_refused(exchange(self.service.port, request("/echo", b"{}", [origin])))
        status, _, _ = exchange(self.service.port, request(
            "/echo", b"{}", [origin, ("Authorization", "Bearer " + TOKEN)]))
        self.assertEqual(status, 403)


class StartRefusalTest(unittest.TestCase):
    def test_the_service_does_not_start_with_a_token_file_it_cannot_trust(self):
        directory = tempfile.mkdtemp(prefix="vistrel-token-")
        self.addCleanup(shutil.rmtree, directory)
        short = "fifteen-bytes.."
        cases = [
            ("missing", os.path.join(directory, "absent"), "cannot be read: No such file"),
            ("empty", write_token_file(directory, "", name="empty"), "is empty"),
            ("empty first line", write_token_file(directory, "\n" + TOKEN, name="blank"),
             "holds no token on its first line"),
            ("readable by others", write_token_file(directory, TOKEN, 0o644, "open"),
             "is open to users other than its owner (mode 0644)"),
            ("readable by the group", write_token_file(directory, TOKEN, 0o640, "group"),
             "(mode 0640)"),
            ("short token", write_token_file(directory, short + "\n", name="short"),
             "the token is shorter than 16 bytes"),
            ("a space in the token", write_token_file(directory, TOKEN + " x", name="spaced"),
             "only visible ASCII characters"),
            ("a directory", directory, "is not a regular file"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                status, out, err = run_cli("-s", "-p", free_port(),
                                           env={"VISTREL_TOKEN_FILE": path})
                self.assertEqual(status, 1, out + err)
                self.assertIn("VISTREL_TOKEN_FILE: '%s'" % path, out)
                self.assertIn(message, out)
                self.assertTrue(out.rstrip("\n").endswith(";  Exited"), out)
                self.assertNotIn("Serving on port", out)
                for secret in (TOKEN, short):
                    self.assertNotIn(secret, out + err)

    def test_the_service_does_not_start_on_an_address_that_is_not_ipv4(self):
        for address in ("localhost", "127.0.0.256", "127.1", "::1", "127.0.0.1 "):
            with self.subTest(address):
                status, out, _ = run_cli("-s", "-p", free_port(),
                                         env={"VISTREL_LISTEN": address})
                self.assertEqual(status, 1, out)
                self.assertEqual(out.strip().splitlines()[-1],
                                 "VISTREL_LISTEN must be an IPv4 address in dotted decimal, "
                                 "such as 127.0.0.1, not '%s';  Exited" % address)


class ListenTest(unittest.TestCase):
    def test_bound_to_one_address_the_service_is_reached_there_only(self):
        with Service(env={"VISTREL_LISTEN": "127.0.0.1"}) as svc:
            self.assertEqual(exchange(svc.port, request("/echo", b"{}"))[2],
                             compact({"echoed": True}))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.2", svc.port), timeout=30).close()
        with Service() as svc:
            self.assertEqual(exchange(svc.port, request("/echo", b"{}"), host="127.0.0.2")[2],
                             compact({"echoed": True}))

    def test_without_a_token_file_an_authorization_header_changes_nothing(self):
        with Service() as svc:
            reply = exchange(svc.port, request("/echo", b"{}", [("Authorization", "Bearer x")]))
            self.assertEqual((reply[0], reply[2]), (200, compact({"echoed": True})))


if __name__ == "__main__":
    unittest.main()
