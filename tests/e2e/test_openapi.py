"""docs/openapi.yaml describes exactly the endpoints the service serves."""

import math
import os
import re
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
OPENAPI_FILE = os.path.join(HERE, os.pardir, os.pardir, "docs", "openapi.yaml")

try:
    import yaml
except ImportError:  # the path check below needs no YAML library
    yaml = None


def documented_paths(text):
    """Keys of the top-level "paths" mapping, in order, read line by line.

    Only the first level under "paths:" is looked at: deeper lines (operations,
    schemas, multi-line flow values, block scalars) are skipped by indentation.
    """
    paths = []
    in_paths = False
    key_indent = None
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        indent = len(line) - len(line.lstrip(" "))
        if indent == 0:
            in_paths = re.match(r"^paths\s*:\s*(#.*)?$", stripped) is not None
            continue
        if not in_paths:
            continue
        if key_indent is None:
            key_indent = indent
        if indent < key_indent:
            raise ValueError("bad indentation under paths: %r" % line)
        if indent == key_indent:
            match = re.match(r"""^(["']?)(/[^"']*)\1\s*:\s*(#.*)?$""", stripped)
            if match is None:
                raise ValueError("not a path key under paths: %r" % line)
            paths.append(match.group(2))
    return paths


def listed_endpoints():
    """The paths `vistrel -h` lists under "API Endpoints:-"."""
    code, out, err = harness.run_cli("-h")
    if code != 0:
        raise AssertionError("vistrel -h failed (%d): %s %s" % (code, out, err))
    head, sep, listing = out.partition("API Endpoints:-\n")
    if not sep:
        raise AssertionError("no endpoint listing in: %r" % out)
    # Each row is "<path>:<description>"; continuation lines start with a tab.
    return re.findall(r"^(/[^:\s]*):", listing, re.MULTILINE)


def read_openapi():
    with open(OPENAPI_FILE, encoding="utf-8") as f:
        return f.read()


class OpenApiPathsTest(unittest.TestCase):
    def test_paths_are_exactly_the_listed_endpoints(self):
        documented = documented_paths(read_openapi())
        listed = listed_endpoints()
        self.assertEqual(len(listed), 15, listed)
        self.assertEqual(len(documented), len(set(documented)), "a path is documented twice")
        self.assertEqual(sorted(documented), sorted(listed))

    def test_reader_sees_nested_keys_and_values_as_nothing(self):
        text = (
            "openapi: 3.0.3\n"
            "info:\n"
            "  description: |\n"
            "    /not_a_path: in a block scalar\n"
            "paths:\n"
            "  # comment\n"
            "  /a:\n"
            "    post:\n"
            "      description: '/b: nested'\n"
            "      example: [1,\n"
            "        2]\n"
            "  \"/c\":\n"
            "    post: {}\n"
            "components:\n"
            "  /d: {}\n")
        self.assertEqual(documented_paths(text), ["/a", "/c"])


@unittest.skipIf(yaml is None, "PyYAML is not installed")
class OpenApiDocumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = yaml.safe_load(read_openapi())

    def test_line_reader_agrees_with_yaml(self):
        self.assertEqual(documented_paths(read_openapi()), list(self.doc["paths"]))
        self.assertTrue(str(self.doc["openapi"]).startswith("3."))

    def assertReplyMatches(self, reply, expected, where):
        """Equal, but floats within a relative 1e-6 (distances depend on the BLAS)."""
        if isinstance(expected, float) and isinstance(reply, (int, float)):
            self.assertTrue(math.isclose(reply, expected, rel_tol=1e-6),
                            "%s: %r != %r" % (where, reply, expected))
        elif isinstance(expected, dict):
            self.assertIsInstance(reply, dict, where)
            self.assertEqual(sorted(reply), sorted(expected), where)
            for key in expected:
                self.assertReplyMatches(reply[key], expected[key], "%s.%s" % (where, key))
        elif isinstance(expected, list):
            self.assertIsInstance(reply, list, where)
            self.assertEqual(len(reply), len(expected), where)
            for i, (got, want) in enumerate(zip(reply, expected)):
                self.assertReplyMatches(got, want, "%s[%d]" % (where, i))
        else:
            self.assertEqual(reply, expected, where)

    def test_examples_are_what_the_service_answers(self):
        # The documented examples are one session on a fresh service, in path order.
        with harness.Service() as service:
            for path, item in self.doc["paths"].items():
                self.assertEqual(list(item), ["post"], path)
                operation = item["post"]
                body = operation.get("requestBody", {}).get("content", {}).get(
                    "application/json", {})
                if "example" in body:
                    requests = [("ok", body["example"])]
                else:
                    requests = [(name, ex["value"]) for name, ex in body["examples"].items()]
                reply_doc = operation["responses"]["200"]["content"]["text/html"]
                for name, request in requests:
                    if "example" in reply_doc:
                        expected = reply_doc["example"]
                    else:
                        examples = reply_doc["examples"]
                        expected = examples[name if name in examples else "ok"]["value"]
                    reply = service.call(path, request)
                    self.assertReplyMatches(reply, expected, "%s (%s)" % (path, name))


if __name__ == "__main__":
    unittest.main()
