"""Tests of the peers: the agent's side of every exchange is played here over HTTP, and
signatures are checked with cryptography directly rather than through phonecrypto."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519

from quilo_peers import phonecrypto as pc
from quilo_peers import screen
from quilo_peers.app import APPROVE, DENY, IGNORE, PhoneApp
from quilo_peers.server import PeerServer

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "..", "server", "internal", "protocol", "testdata")


def call(port, method, path, body=None, token=None, headers=None, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    hdrs = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        hdrs["Content-Type"] = "application/json"
    if token:
        hdrs["Authorization"] = "Bearer " + token
    try:
        conn.request(method, path, data, hdrs)
        resp = conn.getresponse()
        raw = resp.read()
    finally:
        conn.close()
    try:
        obj = json.loads(raw)
    except ValueError:
        obj = raw.decode("utf-8", "replace")
    return resp.status, obj, resp


def ok(port, method, path, body=None, token=None):
    status, obj, _ = call(port, method, path, body, token)
    if status != 200:
        raise AssertionError("%s %s: %d %s" % (method, path, status, obj))
    return obj


def login_body(**extra):
    body = {"user": "alice", "host": "alice-pc", "remote_addr": "10.1.2.3",
            "service": "windows-rdp", "nonce": pc.b64url(os.urandom(24)), "ttl_seconds": 30}
    body.update(extra)
    return body


def verify_approval(public_key_text, request_id, link_id, body, signature):
    """The agent's check, written with cryptography only."""
    pub = serialization.load_der_public_key(base64.b64decode(public_key_text))
    payload = "\n".join(["belvorin/v2", request_id, body["nonce"], link_id, body["user"],
                         body["host"], body["remote_addr"], body["service"], "approve"])
    pub.verify(base64.b64decode(signature), payload.encode(), ec.ECDSA(hashes.SHA256()))


class ScreenTest(unittest.TestCase):
    def test_drawing_rows(self):
        text = ("\nОтсканируйте QR-код\n\n"
                "  \x1b[97;40m█▀▄ \x1b[0m\n"
                "  \x1b[97;40m▄▄▀█\x1b[0m\n"
                "\n  ██\n")
        self.assertEqual(screen.drawing(text), [[0, 0, 1, 1, 0, 0], [0, 0, 1, 0, 1, 0],
                                                [0, 0, 0, 0, 1, 1], [0, 0, 1, 1, 0, 1]])
        self.assertEqual(screen.drawing("no drawing\n"), [])


