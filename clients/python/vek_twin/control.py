"""Thin calls to a twin's control plane (everything under /_tamsel/).

Each call is one HTTP request; a reply of 400 or more raises ControlError
with the status and the twin's message. http.client is used directly, so a
proxy set in the environment is never in the way of a loopback twin.
"""

import http.client
import json
import urllib.parse


class ControlError(Exception):
    """The control plane refused a call: `status` and the twin's `message`."""

    def __init__(self, method, path, status, message):
        super().__init__("%s %s: %d %s" % (method, path, status, message))
        self.method = method
        self.path = path
        self.status = status
        self.message = message


class Control:
    """The control plane of the twin at `addr` (host:port)."""

    def __init__(self, addr, timeout=30.0):
        self.addr = addr
        self.timeout = timeout

    def reset(self, boot=True):
        """Returns the world to the state it booted in; with `boot` (the
        default) the network shaping, the random seed and the egress
        retention too, which a reset with boot=False leaves as they are."""
        self._call("POST", "/_tamsel/reset", {"boot": True} if boot else None)

    def seed(self, document):
        """Merges a seed document (register -> key -> record; a dict or its
        JSON text) into the world, all or nothing."""
        self._call("POST", "/_tamsel/seed", document)

    def scenario(self, name):
        """Resets the world and applies the named scenario."""
        return self._call("POST", "/_tamsel/scenario", {"name": name})

    def clock(self, set=None, advance_ms=None):
        """Sets the world clock (`set`: RFC 3339 text) or advances it."""
        if (set is None) == (advance_ms is None):
            raise ValueError("clock: give exactly one of set and advance_ms")
        body = {"set": set} if set is not None else {"advance_ms": advance_ms}
        return self._call("POST", "/_tamsel/clock", body)

    def network(self, enabled=None, profile=None):
        """The network shaping; with `enabled` or `profile` given, changes
        it first."""
        if enabled is None and profile is None:
            return self._call("GET", "/_tamsel/network")
        body = {}
        if enabled is not None:
            body["enabled"] = enabled
        if profile is not None:
            body["profile"] = profile
        return self._call("POST", "/_tamsel/network", body)

    def inspect(self, register=None, key=None):
        """The world's records: all, one register's, or one record."""
        if key is not None and register is None:
            raise ValueError("inspect: key needs a register")
        return self._call("GET", "/_tamsel/inspect", query={"register": register, "key": key})

    def events(self, since=None, kind=None):
        """The activity log's events (a list), from cursor `since`, of one `kind`."""
        return self._call("GET", "/_tamsel/events", query={"since": since, "kind": kind})["events"]

    def _call(self, method, path, body=None, query=None):
        target = path
        if query:
            given = {k: v for k, v in query.items() if v is not None}
            if given:
                target += "?" + urllib.parse.urlencode(given)
        headers = {"Accept": "application/json"}
        data = None
        if body is not None:
            data = (body if isinstance(body, str) else json.dumps(body)).encode("utf-8")
            headers["Content-Type"] = "application/json"
        elif method == "POST":
            data = b""
        host, _, port = self.addr.rpartition(":")
        conn = http.client.HTTPConnection(host.strip("[]"), int(port), timeout=self.timeout)
        try:
            conn.request(method, target, body=data, headers=headers)
            reply = conn.getresponse()
            raw = reply.read()
        except OSError as err:
            raise ControlError(method, path, 0, "no answer from twin at %s: %s" % (self.addr, err)) from None
        finally:
            conn.close()
        text = raw.decode("utf-8", "replace")
        if reply.status >= 400:
            raise ControlError(method, path, reply.status, _message(text) or reply.reason)
        if not text.strip():
            return None
        try:
            return json.loads(text)
        except ValueError:
            return text


def _message(text):
    try:
        doc = json.loads(text)
    except ValueError:
        return text.strip()
    if isinstance(doc, dict) and isinstance(doc.get("message"), str):
        return doc["message"]
    return text.strip()
