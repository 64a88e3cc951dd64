"""A small client for the Vistrel face-embedding service (standard library only).

    from vistrel_client import VistrelClient

    client = VistrelClient("127.0.0.1", 5100)  # token=...: see below
    client.save(descriptor, "alice")
    client.reindex()                  # saves are searched only after a reindex
    client.identify(other_descriptor)  # "alice", or None when nobody is close

Every method sends one request and raises VistrelError when the service refuses
it, when the reply is not one the service would send (malformed, of the wrong
shape, or larger than max_reply_bytes), or when no complete reply arrives within
the timeout (VistrelUnreachable). The service answers every request with HTTP
status 200 and puts failures in the body, so the body is what is checked here.

A service started with a token file serves only requests that carry its token
(status 401 otherwise, raised as VistrelUnauthorized). The client sends the
token given as `token`, else the one in the environment variable VISTREL_TOKEN,
else the first line of the file that VISTREL_TOKEN_FILE names.
"""

import http.client
import json
import math
import os
import re
import socket
import time
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

__all__ = ["VistrelClient", "VistrelError", "VistrelUnreachable", "VistrelUnauthorized", "Match",
           "MATCH_THRESHOLD", "DEFAULT_MAX_REPLY_BYTES", "printable"]

# Face descriptors of one person lie within Euclidean distance 0.6 of each
# other; the service reports squared distances, hence 0.6 ** 2.
MATCH_THRESHOLD = 0.36

# The largest reply the service sends is a get: 128 numbers and a tag of at
# most 4096 bytes, under 30 KiB even when every byte of the tag is escaped.
DEFAULT_MAX_REPLY_BYTES = 4 * 1024 * 1024

_DIMENSION = 128

# A photo's reply: a few hundred bytes per face, for at most some hundreds of faces.
_PHOTO_REPLY_BYTES = 16 * 1024 * 1024

# Text of a refusal that is not JSON is quoted in the error up to this length.
_QUOTED_CHARS = 300


class VistrelError(Exception):
    """A request failed: the service refused it, or the reply was not one the
    service sends (malformed, of the wrong shape, or too large).

    `path` is the endpoint, `message` the service's text or what was wrong with
    the reply, and `reply` the whole reply when it was read (a dict, or the raw
    text when the reply was not JSON).
    """

    def __init__(self, path: str, message: str, reply: Any = None):
        super().__init__(f"{path}: {message}")
        self.path = path
        self.message = message
        self.reply = reply


class VistrelUnreachable(VistrelError):
    """No reply from the service: nothing listens at the address, the
    connection failed or was closed early, or the reply took longer than the
    client's timeout. `reply` is None."""


class VistrelUnauthorized(VistrelError):
    """The service requires a token and the request carried none, or one it
    refused (HTTP status 401). The message says which, and where the token
    came from; it never holds the token itself."""


# The service reads at most this much of its token file's first line.
_MAX_TOKEN_BYTES = 4096


def _token_from_environment() -> Tuple[Optional[str], str]:
    """The token that VISTREL_TOKEN, else VISTREL_TOKEN_FILE, gives, and where
    it came from; (None, "") when neither is set."""
    token = os.environ.get("VISTREL_TOKEN")
    if token:
        return token, "VISTREL_TOKEN"
    path = os.environ.get("VISTREL_TOKEN_FILE")
    if not path:
        return None, ""
    try:
        with open(path, "rb") as f:
            line = f.readline(_MAX_TOKEN_BYTES + 2)
    except OSError as e:
        raise ValueError(f"VISTREL_TOKEN_FILE: cannot read {path!r}: "
                         f"{e.strerror or type(e).__name__}") from None
    token = line.rstrip(b"\r\n").decode("latin-1")
    if not token:
        raise ValueError(f"VISTREL_TOKEN_FILE: {path!r} holds no token on its first line")
    return token, f"VISTREL_TOKEN_FILE ({path})"


class _ReplyTooLarge(Exception):
    pass


