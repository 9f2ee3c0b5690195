"""The relay: pairings, links, login requests and the scripted phone behind each link.

All state lives under one condition variable shared with the portal, so long polls wake
on any change. Login answers are planned when a request arrives (the phone signs at once)
and become visible at their answer time; expiry follows the request's TTL.
"""

import secrets
import socket
import time

from cryptography.hazmat.primitives.asymmetric import ec, x25519

from . import phonecrypto as pc
from .phone import ACTIONS, Phone, new_id, new_token
from .screen import ScanError, scan

PAIRING_TTL = 300
MAX_WAIT = 60
ABORT_CHECK = 0.05  # seconds between checks of a held long poll's client


class ApiError(Exception):
    """An HTTP error answer: status and the text of its "error" field."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Abort(Exception):
    """The peer went down (the connection is reset) or the client hung up while the request
    waited."""


def check_script(spec) -> dict:
    if not isinstance(spec, dict) or spec.get("action") not in ACTIONS:
        raise ApiError(400, "action must be one of " + ", ".join(ACTIONS))
    delay = spec.get("delay", 0)
    if not isinstance(delay, (int, float)) or delay < 0:
        raise ApiError(400, "delay must be a number of seconds")
    out = {"action": spec["action"], "delay": float(delay)}
    if "signature" in spec:
        out["signature"] = str(spec["signature"])
    return out


def scan_screen(screen: str) -> list:
    """The texts of the QR codes in a console drawing, as the phone's camera reads them."""
    try:
        return scan(screen)
    except ScanError as exc:
        raise ApiError(500, str(exc))


def scan_one(screen: str) -> str:
    found = scan_screen(screen)
    if len(found) != 1:
        raise ApiError(400, "the screen shows %d readable QR codes" % len(found))
    return found[0]


class Link:
    def __init__(self, phone, origin, user="", server_name="", offline=None, script=None):
        self.link_id = new_id("lnk")
        # Tokens start with the link ID and a dot, as portal links must.
        self.link_token = self.link_id + "." + new_token()
        self.phone = phone
        self.origin = origin
        self.user = user
        self.server_name = server_name
        self.offline = offline  # how the phone derives its offline secret, or None
        self.cert_id = ""
        self.created_at = int(time.time())
        self.deleted = False
        self.script = script or {"action": "approve", "delay": 0.0}
        self.queue = []

    def next_action(self) -> dict:
        return self.queue.pop(0) if self.queue else dict(self.script)

    def describe(self) -> dict:
        return {"link_id": self.link_id, "link_token": self.link_token,
                "public_key": self.phone.public_key, "device_name": self.phone.device_name,
                "offline_key": self.phone.offline_key, "user": self.user,
                "server_name": self.server_name, "origin": self.origin, "cert_id": self.cert_id,
                "deleted": self.deleted, "script": self.script, "queued": list(self.queue),
                "offline": self.offline}

    def to_json(self) -> dict:
        obj = self.describe()
        obj["phone"] = self.phone.to_json()
        obj["created_at"] = self.created_at
        return obj

    @classmethod
    def from_json(cls, obj):
        link = cls(Phone.from_json(obj["phone"]), obj["origin"], obj.get("user", ""),
                   obj.get("server_name", ""), obj.get("offline"), obj.get("script"))
        link.link_id, link.link_token = obj["link_id"], obj["link_token"]
        link.cert_id, link.deleted = obj.get("cert_id", ""), obj.get("deleted", False)
        link.created_at = obj.get("created_at", link.created_at)
        return link


