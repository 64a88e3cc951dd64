"""Request dispatch over HTTP: routing, the error reply, echo."""

import json
import unittest

from harness import Service

EMPTY_BODY = ("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
              "while parsing value - unexpected end of input; expected '[', '{', or a literal")
INDEX_ARRAY = ("[json.exception.type_error.305] cannot use operator[] with a string argument "
               "with array")


def error_reply(message):
    """The dispatcher's error reply for a message (bytes are copied as they are)."""
    if isinstance(message, str):
        message = message.encode("utf-8")
    escaped = (json.dumps(message.decode("utf-8", "surrogateescape"), ensure_ascii=False)
               .encode("utf-8", "surrogateescape"))
    return b'{"error":' + escaped + b"}\n"


def parse_error_reply(body):
    """json.loads of an error reply whose message may quote raw, non-UTF-8 bytes."""
    return json.loads(body.decode("utf-8", "surrogateescape"))


class DispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)
        rc, _, err = cls.svc.stop()
        if rc != 0:
            raise AssertionError("service ended with %s: %s" % (rc, err))

    def assert_reply(self, reply, body):
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.headers.get("content-type"), "text/html")
        self.assertEqual(int(reply.headers["content-length"]), len(reply.body))
        self.assertEqual(reply.body, body)

    def test_exact_replies(self):
        cases = [
            ("/echo", b'{"a":1}', b'{"a":1,"echoed":true}'),
            ("/echo", b'{"echoed":0,"b":"x"}', b'{"b":"x","echoed":true}'),
            ("/echo", b"null", b'{"echoed":true}'),
            ("/echo", b"\xef\xbb\xbf{}", b'{"echoed":true}'),
            ("/echo", b' \r\n\t{ "z" : [1, 2.5e0, "\\u00e9\\n", {}], "a":null } \n',
             b'{"a":null,"echoed":true,"z":[1,2.5,"\xc3\xa9\\n",{}]}'),
            ("/echo", b'{"k":"\xe2\x82\xac"}', b'{"echoed":true,"k":"\xe2\x82\xac"}'),
            ("/echo", b"[1,2]", error_reply(INDEX_ARRAY)),
            ("/echo", b'"s"', error_reply(INDEX_ARRAY.replace("array", "string"))),
            ("/echo", b"7", error_reply(INDEX_ARRAY.replace("array", "number"))),
            ("/echo", b"true", error_reply(INDEX_ARRAY.replace("array", "boolean"))),
            ("/echo", b"", error_reply(EMPTY_BODY)),
            ("/nowhere", b"", error_reply(EMPTY_BODY)),
            ("/nowhere", b"{", error_reply(
                "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
                "while parsing object key - unexpected end of input; expected string literal")),
            ("/echo", b"{} {}", error_reply(
                "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
                "while parsing value - unexpected '{'; expected end of input")),
            ("/nowhere", b"{}", b"invalid endpoint"),
            ("/echo?x=1", b"{}", b"invalid endpoint"),
            ("/ECHO", b"{}", b"invalid endpoint"),
            ("/echo/", b"{}", b"invalid endpoint"),
            ("/%65cho", b"{}", b"invalid endpoint"),
            ("/", b"{}", b"invalid endpoint"),
            ("//echo", b"[]", b"invalid endpoint"),
        ]
        for path, body, expected in cases:
            with self.subTest(path=path, body=body):
                self.assert_reply(self.svc.request(path, body), expected)

    def test_error_reply_escapes_what_json_needs_and_copies_other_bytes(self):
        cases = [
            # The message quotes a quotation mark and a raw 0xFF byte.
            (b'"\xff"', "[json.exception.parse_error.101] parse error at line 1, column 2: "
                        "syntax error while parsing value - invalid string: ill-formed UTF-8 "
                        "byte; last read: '\"\udcff'"),
            (b"\xff", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                      "error while parsing value - invalid literal; last read: '\udcff'"),
            # A reverse solidus.
            (b'"\\x"', "[json.exception.parse_error.101] parse error at line 1, column 3: syntax "
                       "error while parsing value - invalid string: forbidden character after "
                       "backslash; last read: '\"\\x'"),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                reply = self.svc.request("/echo", body)
                self.assertEqual(reply.status, 200)
                self.assertTrue(reply.body.endswith(b"}\n"))
                self.assertEqual(parse_error_reply(reply.body), {"error": message})
                self.assertEqual(reply.body, error_reply(
                    message.encode("utf-8", "surrogateescape")))

    def test_any_method_is_dispatched_alike(self):
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "FETCH"):
            with self.subTest(method=method):
                self.assert_reply(self.svc.request("/echo", b'{"m":1}', method=method),
                                  b'{"echoed":true,"m":1}')

    def test_plain_get_without_body_gets_the_empty_body_error(self):
        for path in ("/echo", "/nowhere"):
            with self.subTest(path=path):
                raw = ("GET %s HTTP/1.0\r\n\r\n" % path).encode()
                self.assert_reply(self.svc.request(path, raw=raw), error_reply(EMPTY_BODY))

    def test_large_body_is_read_whole(self):
        values = list(range(200000))
        reply = self.svc.request("/echo", json.dumps({"v": values}).encode())
        self.assertEqual(json.loads(reply.body), {"echoed": True, "v": values})

    def test_http_faults_are_answered_by_the_server_and_do_not_stop_it(self):
        for header in (b"Content-Length: abc", b"Content-Length: 10485761"):
            with self.subTest(header=header):
                reply = self.svc.request(
                    "/echo", raw=b"POST /echo HTTP/1.1\r\n" + header + b"\r\n\r\n{}")
                self.assertGreaterEqual(reply.status, 400)
                self.assertNotIn(b"echoed", reply.body)
        self.assert_reply(self.svc.request("/echo", b"{}"), b'{"echoed":true}')


if __name__ == "__main__":
    unittest.main()
