"""A small client for the Vistrel face-embedding service (standard library only).

    from vistrel_client import VistrelClient

    client = VistrelClient("127.0.0.1", 5100)
    client.save(descriptor, "alice")
    client.reindex()                  # saves are searched only after a reindex
    client.identify(other_descriptor)  # "alice", or None when nobody is close

Every method sends one request and raises VistrelError when the service refuses
it or cannot be reached (VistrelUnreachable). The service answers every request
with HTTP status 200 and puts failures in the body, so the body is what is
checked here.
"""

import http.client
import json
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

__all__ = ["VistrelClient", "VistrelError", "VistrelUnreachable", "Match", "MATCH_THRESHOLD"]

# Face descriptors of one person lie within Euclidean distance 0.6 of each
# other; the service reports squared distances, hence 0.6 ** 2.
MATCH_THRESHOLD = 0.36


class VistrelError(Exception):
    """The service answered a request with an error.

    `path` is the endpoint, `message` the service's text and `reply` the whole
    reply (a dict, or the raw text when the reply was not JSON).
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


class Match(NamedTuple):
    """The nearest indexed entry: its entry index, squared distance and tag."""

    index: int
    distance: float
    meta: str


def _vector(values: Sequence[float]) -> List[float]:
    # float() accepts numpy scalars too, so numpy arrays need no special case.
    return [float(v) for v in values]


class VistrelClient:
    def __init__(self, host: str = "127.0.0.1", port: int = 5100, timeout: float = 30.0):
        self.host = host
        self.port = port
        self.timeout = timeout

    def _post(self, path: str, body: Any) -> Any:
        # The service closes the connection after each reply: one connection per call.
        payload = json.dumps(body, allow_nan=False).encode("utf-8")
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            conn.request("POST", path, body=payload,
                         headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            text = response.read().decode("utf-8", errors="replace")
        except (OSError, http.client.HTTPException) as e:
            reason = str(e) or type(e).__name__
            raise VistrelUnreachable(
                path, f"no reply from the service at {self.host}:{self.port} ({reason})") from e
        finally:
            conn.close()
        if response.status != 200:
            raise VistrelError(path, f"HTTP status {response.status}: {text.strip()}", text)
        try:
            return json.loads(text)
        except ValueError:
            # "invalid endpoint" is the one plain-text reply.
            raise VistrelError(path, text.strip(), text) from None

    def _call(self, path: str, body: Any) -> dict:
        reply = self._post(path, body)
        if not isinstance(reply, dict):
            raise VistrelError(path, f"unexpected reply {reply!r}", reply)
        if "error" in reply:
            raise VistrelError(path, str(reply["error"]), reply)
        # /load_database answers a bad "filename" with the error text under
        # "message"; every successful "message" is "ok".
        if "message" in reply and reply["message"] != "ok":
            raise VistrelError(path, str(reply["message"]), reply)
        return reply

    # Embeddings

    def save(self, embedding: Sequence[float], meta: str = "") -> int:
        """Stores one embedding (128 numbers) with its tag; answers its entry index."""
        body = {"embedding": _vector(embedding), "meta": meta}
        return self._call("/save_embedding", body)["index"]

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
        return self._call("/save_embedding", body)["index"]

    def search(self, embedding: Sequence[float]) -> Match:
        """The indexed entry nearest to `embedding`, as of the last reindex or load."""
        reply = self._call("/search_embedding", {"embedding": _vector(embedding)})
        return Match(reply["index"], reply["distance"], reply["meta"])

    def identify(self, embedding: Sequence[float],
                 max_distance: float = MATCH_THRESHOLD) -> Optional[str]:
        """The tag of the nearest entry when its squared distance is below
        `max_distance`, else None."""
        match = self.search(embedding)
        if match.index < 0 or match.distance >= max_distance:
            return None
        return match.meta

    def get(self, index: int) -> Tuple[List[float], str]:
        """The stored values and tag of entry `index`."""
        reply = self._call("/get_embedding", {"index": int(index)})
        return reply["embedding"], reply["meta"]

    def reindex(self) -> None:
        """Rebuilds the search index over every stored entry."""
        self._call("/reindex", {})

    # The database as a whole

    def print_database(self) -> None:
        """Makes the service print its entries as a table on its standard output."""
        self._call("/print_database", {})

    def clear(self) -> None:
        """Drops every entry and the index; call reindex() or load() before searching."""
        self._call("/clear_database", {})

    def dump(self, filename: Optional[str] = None) -> int:
        """Saves the database as <filename>.index and <filename>.db on the
        service's machine, relative to its working directory ("database" when
        no name is given); answers the size of the .db file."""
        body = {} if filename is None else {"filename": filename}
        return self._call("/dump_database", body)["filesize"]

    def load(self, filename: str) -> None:
        """Replaces the database with the pair saved under `filename`."""
        self._call("/load_database", {"filename": filename})

    def echo(self, obj: Any) -> dict:
        """The request object as the service read it, with "echoed": true."""
        reply = self._post("/echo", obj)
        # An echoed object may hold an "error" member of its own; only the
        # dispatcher's error reply lacks "echoed".
        if not isinstance(reply, dict) or reply.get("echoed") is not True:
            message = reply.get("error") if isinstance(reply, dict) else None
            raise VistrelError("/echo", str(message if message is not None else reply), reply)
        return reply