class _ReplyStream:
    """The reply side of one connection, read the way http.client.HTTPResponse
    reads a file: every read fails once the request's deadline has passed
    (socket.timeout) or once more than `limit` bytes have arrived
    (_ReplyTooLarge), so neither a slow nor a huge reply can hold the client
    longer or make it keep more than that."""

    def __init__(self, sock: socket.socket, deadline: float, limit: int):
        self._sock = sock
        self._deadline = deadline
        self._unreceived_allowance = limit
        self._buffer = bytearray()
        self._ended = False

    def makefile(self, mode: str) -> "_ReplyStream":
        return self

    def _receive(self) -> bool:
        """Appends what the next receive brings; False at the end of the stream."""
        if self._ended:
            return False
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out")
        self._sock.settimeout(remaining)
        # One byte past the allowance is enough to know the reply is too large.
        chunk = self._sock.recv(min(65536, self._unreceived_allowance + 1))
        if not chunk:
            self._ended = True
            return False
        self._unreceived_allowance -= len(chunk)
        if self._unreceived_allowance < 0:
            raise _ReplyTooLarge()
        self._buffer += chunk
        return True

    def _take(self, count: int) -> bytes:
        taken = bytes(self._buffer[:count])
        del self._buffer[:count]
        return taken

    def readline(self, limit: int = -1) -> bytes:
        while True:
            end = self._buffer.find(b"\n") + 1
            if end == 0 and 0 <= limit <= len(self._buffer):
                end = limit
            if end > 0 or not self._receive():
                break
        if end == 0:
            end = len(self._buffer)
        return self._take(min(end, limit) if limit >= 0 else end)

    def read(self, size: Optional[int] = -1) -> bytes:
        unbounded = size is None or size < 0
        while (unbounded or len(self._buffer) < size) and self._receive():
            pass
        return self._take(len(self._buffer) if unbounded else size)

    def close(self) -> None:
        pass


def _quoted(text: str) -> str:
    text = text.strip()
    return text if len(text) <= _QUOTED_CHARS else text[:_QUOTED_CHARS] + "..."


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _is_integer(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value: Any) -> bool:
    if isinstance(value, float):
        return math.isfinite(value)
    return _is_integer(value)


def _is_embedding(value: Any) -> bool:
    return (isinstance(value, list) and len(value) == _DIMENSION
            and all(_is_number(v) for v in value))


def _is_ok(value: Any) -> bool:
    return value == "ok"


_OK = {"message": _is_ok}
_NEW_ENTRY = {"index": lambda v: _is_integer(v) and v >= 0}
_FOUND = {"distance": _is_number, "index": lambda v: _is_integer(v) and v >= -1,
          "meta": lambda v: isinstance(v, str)}
_ENTRY = {"embedding": _is_embedding, "meta": lambda v: isinstance(v, str)}


def _is_found(value: Any) -> bool:
    return isinstance(value, dict) and all(
        name in value and valid(value[name]) for name, valid in _FOUND.items())


# The service bounds the results of one /search_embeddings reply to 16 MiB.
_SEARCH_MANY_REPLY_BYTES = 17 * 1024 * 1024
_DUMPED = {"filesize": lambda v: _is_integer(v) and v >= 0, "message": _is_ok}

# Control characters (C0, DEL, C1), the line and paragraph separators, the
# bidirectional formatting characters, lone surrogates (which cannot even be
# encoded for output), and the backslash that starts each escape.
_UNPRINTABLE = re.compile(r"[\\\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e"
                          r"\u2066-\u2069\ud800-\udfff]")


def _escape(found: "re.Match[str]") -> str:
    code = ord(found.group())
    if code == 0x5C:
        return "\\\\"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str) -> str:
    """`text` safe to show on a terminal: control characters and the other
    characters that move the cursor, retitle the window or reorder the line are
    written as escapes (\\x1b, \\u202e) and each backslash is doubled, so the
    result is one line and tells apart a tag holding an escape character from
    one holding the four characters \\x1b."""
    return _UNPRINTABLE.sub(_escape, text)


class Match(NamedTuple):
    """The nearest indexed entry: its entry index, squared distance and tag."""

    index: int
    distance: float
    meta: str


class Counts(NamedTuple):
    """The store's entries, those the index holds (the rest wait for a
    reindex), and the most entries it admits."""

    entries: int
    searchable: int
    limit: int


class MetaCount(NamedTuple):
    """A tag and the number of entries that hold it."""

    meta: str
    entries: int


class MetaPage(NamedTuple):
    """A page of tags in byte order, and the number of distinct tags in all."""

    metas: List[MetaCount]
    total: int


class Deleted(NamedTuple):
    """How many entries a delete removed, and the lowest index it removed:
    indices below `first_moved` still name the same entries, and an entry at
    a higher index i is now at i minus the number of deleted indices below i."""

    deleted: int
    first_moved: int