class VectorsTest(unittest.TestCase):
    def test_committed_vectors_match_generator(self):
        sys.path.insert(0, TESTDATA)
        import gen_vectors
        with open(os.path.join(TESTDATA, "vectors.json"), encoding="utf-8") as f:
            committed = f.read()
        self.assertEqual(gen_vectors.render(gen_vectors.build()), committed,
                         "vectors.json is stale: run gen_vectors.py")
        # Readers walk each array with one set of keys.
        for name, entries in json.loads(committed).items():
            if isinstance(entries, list):
                self.assertEqual(len({tuple(sorted(e)) for e in entries}), 1, name)


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.peer = PeerServer(relay_token="rt-1").start()
        self.port = self.peer.port
        self.addCleanup(self.peer.close)

    def link(self, **body):
        return ok(self.port, "POST", "/_control/links", dict({"user": "alice"}, **body))

    def push(self, link, wait=5, **extra):
        body = login_body(**extra)
        created = ok(self.port, "POST", "/v1/requests", body, link["link_token"])
        start = time.monotonic()
        status = ok(self.port, "GET", "/v1/requests/%s?wait=%d" % (created["request_id"], wait),
                    token=link["link_token"])
        return created["request_id"], body, status, time.monotonic() - start

    def test_approval_is_signed_by_the_phone_and_shows_its_number(self):
        link = self.link(script={"action": "approve", "delay": 0.2})
        rid, body, status, elapsed = self.push(link, number_match=True)
        self.assertEqual(status["status"], "approved")
        self.assertGreaterEqual(elapsed, 0.15)
        self.assertLess(elapsed, 2, "long poll returns when the phone answers")
        verify_approval(link["public_key"], rid, link["link_id"], body, status["signature"])
        number = ok(self.port, "GET", "/_control/number?link_id=%s&wait=1" % link["link_id"])
        digest = hashlib.sha256(b"belvorin-number\n" + status["signature"].encode()).digest()
        self.assertEqual(number["number"], "%02d" % (int.from_bytes(digest[:2], "big") % 100))
        self.assertTrue(number["number_match"])

    def test_empty_remote_address_is_signed_as_sent(self):
        link = self.link()
        rid, body, status, _ = self.push(link, remote_addr="")
        verify_approval(link["public_key"], rid, link["link_id"], body, status["signature"])

    def test_scripted_answers(self):
        cases = [({"action": "deny"}, "denied", 0),
                 ({"action": "expire", "delay": 0.1}, "expired", 0),
                 ({"action": "ignore"}, "expired", 1),   # relay expires it at its TTL
                 ({"action": "bad_signature"}, "approved", 0)]
        for script, want, ttl_wait in cases:
            with self.subTest(script=script):
                link = self.link(script=script)
                rid, body, status, elapsed = self.push(link, wait=4, ttl_seconds=1)
                self.assertEqual(status["status"], want)
                self.assertGreaterEqual(elapsed + 0.05, ttl_wait)
                if script["action"] == "bad_signature":
                    with self.assertRaises(InvalidSignature):
                        verify_approval(link["public_key"], rid, link["link_id"], body,
                                        status["signature"])
                else:
                    self.assertNotIn("signature", status)

    def test_once_script_then_default_and_manual_answer(self):
        link = self.link(script={"action": "ignore"})
        ok(self.port, "POST", "/_control/links/%s/script" % link["link_id"],
           {"action": "deny", "once": True})
        self.assertEqual(self.push(link, wait=0)[2]["status"], "denied")
        rid, _, status, _ = self.push(link, wait=0)
        self.assertEqual(status["status"], "pending")
        ok(self.port, "POST", "/_control/logins/%s/answer" % rid, {"action": "approve"})
        status = ok(self.port, "GET", "/v1/requests/%s?wait=2" % rid, token=link["link_token"])
        self.assertEqual(status["status"], "approved")

    def test_client_hanging_up_ends_a_long_poll(self):
        link = self.link(script={"action": "ignore"})
        created = ok(self.port, "POST", "/v1/requests", login_body(ttl_seconds=60),
                     link["link_token"])
        sock = socket.create_connection(("127.0.0.1", self.port))
        sock.sendall(("GET /v1/requests/%s?wait=25 HTTP/1.1\r\nHost: x\r\n"
                      "Authorization: Bearer %s\r\n\r\n"
                      % (created["request_id"], link["link_token"])).encode())
        def polls(held):
            for _ in range(200):
                rec = ok(self.port, "GET", "/_control/requests?endpoint=login_status")["requests"]
                if rec and (rec[0]["status"] is None) == held:
                    return rec
                time.sleep(0.01)
            return rec
        polls(held=True)
        closed = time.time()
        sock.close()
        polls = polls(held=False)
        self.assertEqual(polls[0]["status"], "hangup")
        self.assertLess(polls[0]["ended"] - closed, 1)

    def test_tokens_are_checked(self):
        link = self.link()
        other = self.link()
        rid = ok(self.port, "POST", "/v1/requests", login_body(), link["link_token"])["request_id"]
        cases = [("POST", "/v1/requests", login_body(), "nope", 401),
                 ("GET", "/v1/requests/%s" % rid, None, other["link_token"], 404),
                 ("GET", "/v1/requests/req-unknown", None, link["link_token"], 404),
                 ("POST", "/v1/requests", login_body(ttl_seconds=0), link["link_token"], 400),
                 ("POST", "/v1/pairings", {"server_name": "a@b"}, None, 401),
                 ("POST", "/v1/pairings", {"server_name": "a@b"}, "wrong", 401),
                 ("DELETE", "/v1/links/%s" % link["link_id"], None, other["link_token"], 401),
                 ("GET", "/v1/nothing", None, None, 404),
                 ("PUT", "/v1/requests", None, None, 405)]
        for method, path, body, token, want in cases:
            with self.subTest(method=method, path=path, token=token):
                status, obj, _ = call(self.port, method, path, body, token)
                self.assertEqual(status, want)
                self.assertIsInstance(obj.get("error"), str)
        ok(self.port, "DELETE", "/v1/links/%s" % link["link_id"], token=link["link_token"])
        status, _, _ = call(self.port, "POST", "/v1/requests", login_body(), link["link_token"])
        self.assertEqual(status, 401, "a deleted link has no working token")

    def start_pairing(self):
        created = ok(self.port, "POST", "/v1/pairings", {"server_name": "alice@alice-pc"}, "rt-1")
        self.assertEqual(set(created), {"pairing_id", "code", "poll_token", "expires_at"})
        return created

    def test_qr_pairing_completes_with_confirmation_and_offline_secret(self):
        ok(self.port, "POST", "/_control/config", {"pairing_codes": ["k7qx92md"]})
        p = self.start_pairing()
        self.assertEqual(p["code"], "k7qx92md")
        k, agent = os.urandom(16), x25519.X25519PrivateKey.generate()
        opk = agent.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
        uri = pc.pairing_uri(self.peer.url, p["code"], "alice@alice-pc", k, opk)
        status = ok(self.port, "GET", "/v1/pairings/%s?wait=0" % p["pairing_id"],
                    token=p["poll_token"])
        self.assertEqual(status, {"status": "pending"})
        phone = ok(self.port, "POST", "/_control/pairings/complete",
                   {"uri": uri, "device_name": "Pixel 8"})
        status = ok(self.port, "GET", "/v1/pairings/%s?wait=5" % p["pairing_id"],
                    token=p["poll_token"])
        self.assertEqual(status["status"], "completed")
        self.assertEqual(status["device_name"], "Pixel 8")
        opk_text = base64.b64encode(opk).decode()
        msg = "\n".join(["belvorin-pair-v2", p["code"].upper(), status["public_key"],
                         status["offline_key"], opk_text, "alice@alice-pc"]).encode()
        self.assertEqual(base64.b64decode(status["confirm"]),
                         hmac.new(k, msg, hashlib.sha256).digest())
        agent_secret = pc.offline_secret(agent, status["offline_key"], k)
        self.assertEqual(pc.b64e(agent_secret), phone["offline_secret"])
        self.assertEqual(phone["safety_code"], pc.safety_code(p["code"], status["public_key"]))
        code = ok(self.port, "POST", "/_control/links/%s/offline_code" % status["link_id"],
                  {"challenge": "7kq2-m9xd"})
        self.assertEqual(code["code"], pc.offline_code(agent_secret, "7KQ2M9XD",
                                                       "alice@alice-pc", status["link_id"]))
        self.assertTrue(status["link_token"].startswith(status["link_id"] + "."))
        # The new link answers pushes like any other.
        self.assertEqual(self.push(status)[2]["status"], "approved")

    def test_manual_pairing_and_tampering(self):
        cases = [("", {"status", "link_id", "link_token", "public_key", "device_name"}),
                 ("send_keys", {"status", "link_id", "link_token", "public_key", "device_name",
                                "offline_key", "confirm"})]
        for tamper, keys in cases:
            with self.subTest(tamper=tamper):
                p = self.start_pairing()
                typed = p["code"][:4].lower() + "-" + p["code"][4:]
                ok(self.port, "POST", "/_control/pairings/complete",
                   {"code": typed, "tamper": tamper})
                status = ok(self.port, "GET", "/v1/pairings/%s?wait=1" % p["pairing_id"],
                            token=p["poll_token"])
                self.assertEqual(set(status), keys)
        p = self.start_pairing()
        uri = pc.pairing_uri(self.peer.url, p["code"], "alice@alice-pc", os.urandom(16),
                             os.urandom(32))
        done = ok(self.port, "POST", "/_control/pairings/complete",
                  {"uri": uri, "tamper": "swap_public_key"})
        status = ok(self.port, "GET", "/v1/pairings/%s" % p["pairing_id"], token=p["poll_token"])
        self.assertNotEqual(done["safety_code"], pc.safety_code(p["code"], status["public_key"]))
        status, obj, _ = call(self.port, "POST", "/_control/pairings/complete", {"uri": uri})
        self.assertEqual(status, 409, "a completed pairing cannot be joined again")
        status, obj, _ = call(self.port, "POST", "/_control/pairings/complete",
                              {"uri": uri.replace("code=", "x=1&code=")})
        self.assertEqual(status, 400, obj)

    def test_screen_without_a_readable_code_is_refused(self):
        self.start_pairing()
        for screen in ("Ожидание телефона…\n", "  \x1b[97;40m██▀▀▄▄  ██\x1b[0m\n" * 3):
            with self.subTest(screen=screen):
                status, obj, _ = call(self.port, "POST", "/_control/pairings/complete",
                                      {"screen": screen})
                self.assertEqual(status, 400, obj)
                self.assertEqual(obj["error"], "the screen shows 0 readable QR codes")

    def test_pairing_expires(self):
        ok(self.port, "POST", "/_control/config", {"pairing_ttl": 0.3})
        p = self.start_pairing()
        start = time.monotonic()
        status = ok(self.port, "GET", "/v1/pairings/%s?wait=5" % p["pairing_id"],
                    token=p["poll_token"])
        self.assertEqual(status["status"], "expired")
        self.assertLess(time.monotonic() - start, 2)

    def test_status_faults(self):
        link = self.link()
        cases = [({"status": 502}, 502, "text/html", None),
                 ({"status": 404, "error": "not found"}, 404, "application/json", "not found"),
                 ({"status": 429}, 429, "application/json", "too many requests"),
                 ({"status": 403, "error": "запрещено"}, 403, "application/json", "запрещено"),
                 ({"status": 503, "body": "busy"}, 503, "text/plain", None)]
        for rule, want, ctype, message in cases:
            with self.subTest(rule=rule):
                ok(self.port, "DELETE", "/_control/faults")
                ok(self.port, "POST", "/_control/faults", dict(rule, endpoint="create_login"))
                status, obj, resp = call(self.port, "POST", "/v1/requests", login_body(),
                                         link["link_token"])
                self.assertEqual(status, want)
                self.assertEqual(resp.getheader("Content-Type"), ctype)
                if message:
                    self.assertEqual(obj, {"error": message})

    def test_fault_skip_count_link_redirect_delay(self):
        a, b = self.link(), self.link()
        ok(self.port, "POST", "/_control/faults",
           {"endpoint": "create_login", "link_id": a["link_id"], "status": 500, "skip": 1,
            "count": 1})
        got = [call(self.port, "POST", "/v1/requests", login_body(), t)[0]
               for t in (a["link_token"], b["link_token"], a["link_token"], a["link_token"])]
        self.assertEqual(got, [200, 200, 500, 200])
        ok(self.port, "POST", "/_control/faults",
           {"endpoint": "login_status", "redirect": "http://example.com/x", "status": 302})
        status, _, resp = call(self.port, "GET", "/v1/requests/x?wait=25", token=a["link_token"])
        self.assertEqual((status, resp.getheader("Location")), (302, "http://example.com/x"))
        ok(self.port, "DELETE", "/_control/faults")
        ok(self.port, "POST", "/_control/faults", {"endpoint": "*", "delay": 0.3})
        start = time.monotonic()
        ok(self.port, "POST", "/v1/requests", login_body(), a["link_token"])
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        status, _, _ = call(self.port, "POST", "/_control/faults", {"endpoint": "bogus"})
        self.assertEqual(status, 400)

    def test_reset_fault_and_stop_modes(self):
        link = self.link(script={"action": "ignore"})
        ok(self.port, "POST", "/_control/faults",
           {"endpoint": "create_login", "reset": True, "count": 1})
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            call(self.port, "POST", "/v1/requests", login_body(), link["link_token"])
        rid = ok(self.port, "POST", "/v1/requests", login_body(), link["link_token"])["request_id"]

        # A long poll in flight is cut when the peer stops; control keeps working in reset mode.
        errors = []

        def poll():
            try:
                call(self.port, "GET", "/v1/requests/%s?wait=20" % rid, token=link["link_token"])
            except (ConnectionError, http.client.HTTPException) as exc:
                errors.append(exc)
        t = threading.Thread(target=poll)
        t.start()
        time.sleep(0.2)
        ok(self.port, "POST", "/_control/stop", {"mode": "reset"})
        t.join(3)
        self.assertFalse(t.is_alive())
        self.assertEqual(len(errors), 1)
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            call(self.port, "GET", "/v1/requests/%s" % rid, token=link["link_token"])
        ok(self.port, "POST", "/_control/resume")

        ok(self.port, "POST", "/_control/stop", {"mode": "refuse", "duration": 0.5})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        time.sleep(0.8)
        self.assertEqual(ok(self.port, "GET", "/v1/requests/%s" % rid,
                            token=link["link_token"])["status"], "pending")

    def test_requests_are_recorded(self):
        link = self.link()
        ok(self.port, "DELETE", "/_control/requests")
        body = login_body()
        call(self.port, "POST", "/v1/requests", body, link["link_token"])
        call(self.port, "GET", "/v1/requests/none?wait=25", token="bad")
        rec = ok(self.port, "GET", "/_control/requests")["requests"]
        self.assertEqual([(r["method"], r["path"], r["query"], r["status"]) for r in rec],
                         [("POST", "/v1/requests", "", 200),
                          ("GET", "/v1/requests/none", "wait=25", 401)])
        self.assertEqual(rec[0]["json"], body)
        self.assertEqual(rec[0]["headers"]["authorization"], "Bearer " + link["link_token"])
        self.assertEqual(rec[0]["headers"]["content-type"], "application/json")
        self.assertEqual(rec[0]["link_id"], link["link_id"])
        only = ok(self.port, "GET", "/_control/requests?endpoint=login_status")["requests"]
        self.assertEqual(len(only), 1)


