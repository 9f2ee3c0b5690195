"""HTTP front of the peers: the relay and portal APIs, fault injection, the record of
requests, and the /_control/ interface. Binds 127.0.0.1 only.
"""

import json
import os
import re
import select
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .portal import Portal
from .relay import ABORT_CHECK, Abort, ApiError, Relay, scan_screen

HTML_502 = ("<html><head><title>502 Bad Gateway</title></head>"
            "<body><h1>502 Bad Gateway</h1></body></html>")

# API routes: method, path pattern, endpoint name, role.
API_ROUTES = [
    ("POST", r"/v1/pairings", "create_pairing", "relay"),
    ("GET", r"/v1/pairings/([^/]+)", "pairing_status", "relay"),
    ("POST", r"/v1/requests", "create_login", "relay"),
    ("GET", r"/v1/requests/([^/]+)", "login_status", "relay"),
    ("DELETE", r"/v1/links/([^/]+)", "delete_link", "relay"),
    ("POST", r"/v1/agent/join", "join", "portal"),
    ("GET", r"/v1/agent/sync", "sync", "portal"),
    ("POST", r"/v1/agent/events", "events", "portal"),
    ("POST", r"/v1/agent/update", "update", "portal"),
    ("GET", r"/(.*manifest\.json)", "manifest", "release"),
    ("GET", r"/(.+)", "package", "release"),
]
ENDPOINTS = {r[2] for r in API_ROUTES}
FAULT_KEYS = {"endpoint", "link_id", "status", "error", "body", "content_type", "delay",
              "reset", "redirect", "skip", "count", "path", "truncate", "corrupt", "rate",
              "no_length"}
# Faults of a release file's body (the release role): "truncate" N sends N bytes of it under
# the full Content-Length and closes; "corrupt" flips its last byte (same size, wrong
# digest); "rate" sends it at that many bytes a second; "no_length" leaves out the
# Content-Length (the body ends when the connection closes).
BODY_FAULTS = ("truncate", "corrupt", "rate", "no_length")


class RawBody:
    """A file answer of the release role: bytes as they are on disk."""

    def __init__(self, data, content_type="application/octet-stream"):
        self.data = data
        self.content_type = content_type


def bearer(headers) -> str:
    value = headers.get("Authorization", "")
    return value[7:] if value.startswith("Bearer ") else ""