__all__ += ["Counts", "MetaCount", "MetaPage", "Deleted", "MAX_METAS_PER_PAGE"]


def _is_count(value: Any) -> bool:
    return _is_integer(value) and value >= 0


def _is_meta_counts(value: Any) -> bool:
    return isinstance(value, list) and all(
        isinstance(m, dict) and isinstance(m.get("meta"), str)
        and _is_integer(m.get("entries")) and m["entries"] >= 1 for m in value)


_COUNTS = {"entries": _is_count, "searchable": _is_count, "limit": _is_count}
_METAS = {"metas": _is_meta_counts, "total": _is_count}
_RENAMED = {"renamed": _is_count}
_DELETED = {"deleted": _is_count, "first_moved": _is_count}

# The most tags one list_metas reply holds, and the most bytes each takes
# there: a tag of 4096 bytes, each written as a six-character escape.
MAX_METAS_PER_PAGE = 1000
_LISTED_META_BYTES = 6 * 4096 + 64


def _vector(values: Sequence[float]) -> List[float]:
    # float() accepts numpy scalars too, so numpy arrays need no special case.
    return [float(v) for v in values]


class VistrelClient:
    """One method per endpoint. `timeout` (seconds) bounds each request as a
    whole: connecting, sending and receiving the complete reply.
    `max_reply_bytes` bounds the size of a reply, headers included.

    `token` is sent as "Authorization: Bearer <token>" with every request;
    when it is None or empty, VISTREL_TOKEN or the first line of the file
    VISTREL_TOKEN_FILE names is sent, and no header when neither is set. A
    token that could not travel in a header (empty, or holding anything but
    visible ASCII) and a token file that cannot be read raise ValueError."""

    def __init__(self, host: str = "127.0.0.1", port: int = 5100, timeout: float = 30.0,
                 max_reply_bytes: int = DEFAULT_MAX_REPLY_BYTES, token: Optional[str] = None):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.max_reply_bytes = max_reply_bytes
        if token:
            self._token, self._token_source = token, "the token parameter"
        else:
            self._token, self._token_source = _token_from_environment()
        if self._token is not None and not all("!" <= c <= "~" for c in self._token):
            # Not shown: it would put the secret into a traceback.
            raise ValueError(f"the token from {self._token_source} may hold only visible "
                             "ASCII characters, without spaces")

    def _unreachable(self, path: str, reason: str) -> VistrelUnreachable:
        return VistrelUnreachable(
            path, f"no reply from the service at {self.host}:{self.port} ({reason})")

    def _unauthorized(self, path: str, text: str) -> VistrelUnauthorized:
        if self._token is None:
            message = ("the service requires a token: pass VistrelClient(token=...), or set "
                       "VISTREL_TOKEN or VISTREL_TOKEN_FILE")
        else:
            message = f"the service refused the token from {self._token_source}"
            # Whatever answers may quote the header back; the message may be logged.
            text = text.replace(self._token, "<token>")
        return VistrelUnauthorized(path, f"{message} (HTTP status 401: {_quoted(text)})", text)

    def _exchange(self, path: str, payload: bytes, reply_limit: int,
                  to: Optional[Tuple[str, int]] = None,
                  content_type: str = "application/json") -> Tuple[int, bytes]:
        """Sends one request (to the service, or to the address `to`); answers
        the reply's status and body."""
        deadline = time.monotonic() + self.timeout
        address, port = to or (self.host, self.port)
        host = f"[{address}]" if ":" in address else address
        authorization = "" if self._token is None else f"Authorization: Bearer {self._token}\r\n"
        request = (f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                   f"Content-Type: {content_type}\r\n" + authorization +
                   f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n"
                   ).encode("latin-1") + payload
        # The service closes the connection after each reply: one connection per call.
        with socket.create_connection((address, port), timeout=self.timeout) as sock:
            # sendall's timeout covers the whole send.
            sock.settimeout(max(deadline - time.monotonic(), 1e-3))
            try:
                sock.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                # The service refuses some requests (no token, a body too
                # large) before their body is in, and closes: its reply may
                # still be there to read. When it is not, reading fails too.
                pass
            response = http.client.HTTPResponse(
                _ReplyStream(sock, deadline, reply_limit), method="POST")
            response.begin()
            if response.length is not None and response.length > reply_limit:
                raise _ReplyTooLarge()
            return response.status, response.read()

    def _post(self, path: str, body: Any, reply_limit: Optional[int] = None) -> Any:
        payload = json.dumps(body, allow_nan=False).encode("utf-8")
        status, text = self._reply(path, payload, reply_limit)
        if status != 200:
            raise VistrelError(path, f"HTTP status {status}: {_quoted(text)}", text)
        try:
            return json.loads(text, parse_constant=_refuse_constant)
        except (ValueError, RecursionError):
            # "invalid endpoint" is the one plain-text reply.
            raise VistrelError(path, _quoted(text), text) from None

    def _reply(self, path: str, payload: bytes, reply_limit: Optional[int]) -> Tuple[int, str]:
        """The status and text of the reply to one request; a refusal of the
        token, and no whole reply, raise."""
        if reply_limit is None:
            reply_limit = self.max_reply_bytes
        try:
            status, raw = self._exchange(path, payload, reply_limit)
        except socket.timeout as e:
            raise self._unreachable(
                path, f"no complete reply within the timeout of {self.timeout:g} s") from e
        except http.client.IncompleteRead as e:
            raise self._unreachable(
                path, f"the connection closed {e.expected} bytes before the end of the reply"
            ) from None
        except OSError as e:
            raise self._unreachable(path, str(e) or type(e).__name__) from e
        except _ReplyTooLarge:
            raise VistrelError(path, f"the reply is larger than {reply_limit} bytes "
                                     "(max_reply_bytes)") from None
        except http.client.HTTPException as e:
            raise VistrelError(path, f"malformed HTTP reply ({type(e).__name__}: "
                                     f"{_quoted(str(e))})") from e
        text = raw.decode("utf-8", errors="replace")
        if status == 401:
            raise self._unauthorized(path, text)
        return status, text

    def _call(self, path: str, body: Any, shape: Dict[str, Callable[[Any], bool]],
              reply_limit: Optional[int] = None) -> dict:
        """The reply to a request, which must be an object whose members pass
        the checks in `shape`, one per member name."""
        reply = self._post(path, body, reply_limit)
        if not isinstance(reply, dict):
            raise VistrelError(path, f"unexpected reply {_quoted(repr(reply))}", reply)
        if "error" in reply:
            raise VistrelError(path, str(reply["error"]), reply)
        # /load_database answers a bad "filename" with the error text under
        # "message"; every successful "message" is "ok".
        if "message" in reply and reply["message"] != "ok":
            raise VistrelError(path, str(reply["message"]), reply)
        for name, valid in shape.items():
            if name not in reply or not valid(reply[name]):
                raise VistrelError(path, f"unexpected reply (no valid {name!r}): "
                                         f"{_quoted(repr(reply))}", reply)
        return reply

    # Embeddings

    def save(self, embedding: Sequence[float], meta: str = "") -> int:
        """Stores one embedding (128 numbers) with its tag; answers its entry index."""
        body = {"embedding": _vector(embedding), "meta": meta}
        return self._call("/save_embedding", body, _NEW_ENTRY)["index"]

    def save_batch(self, embeddings: Sequence[Sequence[float]],
                   metas: Optional[Sequence[str]] = None) -> int:
        """Stores several embeddings in order; answers the entry index of the last one.

        On an error the entries before the failing one stay stored. An empty
        batch raises ValueError without asking the service, which would store
        nothing and answer the index of its newest entry as if it had.
        """
        body = {"embeddings": [_vector(e) for e in embeddings]}
        if not body["embeddings"]:
            raise ValueError("save_batch needs at least one embedding")
        if metas is not None:
            body["metas"] = list(metas)
        return self._call("/save_embedding", body, _NEW_ENTRY)["index"]

    def search(self, embedding: Sequence[float]) -> Match:
        """The indexed entry nearest to `embedding`, as of the last reindex or load."""
        reply = self._call("/search_embedding", {"embedding": _vector(embedding)}, _FOUND)
        return Match(reply["index"], float(reply["distance"]), reply["meta"])

    def identify(self, embedding: Sequence[float],
                 max_distance: float = MATCH_THRESHOLD) -> Optional[str]:
        """The tag of the nearest entry when its squared distance is below
        `max_distance`, else None."""
        match = self.search(embedding)
        if match.index < 0 or match.distance >= max_distance:
            return None
        return match.meta

    def search_many(self, embeddings: Sequence[Sequence[float]], k: int = 1,
                    max_distance: Optional[float] = None,
                    metas: Optional[Sequence[str]] = None) -> List[List[Match]]:
        """For each embedding (at most 1000), its `k` nearest indexed entries
        (1 to 100), nearest first: only those whose squared distance is at most
        `max_distance` when it is given, and only those tagged one of `metas`
        when it is given. One request, and one pass over the store for all."""
        body: Dict[str, Any] = {"embeddings": [_vector(e) for e in embeddings], "k": int(k)}
        if max_distance is not None:
            body["max_distance"] = float(max_distance)
        if metas is not None:
            body["metas"] = list(metas)
        count = len(body["embeddings"])
        shape = {"results": lambda v: isinstance(v, list) and len(v) == count and all(
            isinstance(found, list) and len(found) <= k and all(_is_found(m) for m in found)
            for found in v)}
        reply = self._call("/search_embeddings", body, shape,
                           max(self.max_reply_bytes, _SEARCH_MANY_REPLY_BYTES))
        return [[Match(m["index"], float(m["distance"]), m["meta"]) for m in found]
                for found in reply["results"]]

    def verify(self, embedding: Sequence[float], name: str,
               max_distance: float = MATCH_THRESHOLD) -> Optional[Match]:
        """1:1 verification: the entry tagged `name` nearest to `embedding` when
        its squared distance is at most `max_distance`, else None. The search
        reads only the entries of that tag."""
        found = self.search_many([embedding], 1, max_distance, [name])[0]
        return found[0] if found else None

    def identify_photo(self, path: str, photos_host: Optional[str] = None,
                       photos_port: int = 8080) -> dict:
        """The faces of the photo file at `path` (JPEG or PNG, at most 20 MiB),
        found and named by `vistrel-photos serve` at photos_host (this client's
        host by default):photos_port, which answers with this client's token (the
        service's) or its own --api-token-file token. Answers its reply:
        {"width", "height", "faces": [{"box", "score", "quality", "name" (None
        when not named), "distance", "verdict" ("sure", "likely", "unclear",
        "unknown" or "unjudged"), "unjudged", "nearest", "runnerUp"}]}."""
        with open(path, "rb") as f:
            photo = f.read()
        route = "/api/identify"
        to = (photos_host or self.host, int(photos_port))
        try:
            status, raw = self._exchange(route, photo, max(self.max_reply_bytes, _PHOTO_REPLY_BYTES),
                                         to, "application/octet-stream")
        except socket.timeout as e:
            raise VistrelUnreachable(route, f"no complete reply from {to[0]}:{to[1]} within the "
                                            f"timeout of {self.timeout:g} s") from e
        except (OSError, http.client.HTTPException) as e:
            raise VistrelUnreachable(route, f"no reply from {to[0]}:{to[1]} ({e or type(e).__name__})") from e
        except _ReplyTooLarge:
            raise VistrelError(route, "the reply is larger than max_reply_bytes") from None
        text = raw.decode("utf-8", errors="replace")
        try:
            reply = json.loads(text, parse_constant=_refuse_constant)
        except (ValueError, RecursionError):
            raise VistrelError(route, f"HTTP status {status}: {_quoted(text)}", text) from None
        if status == 401:
            raise VistrelUnauthorized(route, str(reply.get("error", text)) if isinstance(reply, dict) else text,
                                      reply)
        if status != 200 or not isinstance(reply, dict) or not isinstance(reply.get("faces"), list):
            message = reply.get("error", text) if isinstance(reply, dict) else text
            raise VistrelError(route, f"HTTP status {status}: {_quoted(str(message))}", reply)
        return reply

    def get(self, index: int) -> Tuple[List[float], str]:
        """The stored values and tag of entry `index`."""
        reply = self._call("/get_embedding", {"index": int(index)}, _ENTRY)
        return [float(v) for v in reply["embedding"]], reply["meta"]

    def reindex(self) -> None:
        """Rebuilds the search index over every stored entry."""
        self._call("/reindex", {}, _OK)

    # The database as a whole

    def print_database(self) -> None:
        """Makes the service print its entries as a table on its standard output."""
        self._call("/print_database", {}, _OK)

    def clear(self) -> None:
        """Drops every entry and the index; call reindex() or load() before searching."""
        self._call("/clear_database", {}, _OK)

    def dump(self, filename: Optional[str] = None) -> int:
        """Saves the database as <filename>.index and <filename>.db on the
        service's machine, relative to its working directory ("database" when
        no name is given); answers the size of the .db file."""
        body = {} if filename is None else {"filename": filename}
        return self._call("/dump_database", body, _DUMPED)["filesize"]

    def load(self, filename: str) -> None:
        """Replaces the database with the pair saved under `filename`."""
        self._call("/load_database", {"filename": filename}, _OK)

    def echo(self, obj: Any) -> dict:
        """The request object as the service read it, with "echoed": true.

        The service writes the object back no longer than this client sent it,
        so the reply may be up to twice the request's size when that is more
        than max_reply_bytes."""
        payload_bytes = len(json.dumps(obj, allow_nan=False).encode("utf-8"))
        reply = self._post("/echo", obj, max(self.max_reply_bytes, 2 * payload_bytes))
        # An echoed object may hold an "error" member of its own; only the
        # dispatcher's error reply lacks "echoed".
        if not isinstance(reply, dict) or reply.get("echoed") is not True:
            message = reply.get("error") if isinstance(reply, dict) else None
            shown = message if message is not None else _quoted(repr(reply))
            raise VistrelError("/echo", str(shown), reply)
        return reply

    # Monitoring

    def health(self) -> dict:
        """The service's health, as a monitor sees it: {"status": "ok"} while
        it serves and its journal is written to, else {"status":
        "unavailable", "reason": why} (HTTP status 503, answered here, not
        raised). With the token the reply also holds "entries", "searchable",
        "limit", "journal_bytes" and "last_checkpoint" (None before the first;
        else its "seconds" and "unix_time"). Asked without a body, which the
        service does not read for it."""
        status, text = self._reply("/health", b"", None)
        try:
            reply = json.loads(text, parse_constant=_refuse_constant)
        except (ValueError, RecursionError):
            reply = None
        if status not in (200, 503) or not isinstance(reply, dict) or \
                reply.get("status") != ("ok" if status == 200 else "unavailable"):
            raise VistrelError("/health", f"unexpected reply (HTTP status {status}: "
                                          f"{_quoted(text)})", text)
        return reply

    # People: the tags the store holds, renamed and removed

    def count(self) -> Counts:
        """How many entries the store holds, how many of them the index holds,
        and the store's limit; costs the same at any store size."""
        reply = self._call("/count_embeddings", {}, _COUNTS)
        return Counts(reply["entries"], reply["searchable"], reply["limit"])

    def list_metas(self, offset: int = 0, count: int = MAX_METAS_PER_PAGE) -> MetaPage:
        """A page of at most `count` (up to 1000) distinct tags with their
        entry counts, in byte order, from position `offset` of that order."""
        body = {"offset": int(offset), "count": int(count)}
        # A page of long tags may pass max_reply_bytes; its size is bounded.
        limit = max(self.max_reply_bytes, max(int(count), 0) * _LISTED_META_BYTES)
        reply = self._call("/list_metas", body, _METAS, limit)
        return MetaPage([MetaCount(m["meta"], m["entries"]) for m in reply["metas"]],
                        reply["total"])

    def all_metas(self) -> Dict[str, int]:
        """Every tag with its entry count, read a page at a time. Tags that
        another client adds, renames or removes meanwhile may be missed or
        seen twice."""
        metas: Dict[str, int] = {}
        offset = 0
        while True:
            page = self.list_metas(offset)
            metas.update(page.metas)
            offset += len(page.metas)
            if not page.metas or offset >= page.total:
                return metas

    def set_meta(self, index: int, meta: str) -> None:
        """Re-tags entry `index`; its values and index stay."""
        self._call("/set_meta", {"index": int(index), "meta": meta}, _OK)

    def rename_meta(self, old: str, new: str) -> int:
        """Re-tags every entry tagged `old` as `new` (merging them with the
        entries already tagged `new`); answers how many were re-tagged."""
        return self._call("/rename_meta", {"from": old, "to": new}, _RENAMED)["renamed"]

    def delete(self, indices: Sequence[int]) -> Deleted:
        """Deletes the entries at `indices` from the store and the index.
        Indices change: see Deleted."""
        body = {"indices": [int(i) for i in indices]}
        reply = self._call("/delete_embeddings", body, _DELETED)
        return Deleted(reply["deleted"], reply["first_moved"])

    def delete_meta(self, meta: str) -> Deleted:
        """Deletes every entry tagged `meta`: forgets that person. Indices
        change: see Deleted."""
        reply = self._call("/delete_embeddings", {"meta": meta}, _DELETED)
        return Deleted(reply["deleted"], reply["first_moved"])