class Relay:
    def __init__(self, cond, relay_token=None, on_change=None, clock=time.time):
        self.cond = cond
        self.relay_token = relay_token or ""
        self.on_change = on_change or (lambda: None)
        self.clock = clock
        self.pairing_ttl = PAIRING_TTL
        self.max_wait = MAX_WAIT
        self.next_codes = []
        self.links = {}
        self.pairings = {}
        self.logins = {}
        self.portal_offline = None  # set by the portal: (link, server_id) -> (secret, server name)
        # Called with each new login request, under the lock (they must not block): the
        # phone application's notifications.
        self.watchers = []

    # --- helpers -------------------------------------------------------

    def _link_by_token(self, token) -> Link:
        for link in self.links.values():
            if not link.deleted and token and link.link_token == token:
                return link
        raise ApiError(401, "unauthorized")

    def link_of_token(self, token):
        """Link ID that a bearer token belongs to, for fault rules; "" when none."""
        with self.cond:
            for link in self.links.values():
                if token and link.link_token == token:
                    return link.link_id
        return ""

    def _wait(self, wait, state, next_event, abort):
        """Holds until state() is not None, the wait ends, or abort() (the peer went down or
        the client hung up). abort() is asked at least every ABORT_CHECK seconds."""
        deadline = self.clock() + max(0, min(wait, self.max_wait))
        while True:
            now = self.clock()
            st = state(now)
            if st is not None or now >= deadline:
                return st
            if abort():
                raise Abort()
            self.cond.wait(max(0.001, min(deadline, next_event(), now + ABORT_CHECK) - now))

    def watch(self, fn):
        with self.cond:
            self.watchers.append(fn)

    def unwatch(self, fn):
        with self.cond:
            if fn in self.watchers:
                self.watchers.remove(fn)

    def add(self, link: Link) -> Link:
        with self.cond:
            self.links[link.link_id] = link
            self.cond.notify_all()
        self.on_change()
        return link

    def get_link(self, link_id) -> Link:
        link = self.links.get(link_id)
        if link is None:
            raise ApiError(404, "no link %s" % link_id)
        return link

    # --- relay API -----------------------------------------------------

    def create_pairing(self, token, body):
        if self.relay_token and token != self.relay_token:
            raise ApiError(401, "relay token required")
        if not isinstance(body, dict) or not isinstance(body.get("server_name"), str):
            raise ApiError(400, "server_name required")
        with self.cond:
            code = self.next_codes.pop(0) if self.next_codes else pc.new_challenge()
            now = self.clock()
            p = {"pairing_id": new_id("pair"), "code": code, "poll_token": new_token(),
                 "server_name": body["server_name"], "created_at": now,
                 "expires_at": int(now + self.pairing_ttl), "result": None}
            self.pairings[p["pairing_id"]] = p
            self.cond.notify_all()
        return {"pairing_id": p["pairing_id"], "code": code, "poll_token": p["poll_token"],
                "expires_at": p["expires_at"]}

    def _pairing_state(self, p, now):
        if p["result"] is not None:
            return "completed"
        if now >= p["expires_at"]:
            return "expired"
        return None

    def pairing_status(self, pairing_id, token, wait, abort=lambda: False):
        with self.cond:
            p = self.pairings.get(pairing_id)
            if p is None:
                raise ApiError(404, "not found")
            if not token or token != p["poll_token"]:
                raise ApiError(401, "unauthorized")
            st = self._wait(wait, lambda now: self._pairing_state(p, now),
                            lambda: p["expires_at"], abort)
            out = {"status": st or "pending"}
            if st == "completed":
                out.update({k: v for k, v in p["result"].items() if v})
            return out

    def create_login(self, token, body):
        with self.cond:
            link = self._link_by_token(token)
            if not isinstance(body, dict):
                raise ApiError(400, "JSON object required")
            for key in ("user", "host", "remote_addr", "service", "nonce"):
                if not isinstance(body.get(key), str):
                    raise ApiError(400, "%s must be a text" % key)
            ttl = body.get("ttl_seconds")
            if not isinstance(ttl, int) or isinstance(ttl, bool) or ttl < 1:
                raise ApiError(400, "ttl_seconds must be a positive integer")
            now = self.clock()
            rec = {"request_id": new_id("req"), "link_id": link.link_id, "request": body,
                   "created_at": now, "expires_at": now + ttl,
                   "number_match": bool(body.get("number_match")), "answer": None}
            rec["signing_request"] = pc.SigningRequest(
                rec["request_id"], body["nonce"], link.link_id, body["user"], body["host"],
                body["remote_addr"], body["service"])
            self._plan(rec, link, link.next_action(), now)
            self.logins[rec["request_id"]] = rec
            self.cond.notify_all()
            for fn in self.watchers:
                fn(self._describe_login(rec, now))
            return {"request_id": rec["request_id"], "expires_at": int(rec["expires_at"])}

    def _plan(self, rec, link, spec, now):
        rec["action"] = spec
        action, at = spec["action"], now + spec.get("delay", 0)
        rec["answer"], rec["number"] = None, ""
        if action in ("approve", "bad_signature"):
            req = rec["signing_request"]
            if "signature" in spec:
                sig = spec["signature"]
            elif action == "approve":
                sig = link.phone.sign_approval(req)
            else:
                sig = link.phone.forged_signature(req)
            rec["answer"] = {"status": "approved", "signature": sig, "at": at}
            rec["number"] = pc.match_number(sig)
        elif action in ("deny", "expire"):
            rec["answer"] = {"status": "denied" if action == "deny" else "expired", "at": at}

    def _login_state(self, rec, now):
        a = rec["answer"]
        if a is not None and now >= a["at"]:
            return a
        if now >= rec["expires_at"]:
            return {"status": "expired"}
        return None

    def _login_next(self, rec):
        a = rec["answer"]
        return min(rec["expires_at"], a["at"]) if a else rec["expires_at"]

    def login_status(self, request_id, token, wait, abort=lambda: False):
        with self.cond:
            link = self._link_by_token(token)
            rec = self.logins.get(request_id)
            if rec is None or rec["link_id"] != link.link_id:
                raise ApiError(404, "not found")
            st = self._wait(wait, lambda now: self._login_state(rec, now),
                            lambda: self._login_next(rec), abort)
            if st is None:
                return {"status": "pending"}
            out = {"status": st["status"]}
            if st["status"] == "approved":
                out["signature"] = st["signature"]
            return out

    def delete_link(self, link_id, token):
        with self.cond:
            link = self.links.get(link_id)
            if link is None or link.deleted:
                raise ApiError(404, "not found")
            if token != link.link_token:
                raise ApiError(401, "unauthorized")
            link.deleted = True
            self.cond.notify_all()
        self.on_change()
        return {}

    # --- control -------------------------------------------------------

    def configure(self, body):
        with self.cond:
            if "relay_token" in body:
                self.relay_token = body["relay_token"] or ""
            if "pairing_ttl" in body:
                self.pairing_ttl = float(body["pairing_ttl"])
            if "max_wait" in body:
                self.max_wait = float(body["max_wait"])
            if "pairing_codes" in body:
                self.next_codes = [str(c) for c in body["pairing_codes"]]
            return {"relay_token": self.relay_token, "pairing_ttl": self.pairing_ttl,
                    "max_wait": self.max_wait, "pairing_codes": list(self.next_codes)}

    def create_link(self, body):
        """A phone linked as if paired on this machine; returns what the agent would store."""
        user = body.get("user", "user")
        host = body.get("host") or socket.gethostname()
        server_name = body.get("server_name") or "%s@%s" % (user, host)
        with self.cond:
            name = body.get("device_name") or "Phone %d" % (len(self.links) + 1)
        phone = Phone.from_seed(name, body["seed"].encode()) if body.get("seed") else Phone(name)
        script = check_script(body["script"]) if "script" in body else None
        link = Link(phone, "control", user, server_name, script=script)
        enrollment = {"link_id": link.link_id, "link_token": link.link_token,
                      "public_key": phone.public_key, "device_name": name,
                      "paired_at": int(self.clock()), "server_name": server_name}
        secret = ""
        if body.get("offline", True):
            agent = x25519.X25519PrivateKey.generate()
            salt = secrets.token_bytes(16)
            agent_pub = pc.b64e(pc.raw_public(agent))
            link.offline = {"mode": "standalone", "agent_public_key": agent_pub,
                            "salt_hex": salt.hex(), "server_name": server_name}
            secret = pc.b64e(pc.offline_secret(agent, phone.offline_key, salt))
            enrollment["offline_secret"] = secret
        self.add(link)
        out = link.describe()
        out.update({"offline_secret": secret, "enrollment": enrollment})
        return out

    def set_script(self, link_id, body):
        spec = check_script(body)
        with self.cond:
            link = self.get_link(link_id)
            if body.get("once"):
                link.queue.append(spec)
            else:
                link.script, link.queue = spec, []
            out = link.describe()
        self.on_change()
        return out

    def answer(self, request_id, body):
        """Answers one waiting request now (after the given delay), whatever was planned."""
        spec = check_script(body)
        with self.cond:
            rec = self.logins.get(request_id)
            if rec is None:
                raise ApiError(404, "no request %s" % request_id)
            self._plan(rec, self.links[rec["link_id"]], spec, self.clock())
            self.cond.notify_all()
            return self._describe_login(rec, self.clock())

    def _describe_login(self, rec, now):
        st = self._login_state(rec, now)
        req = rec["signing_request"]
        out = {"request_id": rec["request_id"], "link_id": rec["link_id"],
               "request": rec["request"], "created_at": rec["created_at"],
               "expires_at": rec["expires_at"], "number_match": rec["number_match"],
               "action": rec["action"], "status": st["status"] if st else "pending",
               "signing_payload": pc.signing_payload("approve", req).decode("utf-8"),
               "signature": "", "number": ""}
        if st and st["status"] == "approved":
            out["signature"], out["number"] = st["signature"], rec["number"]
        return out

    def list_logins(self, link_id=None):
        with self.cond:
            now = self.clock()
            return [self._describe_login(r, now) for r in self.logins.values()
                    if link_id in (None, "", r["link_id"])]

    def wait_number(self, link_id, wait):
        """Number shown for the newest approved request of a link, waiting for it."""
        def state(now):
            recs = [r for r in self.logins.values() if link_id in ("", r["link_id"])]
            if recs:
                st = self._login_state(recs[-1], now)
                if st and st["status"] == "approved":
                    return recs[-1]
            return None

        def next_event():
            recs = [r for r in self.logins.values() if link_id in ("", r["link_id"])]
            return self._login_next(recs[-1]) if recs else self.clock() + 1

        with self.cond:
            rec = self._wait(wait, state, next_event, lambda: False)
            if rec is None:
                raise ApiError(404, "no approved request")
            return self._describe_login(rec, self.clock())

    def complete_pairing(self, body):
        """The phone joins a pending pairing, by pairing URI (QR), by the QR code in a console
        drawing (screen: the URI is read off the drawing) or by typed code."""
        params = None
        uri = body.get("uri", "")
        if body.get("screen"):
            uri = scan_one(body["screen"])
        if uri:
            try:
                params = pc.parse_pairing_uri(uri, strict=not body.get("lenient"))
            except ValueError as exc:
                raise ApiError(400, str(exc))
            code = params["code"]
        else:
            code = body.get("code", "")
        if not code:
            raise ApiError(400, "uri or code required")
        tamper = body.get("tamper", "")
        with self.cond:
            now = self.clock()
            matches = [p for p in self.pairings.values()
                       if pc.normalize_code(p["code"]) == pc.normalize_code(code)]
            pending = [p for p in matches if self._pairing_state(p, now) is None]
            if not pending:
                raise ApiError(409 if matches else 404, "no pending pairing with code %s" % code)
            p = pending[-1]
            server = params["server"] if params else p["server_name"]
            name = body.get("device_name") or "Phone %d" % (len(self.links) + 1)
        phone = Phone(name)
        script = check_script(body["script"]) if "script" in body else None
        link = Link(phone, "pairing", server.split("@")[0], server, script=script)
        result = {"link_id": link.link_id, "link_token": link.link_token,
                  "public_key": phone.public_key, "device_name": name,
                  "offline_key": "", "confirm": ""}
        phone_secret = b""
        if params and params["k"]:
            k, agent_pub = params["k"], pc.b64e(params["opk"])
            result["offline_key"] = phone.offline_key
            result["confirm"] = pc.b64e(pc.pair_confirm(k, code, phone.public_key,
                                                        phone.offline_key, agent_pub, server))
            link.offline = {"mode": "standalone", "agent_public_key": agent_pub,
                            "salt_hex": k.hex(), "server_name": server}
            phone_secret = pc.offline_secret(phone.offline_priv, agent_pub, k)
        self._tamper(result, tamper, code, server)
        with self.cond:
            if self._pairing_state(p, self.clock()) is not None:
                raise ApiError(409, "pairing %s no longer pending" % p["pairing_id"])
            self.links[link.link_id] = link
            p["result"] = result
            self.cond.notify_all()
        self.on_change()
        out = dict(result)
        out.update({"pairing_id": p["pairing_id"], "server_name": server, "uri": uri,
                    "safety_code": pc.safety_code(p["code"], phone.public_key),
                    "offline_secret": pc.b64e(phone_secret) if phone_secret else ""})
        return out

    @staticmethod
    def _tamper(result, tamper, code, server):
        if not tamper:
            return
        if tamper == "swap_public_key":
            result["public_key"] = Phone("x").public_key
        elif tamper == "bad_public_key":
            other = ec.generate_private_key(ec.SECP384R1())
            result["public_key"] = pc.public_key_text(other.public_key())
        elif tamper in ("bad_confirm", "long_confirm"):
            mac = bytearray(pc.b64d(result["confirm"])) if result["confirm"] else bytearray(32)
            if tamper == "bad_confirm":
                mac[0] ^= 0x01
            else:
                mac.append(0)
            result["confirm"] = pc.b64e(bytes(mac))
        elif tamper == "no_confirm":
            result["confirm"] = ""
        elif tamper == "no_offline_key":
            result["offline_key"] = ""
        elif tamper == "send_keys":
            phone_off = Phone("x").offline_key
            result["offline_key"] = result["offline_key"] or phone_off
            result["confirm"] = result["confirm"] or pc.b64e(pc.pair_confirm(
                secrets.token_bytes(16), code, result["public_key"], result["offline_key"],
                phone_off, server))
        else:
            raise ApiError(400, "unknown tamper %s" % tamper)

    def offline_code(self, link_id, body):
        challenge = pc.canonical_challenge(body.get("challenge", ""))
        with self.cond:
            link = self.get_link(link_id)
            off = link.offline
        if not off:
            raise ApiError(409, "link %s has no offline key" % link_id)
        if off["mode"] == "portal":
            secret, server_name = self.portal_offline(link, body.get("server_id", ""))
        else:
            secret = pc.offline_secret(link.phone.offline_priv, off["agent_public_key"],
                                       bytes.fromhex(off["salt_hex"]))
            server_name = off["server_name"]
        return {"link_id": link_id, "challenge": challenge, "server_name": server_name,
                "code": pc.offline_code(secret, challenge, server_name, link_id)}

    def list_links(self):
        with self.cond:
            return [link.describe() for link in self.links.values()]

    def list_pairings(self):
        with self.cond:
            now = self.clock()
            return [{"pairing_id": p["pairing_id"], "code": p["code"],
                     "server_name": p["server_name"], "expires_at": p["expires_at"],
                     "status": self._pairing_state(p, now) or "pending",
                     "result": p["result"]} for p in self.pairings.values()]

    def to_json(self):
        with self.cond:
            return {"relay_token": self.relay_token,
                    "links": [link.to_json() for link in self.links.values()]}

    def load_json(self, obj):
        with self.cond:
            self.relay_token = self.relay_token or obj.get("relay_token", "")
            for item in obj.get("links", []):
                link = Link.from_json(item)
                self.links[link.link_id] = link