class PhoneAppTest(unittest.TestCase):
    """The app's buttons answer its own links' notifications; its screens show what the
    agent needs: the number of the signature and the offline code of the shared secret."""

    def setUp(self):
        self.peer = PeerServer().start()
        self.addCleanup(self.peer.close)
        self.shown = []
        self.choices = []
        self.app = PhoneApp(self.peer.relay, self.shown.append, "Телефон Алисы",
                            decide=lambda login: self.choices.pop(0))
        self.addCleanup(self.app.close)
        self.link = ok(self.peer.port, "POST", "/_control/links",
                       {"user": "alice", "script": {"action": "ignore"}})
        self.app.adopt(self.link["link_id"])

    def push(self, **extra):
        created = ok(self.peer.port, "POST", "/v1/requests",
                     login_body(service="windows", remote_addr="console", **extra),
                     self.link["link_token"])
        return ok(self.peer.port, "GET", "/v1/requests/%s?wait=5" % created["request_id"],
                  token=self.link["link_token"])

    def test_buttons_answer_the_notification(self):
        self.choices = [APPROVE, DENY]
        status = self.push(number_match=True)
        self.assertEqual(status["status"], "approved")
        number = self.app.wait_answer(5)["number"]
        self.assertEqual(number, pc.match_number(status["signature"]))
        self.assertIn("alice на alice-pc", self.shown[0])
        self.assertIn("│ вход в Windows", self.shown[0])
        self.assertIn("│ с консоли", self.shown[0])
        self.assertIn("Число для экрана входа:   " + number, self.shown[1])
        self.assertEqual(self.push()["status"], "denied")
        self.assertEqual(self.app.wait_answer(5), {"choice": DENY, "number": ""})
        self.assertIn("Вы отклонили вход.", self.shown[-1])

    def test_ignored_and_foreign_notifications_stay_unanswered(self):
        other = ok(self.peer.port, "POST", "/_control/links",
                   {"user": "bob", "script": {"action": "ignore"}})
        ok(self.peer.port, "POST", "/v1/requests", login_body(), other["link_token"])
        self.choices = [IGNORE]
        created = ok(self.peer.port, "POST", "/v1/requests", login_body(),
                     self.link["link_token"])
        self.assertEqual(self.app.wait_answer(5), {"choice": IGNORE, "number": ""})
        self.assertEqual(len(self.shown), 1)  # bob's request is not on this phone
        status = ok(self.peer.port, "GET", "/v1/requests/%s" % created["request_id"],
                    token=self.link["link_token"])
        self.assertEqual(status["status"], "pending")
        self.assertIsNone(self.app.wait_answer(0))

    def test_emergency_screen_shows_the_code_of_the_shared_secret(self):
        code = self.app.emergency("7kq2 m9xd")
        secret = base64.b64decode(self.link["enrollment"]["offline_secret"])
        self.assertEqual(code, pc.offline_code(secret, "7KQ2M9XD", self.link["server_name"],
                                               self.link["link_id"]))
        self.assertIn("Вызов:  7KQ2-M9XD", self.shown[0])
        self.assertIn("Код:    %s %s" % (code[:4], code[4:]), self.shown[0])


