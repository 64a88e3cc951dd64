"""Drives the real vistrel binary: one-shot command lines and a served instance
on a loopback port. Standard library only.

The binary comes from the environment variable VISTREL_BIN.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
FACES_FILE = os.path.join(HERE, os.pardir, "data", "face-descriptors.json")

# faiss 1.7.3's index reader does not free the objects it has built so far
# when a damaged file makes it throw; in sanitizer builds LeakSanitizer would
# fail the service at exit for those bytes, which are lost inside faiss.
LSAN_SUPPRESSIONS = "leak:faiss::read_\n"

SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer", "runtime error:")

START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
REQUEST_TIMEOUT = 60.0
# The service writes its console from threads of its own, a few milliseconds
# after the request that wrote it: its output is read once it has not grown
# for this long.
CONSOLE_QUIET = 0.1

Reply = namedtuple("Reply", "status headers body")


def binary():
    path = os.environ.get("VISTREL_BIN")
    if not path:
        raise RuntimeError("VISTREL_BIN must name the vistrel binary")
    return path


def sanitized():
    """True when the binary runs under a sanitizer: its allocator keeps freed
    memory in quarantine, so resident memory says nothing then."""
    if os.environ.get("VISTREL_SANITIZED") == "1":
        return True
    linked = subprocess.run(["ldd", binary()], capture_output=True, text=True).stdout
    return "libasan" in linked or "libtsan" in linked


def free_port():
    """A TCP port that nothing listens on right now (on any IPv4 address)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def run_cli(*args, stdin=b"", cwd=None, timeout=60, env=None):
    """Runs the binary once, env added to its environment; returns
    (returncode, stdout, stderr) as text."""
    done = subprocess.run([binary(), *map(str, args)], input=stdin, cwd=cwd,
                          capture_output=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return (done.returncode, done.stdout.decode("utf-8", "replace"),
            done.stderr.decode("utf-8", "replace"))


def load_faces():
    """Items of the face descriptor fixture: photo, face, person, descriptor."""
    with open(FACES_FILE, encoding="utf-8") as f:
        return json.load(f)


def _read_reply(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    data = b"".join(chunks)
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise ConnectionError("no complete HTTP reply: %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Reply(status, headers, body)


class Service:
    """`vistrel -s -p <free port>` running in `cwd` until stopped.

    Reply headers are keyed by their lower-case names; env adds to the
    service's environment; preexec_fn runs in the service's process before
    the binary (to set its limits).
    """

    def __init__(self, *extra_args, cwd=None, env=None, preexec_fn=None):
        self._own_dir = None
        self._preexec_fn = preexec_fn
        if cwd is None:
            self._own_dir = tempfile.mkdtemp(prefix="vistrel-e2e-")
            cwd = self._own_dir
        self.cwd = cwd
        # Logs live apart from cwd so that tests see only the service's files there.
        self._log_dir = tempfile.mkdtemp(prefix="vistrel-e2e-log-")
        self._result = None
        self._killed = False
        self._hung = False
        self.proc = None
        suppressions = os.path.join(self._log_dir, "lsan.supp")
        with open(suppressions, "w") as f:
            f.write(LSAN_SUPPRESSIONS)
        self._env = dict(os.environ)
        self._env["LSAN_OPTIONS"] = ":".join(
            filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + suppressions]))
        self._env.update(env or {})
        try:
            self._start(extra_args)
        except BaseException:
            self._cleanup()
            raise

    def _start(self, extra_args):
        # The port can be taken between free_port() and the bind: try again.
        for _ in range(5):
            self.port = free_port()
            self._out_path = os.path.join(self._log_dir, "stdout")
            self._err_path = os.path.join(self._log_dir, "stderr")
            with open(self._out_path, "wb") as out, open(self._err_path, "wb") as err:
                self.proc = subprocess.Popen(
                    [binary(), "-s", "-p", str(self.port), *map(str, extra_args)],
                    stdin=subprocess.PIPE, stdout=out, stderr=err, cwd=self.cwd, env=self._env,
                    preexec_fn=self._preexec_fn)
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline:
                if "Serving on port " in self._read(self._out_path):
                    return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
            else:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError("service did not start: %r %r" % (self.stdout(), self.stderr()))
            if "already in use" not in self._read(self._out_path):
                raise RuntimeError("service ended at start-up (%s): %r %r"
                                   % (self.proc.returncode, self.stdout(), self.stderr()))
        raise RuntimeError("no free port found")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        returncode, _, stderr = self.stop()
        self._cleanup()
        # A service that the test killed (kill()) ends by SIGKILL; any other
        # ending but status 0, a shutdown that had to be cut short, or any
        # sanitizer report is a fault. A killed service skips LeakSanitizer's
        # check at exit, so only a kill the test asked for is let pass.
        if exc_type is None:
            if self._hung:
                raise AssertionError("service did not stop within %s s of Enter; killed:\n%s"
                                     % (STOP_TIMEOUT, stderr[-4000:]))
            reports = [mark for mark in SANITIZER_REPORTS if mark in stderr]
            expected = -signal.SIGKILL if self._killed else 0
            if reports or returncode != expected:
                raise AssertionError("service ended with status %s, reports %s:\n%s"
                                     % (returncode, reports, stderr[-4000:]))
        return False

    def kill(self):
        """Ends the service by SIGKILL at once, as a crash would."""
        self._killed = True
        self.proc.kill()
        self.proc.wait()

    def _cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._own_dir:
            shutil.rmtree(self._own_dir, ignore_errors=True)
        shutil.rmtree(self._log_dir, ignore_errors=True)

    def _read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def rss_kib(self, field="VmRSS"):
        """The service's resident memory (VmRSS) or its peak (VmHWM), in KiB,
        or another number field of /proc/<pid>/status, such as Threads."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError("no %s for the service" % field)

    def _settled(self, path):
        """The file's text once the service has stopped writing to it."""
        deadline = time.monotonic() + REQUEST_TIMEOUT
        size = os.path.getsize(path)
        while self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(CONSOLE_QUIET)
            grown = os.path.getsize(path)
            if grown == size:
                break
            size = grown
        return self._read(path)

    def stdout(self):
        return self._settled(self._out_path)

    def stderr(self):
        return self._settled(self._err_path)

    def request(self, path, body=b"", method="POST", raw=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        if raw is None:
            raw = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
                   "Connection: close\r\n\r\n" % (method, path, self.port, len(body))
                   ).encode("latin-1") + body
        with socket.create_connection(("127.0.0.1", self.port), timeout=REQUEST_TIMEOUT) as s:
            s.sendall(raw)
            return _read_reply(s)

    def call(self, path, obj):
        return json.loads(self.request(path, json.dumps(obj).encode("utf-8")).body)

    def stop(self):
        """Sends Enter and waits; (returncode, stdout, stderr). Idempotent."""
        if self._result is None:
            try:
                self.proc.stdin.write(b"\n")
                self.proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._hung = True
                self.proc.kill()
                self.proc.wait()
            self._result = (self.proc.returncode, self.stdout(), self.stderr())
        return self._result


DIM = 128


def f32(value):
    """value rounded to the nearest 32-bit float, as the store keeps it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def vector(seed):
    """A distinct embedding for each seed; every value is exact as a 32-bit
    float, and so are squared distances between two such vectors."""
    return [((seed * 131 + j * 7) % 97 - 48) / 64 for j in range(DIM)]


def squared_distance(a, b):
    return sum((f32(x) - f32(y)) ** 2 for x, y in zip(a, b))


def compact(obj):
    """JSON text as the service writes it: compact, sorted keys, raw UTF-8."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False).encode("utf-8")


class NotifySocket:
    """A datagram socket standing in for systemd's notify socket."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def receive(self, timeout):
        """The next message as {variable: value}, or None after timeout."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        message = dict(line.split("=", 1) for line in data.split("\n") if line)
        self.messages.append(message)
        return message

    def wait_for(self, variable, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.receive(deadline - time.monotonic())
            if message is not None and variable in message:
                return message
        raise AssertionError("no %s in %r" % (variable, self.messages))

    def drain(self):
        while self.receive(0.001) is not None:
            pass

    def close(self):
        self.sock.close()


class ServiceTestCase(unittest.TestCase):
    """A fresh service for each test, which must end cleanly (Service.__exit__)."""

    def setUp(self):
        self.svc = Service()
        self.addCleanup(self.svc.__exit__, None, None, None)
