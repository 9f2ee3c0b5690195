#!/usr/bin/python3
"""Whole logons through the logon module on Linux: logonui plays the logon screen with
QuiloCredProv.so, a real `quilo service run` serves the pipe, and the relay peer plays the
phones; everything under a temporary QUILO_SYSROOT. Run by CTest (QUILO_BIN_DIR,
QUILO_SOURCE_DIR); needs root, as the service runs as LocalSystem (uid 0).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

BIN = os.environ.get("QUILO_BIN_DIR", "build/linux/bin")
SRC = os.environ.get("QUILO_SOURCE_DIR", ".")
PIPE = "pipe/QuiloID-logon"
PASSWORD = "correct horse"


def wait_for(what, check, seconds=10.0):
    """Waits for check() to give a true value (the service and the peers are other
    processes: their files and answers are all there is to wait on)."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Peer:
    """The relay with its scripted phones (tools/peers/peer.py) and its control interface."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SRC, "tools/peers/peer.py"), "relay"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = "http://127.0.0.1:%d" % self.port

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + "/_control/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read()
        return json.loads(text) if text else None

    def requests(self, endpoint):
        return self.control("GET", "requests?endpoint=" + endpoint)["requests"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class Installation:
    """One machine: the stand-in's root, quilo's configuration, a paired user, the service."""

    def __init__(self, test, peer):
        self.test = test
        self.peer = peer
        self.root = tempfile.mkdtemp(prefix="qid-e2e-")
        self.env = dict(os.environ, QUILO_SYSROOT=self.root)
        self.env.pop("ProgramData", None)
        self.env.pop("QUILO_SESSION", None)
        self.service = None
        self.service_log = os.path.join(self.root, "service.log")
        self.winsim("machine", "-computer-name", "PC01")
        self.winsim("account", "add", "alice", PASSWORD)
        self.quilo("init", "-relay", peer.url, "-name", "PC01", "-timeout", "20")
        self.data_dir = os.path.join(self.root, "ProgramData", "Quilo ID")
        self.config(number_matching="never")  # the number-matching tests ask for it
        self.link = self.pair("alice")

    def run(self, args, check=True, **kw):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=120, **kw)
        if check and r.returncode != 0:
            raise AssertionError("%s: %d\n%s%s" % (" ".join(args), r.returncode, r.stdout,
                                                   r.stderr))
        return r

    def winsim(self, *args):
        return self.run([os.path.join(BIN, "winsim")] + list(args))

    def quilo(self, *args, check=True):
        return self.run([os.path.join(BIN, "quilo")] + list(args), check=check)

    def config(self, **changes):
        path = os.path.join(self.data_dir, "config.json")
        with open(path) as f:
            c = json.load(f)
        c.update(changes)
        with open(path, "w") as f:
            json.dump(c, f)

    def pair(self, user):
        """A phone of the relay peer paired with the user, as `quilo pair` leaves it."""
        link = self.peer.control("POST", "links", {"user": user, "server_name": user + "@PC01"})
        users = os.path.join(self.data_dir, "users")
        os.makedirs(users, exist_ok=True)
        with open(os.path.join(users, user + ".json"), "w") as f:
            json.dump({"user": user, "devices": [link["enrollment"]]}, f)
        return link

    def phone(self, action, **script):
        self.peer.control("POST", "links/%s/script" % self.link["link_id"],
                          dict(script, action=action))

    def start_service(self):
        with open(self.service_log, "ab") as log:
            self.service = subprocess.Popen([os.path.join(BIN, "quilo"), "service", "run"],
                                            env=self.env, stdout=log, stderr=log)
        wait_for("the logon pipe", lambda: os.path.exists(os.path.join(self.root, PIPE)))

    def stop_service(self):
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(15)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        self.service = None

    def service_lines(self):
        with open(self.service_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def logonui(self, *args, stdin=""):
        return self.run([os.path.join(BIN, "logonui")] + list(args), check=False, input=stdin)

    def close(self):
        self.stop_service()
        shutil.rmtree(self.root, ignore_errors=True)


class Screen:
    """logonui running with its keyboard in the test's hands."""

    def __init__(self, inst, *args):
        self.proc = subprocess.Popen([os.path.join(BIN, "logonui")] + list(args), env=inst.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.out = b""

    def read_until(self, text, seconds=30):
        want = text.encode()
        deadline = time.monotonic() + seconds
        while want not in self.out:
            if time.monotonic() > deadline:
                raise AssertionError("no %r on the screen:\n%s" % (text, self.out.decode()))
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("the screen ended before %r:\n%s" % (text, self.out.decode()))
            self.out += chunk
        return self.out.decode()

    def type(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def finish(self):
        self.proc.stdin.close()
        self.out += self.proc.stdout.read()
        self.proc.stdout.close()
        return self.proc.wait(60), self.out.decode()


class LogonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the service runs as LocalSystem: root only")
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()

    def setUp(self):
        self.peer.control("DELETE", "requests")
        self.peer.control("DELETE", "faults")
        self.inst = Installation(self, self.peer)
        self.addCleanup(self.inst.close)

    def assertShows(self, out, *lines):
        for line in lines:
            self.assertIn(line + "\n", out, "%r not on the screen:\n%s" % (line, out))

    def logins(self):
        return self.peer.requests("create_login")

    def test_console_logon_approved_by_the_phone(self):
        self.inst.start_service()
        r = self.inst.logonui("--user", "alice", "--password", PASSWORD)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertShows(r.stdout, "  · Подтвердите вход в Quilo ID на телефоне…",
                         "Итог: вход разрешён. Windows получает учётные данные:",
                         "  пользователь: alice", "  домен: PC01",
                         "  пароль: защищён, совпадает с введённым")
        self.assertEqual(len(self.logins()), 1)
        self.assertIn("windows login user=alice rhost=console service=windows: allow",
                      self.inst.service_lines())

    def number_logon(self, typed):
        """A logon with number matching; typed(number) is what the user types once the phone
        shows the number. Returns the exit code, the screen and the number."""
        self.inst.config(number_matching="always")
        self.inst.start_service()
        screen = Screen(self.inst, "--user", "alice", "--password", PASSWORD)
        screen.read_until("Число или код: ")
        number = self.peer.control("GET", "number?link_id=%s&wait=10" % self.inst.link["link_id"])
        screen.type(typed(number["number"]))
        code, out = screen.finish()
        return code, out, number["number"]

    def test_number_matching_with_the_typed_answer(self):
        code, out, number = self.number_logon(lambda n: n)
        self.assertEqual(code, 0, out)
        self.assertShows(out, "Пользователь вводит «Число или код»: " + number,
                         "Итог: вход разрешён. Windows получает учётные данные:")

    def test_a_wrong_number_is_refused(self):
        code, out, _ = self.number_logon(lambda n: "%02d" % ((int(n) + 1) % 100))
        self.assertEqual(code, 1, out)
        self.assertShows(out, "Итог: вход не выполнен.", "  ✖ Неверное число. Вход запрещён.")

    def test_offline_code_when_the_relay_is_down(self):
        self.inst.start_service()
        self.peer.control("POST", "faults", {"endpoint": "*", "reset": True})
        screen = Screen(self.inst, "--user", "alice", "--password", PASSWORD)
        shown = screen.read_until("Число или код: ")
        challenge = re.findall(r"[A-Z0-9]{4}-[A-Z0-9]{4}", shown)
        self.assertTrue(challenge, shown)
        code = self.peer.control("POST", "links/%s/offline_code" % self.inst.link["link_id"],
                                 {"challenge": challenge[-1]})["code"]
        screen.type(code)
        status, out = screen.finish()
        self.assertEqual(status, 0, out)
        self.assertShows(out, "Итог: вход разрешён. Windows получает учётные данные:")

    def test_wrong_password_never_reaches_the_phone(self):
        self.inst.start_service()
        r = self.inst.logonui("--user", "alice", "--password", "wrong")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertShows(r.stdout, "  ✖ Неверное имя пользователя или пароль.")
        self.assertNotIn("Подключение к Quilo ID", r.stdout)
        self.assertEqual(self.logins(), [])

    def test_unlock_of_the_session_user(self):
        self.inst.winsim("session", "add", "1", "-user", "alice", "-domain", "PC01")
        self.inst.start_service()
        r = self.inst.logonui("--unlock", "--password", PASSWORD)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertShows(r.stdout, "Экран Windows: разблокировка компьютера",
                         "│ Пользователь: PC01\\alice",
                         "  вид: разблокировка (KerbWorkstationUnlockLogon)")
        self.assertIn("service=windows-unlock: allow", self.inst.service_lines())

    def test_remote_desktop_credential_confirmed_by_the_phone(self):
        self.inst.winsim("reg", "add", FILTER_KEY)
        self.inst.start_service()
        r = self.inst.logonui("--user", "alice", "--password", PASSWORD, "--rdp-from",
                              "203.0.113.7")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertShows(r.stdout, "Плитка Quilo ID приняла учётные данные удалённого подключения.",
                         "Вход начинается сам: учётные данные пришли с удалённым подключением.",
                         "  пароль: не защищён, совпадает с введённым")
        self.assertNotIn("Пользователь вводит «Пароль»", r.stdout)  # no second password
        self.assertNotIn("Проверка пароля", r.stdout)
        self.assertEqual(len(self.logins()), 1)
        self.assertIn("rhost=203.0.113.7 service=windows-rdp: allow", self.inst.service_lines())

    def test_filter_leaves_our_tile_except_in_safe_mode(self):
        self.inst.winsim("reg", "add", FILTER_KEY)
        cases = [("0", None, "Фильтр Quilo ID оставил только плитку «Quilo ID» и скрыл "
                             "«Пароль», «Смарт-карта»."),
                 ("1", None, "Фильтр Quilo ID ничего не скрыл: плитки «Пароль», «Quilo ID», "
                             "«Смарт-карта»."),
                 ("2", "0", "Фильтр Quilo ID оставил только плитку «Quilo ID» и скрыл "
                            "«Пароль», «Смарт-карта».")]
        for safe_mode, bypass, line in cases:
            with self.subTest(safe_mode=safe_mode, bypass=bypass):
                self.inst.winsim("machine", "-safe-mode", safe_mode)
                if bypass is not None:
                    self.inst.winsim("reg", "add", SETTINGS_KEY, "/v", "SafeModeBypass", "/t",
                                     "REG_DWORD", "/d", bypass, "/f")
                r = self.inst.logonui("--user", "alice", "--password", "wrong")
                self.assertShows(r.stdout, line)

    def test_an_impostor_on_the_pipe_is_refused_before_anything_is_sent(self):
        # A process that is not LocalSystem owns the pipe name (the service is not running).
        pipe_dir = os.path.join(self.inst.root, "pipe")
        os.makedirs(pipe_dir, exist_ok=True)
        os.chmod(self.inst.root, 0o755)
        os.chmod(pipe_dir, 0o777)
        impostor = subprocess.Popen(
            ["/usr/bin/python3", "-c", IMPOSTOR, os.path.join(pipe_dir, "QuiloID-logon")],
            stdout=subprocess.PIPE, preexec_fn=lambda: os.setuid(65534))
        self.assertEqual(impostor.stdout.readline(), b"listening\n")
        r = self.inst.logonui("--user", "alice", "--password", PASSWORD)
        self.assertShows(r.stdout, "  ✖ Канал Quilo ID подменён. Вход запрещён.")
        self.assertEqual(impostor.stdout.read(), b"connected; received 0 bytes\n")
        impostor.stdout.close()
        impostor.wait(10)

    def test_service_stopped(self):
        self.inst.start_service()
        self.inst.stop_service()
        r = self.inst.logonui("--user", "alice", "--password", PASSWORD)
        self.assertEqual(r.returncode, 1)
        self.assertShows(r.stdout, "  ✖ Служба Quilo ID не отвечает. Вход невозможен.")

    def test_cancel_during_the_phone_wait_ends_the_relay_poll(self):
        self.inst.phone("ignore")
        self.inst.start_service()
        script = os.path.join(self.inst.root, "answers")
        with open(script, "w") as f:
            f.write("cancel 1\n")
        started = time.monotonic()
        r = self.inst.logonui("--user", "alice", "--password", PASSWORD, "--script", script)
        self.assertShows(r.stdout, "  Пользователь нажимает «Отмена».", "  ✖ Вход отменён.")
        # The service ends the logon as soon as the tile hangs up, not when the phone's time
        # (20 s) is up, and asks the relay no more.
        wait_for("the service's verdict",
                 lambda: "windows login user=alice" in self.inst.service_lines(), seconds=10)
        self.assertLess(time.monotonic() - started, 15)
        polls = len(self.peer.requests("login_status"))
        time.sleep(1.5)
        self.assertEqual(len(self.peer.requests("login_status")), polls)


FILTER_KEY = ("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\"
              "Credential Provider Filters\\{B6444E4A-EF90-45E2-B42C-7402B11C8125}")
SETTINGS_KEY = "HKLM\\SOFTWARE\\Quilo ID\\CredentialProvider"

# Listens on the pipe's socket, takes one connection and reports what it was sent.
IMPOSTOR = r"""
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o666); s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
n = 0
while True:
    b = c.recv(4096)
    if not b: break
    n += len(b)
print("connected; received %d bytes" % n, flush=True)
"""

if __name__ == "__main__":
    unittest.main()