class PortalTest(unittest.TestCase):
    def setUp(self):
        self.peer = PeerServer(("relay", "portal"), org_seed="test-org").start()
        self.port = self.peer.port
        self.addCleanup(self.peer.close)
        self.server_x = x25519.X25519PrivateKey.generate()

    def join(self, **extra):
        token = ok(self.port, "POST", "/_control/portal/join_tokens", {})["token"]
        pub = self.server_x.public_key().public_bytes(serialization.Encoding.Raw,
                                                      serialization.PublicFormat.Raw)
        body = {"token": token + "\n", "hostname": "ws1.corp.example",
                "offline_key": base64.b64encode(pub).decode(), "version": "0.3.0"}
        body.update(extra)
        return token, ok(self.port, "POST", "/v1/agent/join", body)

    def test_join_pins_the_organisation_key(self):
        token, answer = self.join()
        org_key = base64.b64decode(answer["org"]["public_key"])
        fp = base64.urlsafe_b64encode(hashlib.sha256(org_key).digest()[:16]).decode().rstrip("=")
        self.assertEqual(token.split(".")[3], fp)
        self.assertEqual(answer["server_name"], "ws1")
        self.assertEqual(answer["relay_url"], "")
        self.assertTrue(answer["server_token"])
        status, obj, _ = call(self.port, "POST", "/v1/agent/join",
                              {"token": token, "offline_key": answer["org"]["public_key"]})
        self.assertEqual(status, 403, "a join token works once")
        status, _, _ = call(self.port, "POST", "/v1/agent/join",
                            {"token": "pj1.x.y.z", "offline_key": ""})
        self.assertEqual(status, 403)

    def open_doc(self, org_key, env, kind):
        self.assertEqual(env["kind"], kind)
        payload = base64.b64decode(env["payload"])
        msg = b"belvorin-signed/v1\n" + kind.encode() + b"\n" + payload
        key = ed25519.Ed25519PublicKey.from_public_bytes(org_key)
        key.verify(base64.b64decode(env["sig"]), msg)
        return json.loads(payload)

    def test_signed_bundle_with_certified_phone(self):
        _, answer = self.join()
        org_key = base64.b64decode(answer["org"]["public_key"])
        user = ok(self.port, "POST", "/_control/portal/users",
                  {"unix_user": "alice", "policy": {"offline": True, "number_matching": "always"}})
        dev = ok(self.port, "POST", "/_control/portal/devices",
                 {"user_id": user["user_id"], "device_name": "iPhone"})
        ok(self.port, "POST", "/_control/portal/bundle",
           {"update": {"version": "1.4.2", "source": ""}})
        tok = answer["server_token"]
        status, obj, _ = call(self.port, "GET", "/v1/agent/sync", token=tok,
                              headers={"X-Quilo-Version": "0.3.0", "X-Quilo-Mode": "none"})
        self.assertEqual(status, 200, obj)
        bundle = self.open_doc(org_key, obj["bundle"], "agent-bundle")
        self.assertEqual((bundle["org_id"], bundle["server_id"]),
                         (answer["org"]["id"], answer["server_id"]))
        self.assertEqual(bundle["update"]["version"], "1.4.2")
        entry = bundle["users"][0]
        self.assertEqual((entry["unix_user"], entry["policy"]["number_matching"]),
                         ("alice", "always"))
        cert = self.open_doc(org_key, entry["certs"][0], "cert")
        self.assertEqual((cert["id"], cert["user_id"], cert["device_name"]),
                         (dev["cert_id"], user["user_id"], "iPhone"))
        link = obj["links"][cert["id"]]
        self.assertTrue(link["link_token"].startswith(link["link_id"] + "."))
        rec = ok(self.port, "GET", "/_control/requests?endpoint=sync")["requests"][-1]
        self.assertEqual((rec["headers"]["x-quilo-version"], rec["headers"]["x-quilo-mode"]),
                         ("0.3.0", "none"))

        # Push through the portal's own relay, verified with the certified key.
        body = login_body()
        rid = ok(self.port, "POST", "/v1/requests", body, link["link_token"])["request_id"]
        st = ok(self.port, "GET", "/v1/requests/%s?wait=5" % rid, token=link["link_token"])
        verify_approval(cert["public_key"], rid, link["link_id"], body, st["signature"])

        # Offline code: the agent's secret from its own key meets the phone's.
        secret = pc.portal_offline_secret(self.server_x, cert["offline_key"], bundle["org_id"],
                                          bundle["server_id"], cert["id"])
        code = ok(self.port, "POST", "/_control/links/%s/offline_code" % link["link_id"],
                  {"challenge": "22222222"})
        self.assertEqual(code["server_name"], "alice@" + bundle["server_id"])
        self.assertEqual(code["code"], pc.offline_code(secret, "22222222", code["server_name"],
                                                       link["link_id"]))

    def test_bundle_faults_and_revocation(self):
        _, answer = self.join()
        org_key = base64.b64decode(answer["org"]["public_key"])
        tok = answer["server_token"]

        def sync():
            got = ok(self.port, "GET", "/v1/agent/sync", token=tok)
            return self.open_doc(org_key, got["bundle"], "agent-bundle"), got["links"]

        user = ok(self.port, "POST", "/_control/portal/users", {"unix_user": "bob"})
        dev = ok(self.port, "POST", "/_control/portal/devices",
                 {"unix_user": "bob", "no_link": True})
        first, _ = sync()
        ok(self.port, "POST", "/_control/portal/revoke", {"cert_id": dev["cert_id"]})
        second, links = sync()
        self.assertGreater(second["seq"], first["seq"])
        self.assertEqual(links, {})
        self.assertIn(dev["cert_id"], second["revoked"])
        self.assertEqual(second["users"][0]["user_id"], user["user_id"])
        self.assertEqual(len(second["users"][0]["certs"]), 1,
                         "revoked and link-less certificates stay for the agent to drop")
        ok(self.port, "POST", "/_control/portal/bundle",
           {"seq": first["seq"] - 1, "overrides": {"server_id": "srv-other"}})
        lowered, _ = sync()
        self.assertEqual((lowered["seq"], lowered["server_id"]), (first["seq"] - 1, "srv-other"))
        ok(self.port, "POST", "/_control/portal/bundle", {"corrupt": "sig", "overrides": {}})
        with self.assertRaises(InvalidSignature):
            sync()
        self.assertEqual(call(self.port, "GET", "/v1/agent/sync", token="bad")[0], 401)

    def test_events_and_update_reports_are_recorded(self):
        _, answer = self.join()
        tok = answer["server_token"]
        events = [{"id": "e%d" % i, "time": 1, "user": "alice", "remote_addr": "console",
                   "service": "windows", "result": "allow"} for i in range(3)]
        ok(self.port, "POST", "/v1/agent/events", {"events": events[:2]}, tok)
        ok(self.port, "POST", "/_control/faults", {"endpoint": "events", "status": 500, "count": 1})
        status, _, _ = call(self.port, "POST", "/v1/agent/events", {"events": events[2:]}, tok)
        self.assertEqual(status, 500)
        ok(self.port, "POST", "/v1/agent/events", {"events": events[2:]}, tok)
        report = {"from": "0.3.0", "to": "1.4.2", "state": "ok", "time": 5}
        ok(self.port, "POST", "/v1/agent/update", report, tok)
        got = ok(self.port, "GET", "/_control/portal/events")
        self.assertEqual([e["id"] for e in got["events"]], ["e0", "e1", "e2"])
        self.assertEqual([b["count"] for b in got["batches"]], [2, 1])
        reports = ok(self.port, "GET", "/_control/portal/updates")["reports"]
        self.assertEqual(reports, [{"server_id": answer["server_id"], "report": report}])
        self.assertEqual(call(self.port, "POST", "/v1/agent/update", report, "bad")[0], 401)