def _queued_seconds(sock) -> float:
    """How long an accepted connection waited in the listen queue: the kernel's milliseconds
    since the last packet of its handshake or its first data (Linux TCP_INFO); 0 elsewhere."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        last_data_recv, last_ack_recv = struct.unpack_from("2I", info, 52)
        return min(last_data_recv, last_ack_recv) / 1000.0
    except (OSError, AttributeError, struct.error):
        return 0.0


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A burst of clients (hundreds of logons at once) waits in the listen queue instead of
    # having its connections dropped and retried a second later.
    request_queue_size = 1024

    def __init__(self, addr, handler, peer):
        self.peer = peer
        self.reset_sockets = set()
        self.accepted = {}  # socket -> when it arrived, until its handler takes it
        super().__init__(addr, handler)

    def process_request(self, request, client_address):
        self.accepted[request] = time.time() - _queued_seconds(request)
        super().process_request(request, client_address)

    def server_bind(self):
        # Plain TCP bind: no reverse name lookup of the address.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # A client that hangs up early (a cut body, a cancelled long poll) is normal here.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def shutdown_request(self, request):
        if request in self.reset_sockets:
            # SO_LINGER 0 is set: closing now sends a reset instead of a clean end.
            self.reset_sockets.discard(request)
            request.close()
            return
        super().shutdown_request(request)


class PeerServer:
    """Relay (and optionally portal) on 127.0.0.1; start() binds and serves in a thread."""

    def __init__(self, roles=("relay",), relay_token=None, state_path=None, port=0,
                 org_seed=None, org_id="org-1", org_name="Тестовая организация",
                 relay_url="", verbose=False, release_root=None):
        self.cond = threading.Condition(threading.RLock())
        self.roles = set(roles)
        self.release_root = release_root
        self.state_path = state_path
        self.verbose = verbose
        self.relay = Relay(self.cond, relay_token, on_change=self._save)
        self.portal = None
        if "portal" in self.roles:
            self.portal = Portal(self.relay, self.cond, self._save, org_seed, org_id, org_name,
                                 relay_url)
        self.faults = []
        self.record = []
        self.down = None  # None, "reset" or "refuse"
        self._fault_seq = 0
        self._save_lock = threading.Lock()
        self._resume_timer = None
        self._listener_lock = threading.Lock()
        self._listener_closed = False
        self._port = port
        self._httpd = None
        self._thread = None
        if state_path and os.path.exists(state_path):
            with open(state_path, encoding="utf-8") as f:
                state = json.load(f)
            self.relay.load_json(state.get("relay", {}))
            if self.portal and state.get("portal"):
                self.portal.load_json(state["portal"])

    # --- life cycle ----------------------------------------------------

    def start(self):
        self._httpd = _HTTPServer(("127.0.0.1", self._port), _Handler, self)
        self._port = self._httpd.server_address[1]
        self._serve()
        return self

    def _serve(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._port

    def close(self):
        if self._resume_timer:
            self._resume_timer.cancel()
        with self.cond:
            self.down = "closing"
            self.cond.notify_all()
        with self._listener_lock:
            if self._httpd and not self._listener_closed:
                self._httpd.shutdown()
                self._httpd.server_close()
                self._listener_closed = True

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def stop(self, mode="reset", duration=None):
        """Makes the API fail: "reset" resets every API connection, "refuse" also closes
        the listening socket so that connections are refused. Waiting requests are reset.
        With a duration the peer comes back by itself after that many seconds."""
        if mode not in ("reset", "refuse"):
            raise ApiError(400, "mode must be reset or refuse")
        with self.cond:
            self.down = mode
            self.cond.notify_all()
        if mode == "refuse":
            self._close_listener()
        else:
            self._open_listener()
        if self._resume_timer:
            self._resume_timer.cancel()
            self._resume_timer = None
        if duration:
            self._resume_timer = threading.Timer(float(duration), self.resume)
            self._resume_timer.daemon = True
            self._resume_timer.start()
        return {"down": mode, "duration": duration or 0}

    def resume(self):
        with self.cond:
            if self.down == "closing":
                return {"down": "closing"}
            self.down = None
        self._open_listener()
        return {"down": None}

    def _close_listener(self):
        with self._listener_lock:
            if not self._listener_closed:
                self._httpd.shutdown()
                self._httpd.socket.close()
                self._listener_closed = True

    def _open_listener(self):
        with self._listener_lock:
            if self._listener_closed:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind(("127.0.0.1", self._port))
                sock.listen(64)
                self._httpd.socket = sock
                self._serve()
                self._listener_closed = False

    def api_down(self):
        return self.down is not None

    def _save(self):
        if not self.state_path:
            return
        with self._save_lock:
            state = {"relay": self.relay.to_json()}
            if self.portal:
                state["portal"] = self.portal.to_json()
            tmp = self.state_path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(state, f, ensure_ascii=False, indent=1)
            os.replace(tmp, self.state_path)

    # --- faults --------------------------------------------------------

    def add_fault(self, rule):
        unknown = set(rule) - FAULT_KEYS
        if unknown:
            raise ApiError(400, "unknown fault keys: " + ", ".join(sorted(unknown)))
        endpoint = rule.get("endpoint", "*")
        if endpoint != "*" and endpoint not in ENDPOINTS:
            raise ApiError(400, "unknown endpoint %s" % endpoint)
        with self.cond:
            self._fault_seq += 1
            r = {"id": self._fault_seq, "endpoint": endpoint, "skip": 0, "count": None,
                 "hits": 0}
            r.update({k: v for k, v in rule.items() if k != "endpoint"})
            self.faults.append(r)
            return dict(r)

    def clear_faults(self):
        with self.cond:
            self.faults = []
        return {"faults": []}

    def _match_fault(self, endpoint, link_id, path=""):
        with self.cond:
            for r in self.faults:
                if r["endpoint"] not in ("*", endpoint):
                    continue
                if r.get("link_id") and r["link_id"] != link_id:
                    continue
                if r.get("path") and r["path"].strip("/") != path.strip("/"):
                    continue
                if r["skip"] > 0:
                    r["skip"] -= 1
                    continue
                if r["count"] is not None:
                    if r["count"] <= 0:
                        continue
                    r["count"] -= 1
                r["hits"] += 1
                return dict(r)
        return None

    def pause(self, seconds, client_gone=lambda: False) -> bool:
        """Sleeps; False when the peer went down or the client hung up meanwhile."""
        end = time.monotonic() + seconds
        with self.cond:
            while not self.api_down() and not client_gone():
                left = end - time.monotonic()
                if left <= 0:
                    return True
                self.cond.wait(min(left, ABORT_CHECK))
        return False

    # --- record --------------------------------------------------------

    def _record(self, entry):
        with self.cond:
            entry["seq"] = len(self.record) + 1
            self.record.append(entry)
        return entry

    def requests(self, endpoint=None, since=0):
        with self.cond:
            return [dict(e) for e in self.record
                    if e["seq"] > since and endpoint in (None, "", e["endpoint"])]

    def clear_requests(self):
        with self.cond:
            self.record = []
        return {"requests": []}

    # --- dispatch ------------------------------------------------------

    def api(self, endpoint, args, token, body, headers, client_gone=lambda: False):
        def abort():
            return self.api_down() or client_gone()
        if endpoint == "create_pairing":
            return self.relay.create_pairing(token, body)
        if endpoint == "pairing_status":
            return self.relay.pairing_status(args[0], token, args[1], abort)
        if endpoint == "create_login":
            return self.relay.create_login(token, body)
        if endpoint == "login_status":
            return self.relay.login_status(args[0], token, args[1], abort)
        if endpoint == "delete_link":
            return self.relay.delete_link(args[0], token)
        if endpoint == "join":
            return self.portal.join(body)
        if endpoint == "sync":
            return self.portal.sync(token, headers)
        if endpoint == "events":
            return self.portal.upload_events(token, body)
        if endpoint == "update":
            return self.portal.upload_update(token, body)
        if endpoint in ("manifest", "package"):
            return self.release_file(args[0])
        raise ApiError(404, "not found")

    def release_file(self, rel):
        """A file of the repository folder; nothing outside it is ever served."""
        root = os.path.realpath(self.release_root or ".")
        path = os.path.realpath(os.path.join(root, rel))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            raise ApiError(404, "not found")
        with open(path, "rb") as f:
            return RawBody(f.read(), "application/json" if rel.endswith(".json")
                           else "application/octet-stream")

    def control(self, method, path, query, body):
        """One /_control/ call; returns a JSON-ready object."""
        q = {k: v[-1] for k, v in query.items()}
        relay, portal = self.relay, self.portal
        routes = [
            ("GET", r"health", lambda: {"ok": True, "port": self.port,
                                        "roles": sorted(self.roles)}),
            ("POST", r"config", lambda: relay.configure(body)),
            ("GET", r"links", lambda: {"links": relay.list_links()}),
            ("POST", r"links", lambda: relay.create_link(body)),
            ("GET", r"links/([^/]+)", lambda i: relay.get_link(i).describe()),
            ("POST", r"links/([^/]+)/script", lambda i: relay.set_script(i, body)),
            ("POST", r"links/([^/]+)/offline_code", lambda i: relay.offline_code(i, body)),
            ("GET", r"logins", lambda: {"logins": relay.list_logins(q.get("link_id"))}),
            ("POST", r"logins/([^/]+)/answer", lambda i: relay.answer(i, body)),
            ("GET", r"number", lambda: relay.wait_number(q.get("link_id", ""),
                                                         float(q.get("wait", 0)))),
            ("GET", r"pairings", lambda: {"pairings": relay.list_pairings()}),
            ("POST", r"pairings/complete", lambda: relay.complete_pairing(body)),
            ("POST", r"scan", lambda: {"texts": scan_screen(body.get("screen", ""))}),
            ("GET", r"requests", lambda: {"requests": self.requests(
                q.get("endpoint"), int(q.get("since", 0)))}),
            ("DELETE", r"requests", self.clear_requests),
            ("GET", r"faults", lambda: {"faults": [dict(r) for r in self.faults]}),
            ("POST", r"faults", lambda: self.add_fault(body)),
            ("DELETE", r"faults", self.clear_faults),
            ("POST", r"stop", lambda: self.stop(body.get("mode", "reset"), body.get("duration"))),
            ("POST", r"resume", self.resume),
        ]
        if portal:
            routes += [
                ("GET", r"portal", portal.describe),
                ("POST", r"portal/config", lambda: portal.configure(body)),
                ("POST", r"portal/join_tokens", lambda: portal.new_join_token(body)),
                ("GET", r"portal/users", lambda: {"users": portal.describe()["users"]}),
                ("POST", r"portal/users", lambda: portal.add_user(body)),
                ("POST", r"portal/users/([^/]+)", lambda i: portal.set_user(i, body)),
                ("DELETE", r"portal/users/([^/]+)", portal.remove_user),
                ("POST", r"portal/devices", lambda: portal.add_device(body)),
                ("POST", r"portal/revoke", lambda: portal.revoke(body)),
                ("POST", r"portal/bundle", lambda: portal.set_bundle(body)),
                ("GET", r"portal/bundle", lambda: {
                    "payload": portal.bundle_payload(q.get("server_id", "")),
                    "envelope": portal.bundle_for(q.get("server_id", ""))}),
                ("GET", r"portal/events", lambda: self._portal_lists("events", "event_batches")),
                ("DELETE", r"portal/events", lambda: self._clear_portal("events")),
                ("GET", r"portal/updates", lambda: self._portal_lists("updates")),
                ("DELETE", r"portal/updates", lambda: self._clear_portal("updates")),
            ]
        name = path[len("/_control/"):].strip("/")
        known = False
        for m, pattern, fn in routes:
            match = re.fullmatch(pattern, name)
            if match:
                known = True
                if m == method:
                    return fn(*match.groups())
        raise ApiError(405 if known else 404, "no control %s %s" % (method, path))

    def _portal_lists(self, *names):
        keys = {"events": "events", "event_batches": "batches", "updates": "reports"}
        with self.cond:
            return {keys[n]: list(getattr(self.portal, n)) for n in names}

    def _clear_portal(self, what):
        with self.cond:
            if what == "events":
                self.portal.events, self.portal.event_batches = [], []
            else:
                self.portal.updates = []
        return {}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: with Nagle's algorithm the body of an answer
    # on a kept-alive connection waits for the client's delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True
    server_version = "quilo-peer"

    def setup(self):
        super().setup()
        self._accepted = self.server.accepted.pop(self.request, None)

    def parse_request(self):
        # The peer has a request from the moment its line arrived, or for the first request
        # of a connection from the moment the connection entered the listen queue: the wait
        # for the accept, the start of the thread and the reading of the headers are the
        # peer's own time.
        self._received = self._accepted or time.time()
        self._accepted = None
        return super().parse_request()

    def log_message(self, fmt, *args):
        if self.server.peer.verbose:
            sys.stderr.write("peer: " + fmt % args + "\n")

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_DELETE(self):
        self._handle("DELETE")

    def do_PUT(self):
        self._handle("PUT")

    def do_PATCH(self):
        self._handle("PATCH")

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, obj):
        self._send(status, json.dumps(obj, ensure_ascii=False).encode("utf-8"))

    def _client_gone(self) -> bool:
        """True when the client closed its end (a long poll it no longer waits for)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _abort(self, peer, entry):
        """Ends a request cut short while held: the client hung up, or the peer went down."""
        if not peer.api_down() and self._client_gone():
            entry["status"] = "hangup"
            self.close_connection = True
            return None
        entry["status"] = "reset"
        return self._reset()

    def _reset(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.server.reset_sockets.add(self.connection)
        self.close_connection = True

    def _handle(self, method):
        peer = self.server.peer
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, urllib.parse.parse_qs(split.query, keep_blank_values=True)
        raw = self._read_body()
        try:
            body = json.loads(raw) if raw.strip() else None
        except ValueError:
            body = ValueError
        if path.startswith("/_control/"):
            try:
                if body is ValueError or (body is not None and not isinstance(body, dict)):
                    raise ApiError(400, "control body must be a JSON object")
                self._send_json(200, peer.control(method, path, query, body or {}))
            except ApiError as exc:
                self._send_json(exc.status, {"error": exc.message})
            except (ValueError, KeyError, TypeError) as exc:
                self._send_json(400, {"error": "%s: %s" % (type(exc).__name__, exc)})
            return
        self._api(peer, method, path, split.query, query, raw, body)

    def _route(self, peer, method, path):
        allowed = False
        for m, pattern, endpoint, role in API_ROUTES:
            match = re.fullmatch(pattern, path)
            if match and role in peer.roles:
                if m == method:
                    return endpoint, list(match.groups())
                allowed = True
        raise ApiError(405 if allowed else 404,
                       "method not allowed" if allowed else "not found")

    def _api(self, peer, method, path, raw_query, query, raw, body):
        token = bearer(self.headers)
        entry = peer._record({
            "time": time.time(), "received": self._received, "method": method, "path": path, "query": raw_query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": raw.decode("utf-8", "replace"),
            "json": None if body is ValueError else body,
            "endpoint": "", "link_id": peer.relay.link_of_token(token),
            "status": None, "fault": None, "ended": None})
        try:
            self._answer(peer, entry, token, method, path, query, body)
        finally:
            entry["ended"] = time.time()

    def _answer(self, peer, entry, token, method, path, query, body):
        if peer.api_down():
            entry["status"] = "reset"
            return self._reset()
        try:
            endpoint, args = self._route(peer, method, path)
        except ApiError as exc:
            entry["status"] = exc.status
            return self._send_json(exc.status, {"error": exc.message})
        entry["endpoint"] = endpoint
        rule = peer._match_fault(endpoint, entry["link_id"], path)
        if rule:
            entry["fault"] = rule["id"]
            if rule.get("delay") and not peer.pause(float(rule["delay"]), self._client_gone):
                return self._abort(peer, entry)
            if rule.get("reset"):
                entry["status"] = "reset"
                return self._reset()
            if rule.get("redirect"):
                entry["status"] = int(rule.get("status") or 307)
                return self._send(entry["status"], b"", "text/plain",
                                  [("Location", rule["redirect"])])
            if rule.get("status"):
                entry["status"] = status = int(rule["status"])
                if "body" in rule:
                    text = rule["body"]
                    ctype = rule.get("content_type") or (
                        "text/html" if text.lstrip().startswith("<") else "text/plain")
                    return self._send(status, text.encode("utf-8"), ctype)
                if status == 502 and "error" not in rule:
                    return self._send(status, HTML_502.encode(), "text/html")
                message = rule.get("error", self.responses.get(status, ("error",))[0].lower())
                return self._send_json(status, {"error": message})
        if endpoint in ("pairing_status", "login_status"):
            try:
                args.append(int(query.get("wait", ["0"])[-1]))
            except ValueError:
                args.append(0)
        try:
            if body is ValueError:
                raise ApiError(400, "body is not JSON")
            status, obj = 200, peer.api(endpoint, args, token, body, self.headers,
                                        self._client_gone)
        except ApiError as exc:
            status, obj = exc.status, {"error": exc.message}
        except Abort:
            return self._abort(peer, entry)
        entry["status"] = status
        if isinstance(obj, RawBody):
            return self._send_raw(obj, rule if rule and any(k in rule for k in BODY_FAULTS)
                                  else {})
        self._send_json(status, obj)

    def _send_raw(self, raw, fault):
        data = raw.data
        if fault.get("corrupt") and data:
            data = data[:-1] + bytes([data[-1] ^ 0xFF])
        self.send_response(200)
        self.send_header("Content-Type", raw.content_type)
        if not fault.get("no_length"):
            self.send_header("Content-Length", str(len(data)))
        if fault:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if "truncate" in fault:
            data = data[:int(fault["truncate"])]
        rate = float(fault.get("rate") or 0)
        if not rate:
            self.wfile.write(data)
            return
        step = max(1, int(rate / 10))
        for i in range(0, len(data), step):
            if not self.server.peer.pause(step / rate):
                return self._reset()
            self.wfile.write(data[i:i + step])
            self.wfile.flush()