class StateFileTest(unittest.TestCase):
    def test_links_and_membership_survive_a_restart(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "peer-state.json")
            with PeerServer(("relay", "portal"), state_path=path) as peer:
                link = ok(peer.port, "POST", "/_control/links", {"user": "alice"})
                token = ok(peer.port, "POST", "/_control/portal/join_tokens", {})["token"]
                answer = ok(peer.port, "POST", "/v1/agent/join",
                            {"token": token, "offline_key": pc.b64e(bytes(range(32)))})
                org_key = ok(peer.port, "GET", "/_control/portal")["org_key"]
            with PeerServer(("relay", "portal"), state_path=path) as peer:
                self.assertEqual(ok(peer.port, "GET", "/_control/portal")["org_key"], org_key)
                ok(peer.port, "GET", "/v1/agent/sync", token=answer["server_token"])
                body = login_body()
                rid = ok(peer.port, "POST", "/v1/requests", body, link["link_token"])["request_id"]
                st = ok(peer.port, "GET", "/v1/requests/%s?wait=2" % rid, token=link["link_token"])
                verify_approval(link["public_key"], rid, link["link_id"], body, st["signature"])


class ReleaseTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "agent", "1.0.0"))
        self.pkg = bytes(range(256)) * 40
        with open(os.path.join(self.root, "agent", "1.0.0", "q.msi"), "wb") as f:
            f.write(self.pkg)
        os.makedirs(os.path.join(self.root, "agent", "stable"))
        with open(os.path.join(self.root, "agent", "stable", "manifest.json"), "w") as f:
            f.write('{"kind": "release"}')
        self.peer = PeerServer(("release",), release_root=self.root).start()
        self.addCleanup(self.peer.close)

    def raw(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.peer.port, timeout=10)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            try:
                return resp.status, resp.getheader("Content-Length"), resp.read()
            except http.client.IncompleteRead as exc:
                return resp.status, resp.getheader("Content-Length"), b"CUT:" + exc.partial
        finally:
            conn.close()

    def test_files_and_their_faults(self):
        port = self.peer.port
        self.assertEqual(self.raw("/agent/1.0.0/q.msi")[::2], (200, self.pkg))
        self.assertEqual(self.raw("/agent/stable/manifest.json")[2], b'{"kind": "release"}')
        for missing in ("/agent/2.0.0/q.msi", "/../etc/passwd", "/agent/%2e%2e/%2e%2e/x"):
            self.assertEqual(self.raw(missing)[0], 404, missing)
        self.assertEqual(call(port, "POST", "/agent/1.0.0/q.msi")[0], 405)

        ok(port, "POST", "/_control/faults", {"endpoint": "package", "truncate": 100, "count": 1})
        status, length, body = self.raw("/agent/1.0.0/q.msi")
        self.assertEqual((status, length, body), (200, str(len(self.pkg)), b"CUT:" + self.pkg[:100]))
        ok(port, "POST", "/_control/faults", {"endpoint": "package", "corrupt": True, "count": 1})
        body = self.raw("/agent/1.0.0/q.msi")[2]
        self.assertEqual((len(body), body[:-1]), (len(self.pkg), self.pkg[:-1]))
        self.assertNotEqual(body, self.pkg)
        ok(port, "POST", "/_control/faults", {"endpoint": "package", "no_length": True,
                                               "count": 1})
        self.assertEqual(self.raw("/agent/1.0.0/q.msi")[1:], (None, self.pkg))
        ok(port, "POST", "/_control/faults", {"path": "agent/stable/manifest.json",
                                               "status": 404, "count": 1})
        self.assertEqual(self.raw("/agent/stable/manifest.json")[0], 404)
        self.assertEqual(self.raw("/agent/1.0.0/q.msi")[2], self.pkg)
        ok(port, "POST", "/_control/faults", {"endpoint": "package", "rate": 20000, "count": 1})
        start = time.monotonic()
        self.assertEqual(self.raw("/agent/1.0.0/q.msi")[2], self.pkg)
        self.assertGreater(time.monotonic() - start, 0.3)
        paths = [r["path"] for r in ok(port, "GET", "/_control/requests?endpoint=package")["requests"]]
        self.assertIn("/agent/2.0.0/q.msi", paths)


class ProcessTest(unittest.TestCase):
    def test_peer_prints_port_and_ends_with_stdin(self):
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "peer.py"), "relay"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            first = json.loads(proc.stdout.readline())
            self.assertEqual(set(first), {"port"})
            self.assertEqual(ok(first["port"], "GET", "/_control/health")["roles"], ["relay"])
            self.assertEqual(call(first["port"], "POST", "/v1/agent/join", {})[0], 404)
            proc.stdin.close()
            self.assertEqual(proc.wait(5), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
