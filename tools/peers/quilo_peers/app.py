"""The phone application as its owner sees it, for the demo and the end-to-end tests.

The app draws the phone's screen as text: the camera reading a pairing QR code off a console
drawing, each login notification with its two buttons, the number of an approved request,
and the emergency-logon screen with the code it computes from a typed challenge. The relay's
phone behind each of the app's links keeps the keys and signs; the app decides only which
button is pressed, through a decider (a function of the notification: a scripted person) or
a person at the keyboard (the demo's interactive decider).

    app = PhoneApp(peer.relay, show=print, device_name="Телефон Алисы")
    app.scan(pair_output)             # pairs with the QR code the agent drew
    answer = app.wait_answer(30)      # the button pressed for the next notification and,
                                      # for an approval, the number shown
    code = app.emergency("7KQ2-M9XD")  # the offline code for a challenge
    app.close()
"""

import queue
import textwrap
import threading
import time

from . import phonecrypto as pc
from .relay import ApiError, scan_one

WIDTH = 46  # characters inside the phone's frame

# Buttons of a notification and what pressing them sends.
APPROVE, DENY, IGNORE = "approve", "deny", "ignore"

_SERVICES = {"windows": "вход в Windows", "windows-rdp": "вход по удалённому рабочему столу",
             "windows-unlock": "разблокировка Windows"}


def frame(title, lines, width=WIDTH):
    """The phone's screen: a rounded frame with the title in its top edge; long lines wrap."""
    top = "╭─ " + title + " " + "─" * max(0, width - len(title) - 2) + "╮"
    wrapped = [part for line in lines for part in (textwrap.wrap(line, width - 1) or [""])]
    body = ["│ " + line.ljust(width) + "│" for line in wrapped]
    return "\n".join([top] + body + ["╰" + "─" * (width + 1) + "╯"])


def describe_request(login):
    """What the notification says about a login request: who, where, from where."""
    req = login["request"]
    where = "с консоли" if req["remote_addr"] == "console" else "с адреса " + (
        req["remote_addr"] or "неизвестно")
    return ["%s на %s" % (req["user"], req["host"]),
            _SERVICES.get(req["service"], req["service"]), where,
            time.strftime("%H:%M:%S", time.localtime(login["created_at"]))]


class PhoneApp:
    def __init__(self, relay, show, device_name="Телефон", decide=None):
        """show(text) puts one drawn screen on the console; decide(login) returns APPROVE,
        DENY or IGNORE for a notification (default: APPROVE)."""
        self.relay = relay
        self.show = show
        self.device_name = device_name
        self.decide = decide or (lambda login: APPROVE)
        self.links = set()
        self._cond = threading.Condition()
        self._answers = []
        self._inbox = queue.Queue()
        self._worker = threading.Thread(target=self._run, daemon=True)
        self._worker.start()
        relay.watch(self._arrived)

    def close(self):
        self.relay.unwatch(self._arrived)
        self._inbox.put(None)
        self._worker.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- screens -------------------------------------------------------

    def home(self):
        """The app's start screen: the computers it is linked with."""
        with self.relay.cond:
            names = sorted({self.relay.links[i].server_name for i in self.links
                            if i in self.relay.links})
        lines = ["Quilo ID"] + (["  " + n for n in names] or ["Компьютеров пока нет."])
        self.show(frame(self.device_name, lines + ["", "«+» — подключить компьютер"]))

    def scan(self, screen_text):
        """Points the camera at the console: reads the pairing QR code off the drawing, joins
        the pairing and shows the safety code. Returns the relay's completion record."""
        try:
            uri = scan_one(screen_text)
        except ApiError as exc:
            self.show(frame(self.device_name, ["Камера: " + exc.message]))
            raise
        return self._pair({"uri": uri}, "Камера прочитала QR-код: %s")

    def type_code(self, code):
        """Pairs by the code the agent printed, typed by hand (no keys are compared then: no
        emergency logon, and the safety code is all there is to compare)."""
        return self._pair({"code": code}, "Код введён вручную: %s")

    def _pair(self, how, found):
        # Requests of the new link wait for a button of the app instead of a script.
        result = self.relay.complete_pairing(dict(how, device_name=self.device_name,
                                                  script={"action": IGNORE}))
        self.adopt(result["link_id"])
        self.show(frame(self.device_name, [
            "Quilo ID · новый компьютер",
            found % result["server_name"],
            "",
            "Код безопасности:  %s" % result["safety_code"],
            "Сверьте его с кодом на экране компьютера.",
            "Аварийный вход: %s" % ("включён" if result["offline_secret"] else "недоступен"),
        ]))
        return result

    def adopt(self, link_id):
        """Takes the notifications of a link (a phone paired or certified elsewhere)."""
        with self._cond:
            self.links.add(link_id)

    def emergency(self, challenge, link_id=None, server_id=""):
        """The emergency-logon screen: the owner types the challenge, the app shows the code."""
        link_id = link_id or sorted(self.links)[0]
        out = self.relay.offline_code(link_id, {"challenge": challenge, "server_id": server_id})
        self.show(frame(self.device_name, [
            "Quilo ID · аварийный вход (%s)" % out["server_name"],
            "Вызов:  %s" % pc.format_challenge(out["challenge"]),
            "",
            "Код:    %s %s" % (out["code"][:4], out["code"][4:]),
            "Введите его на экране входа.",
        ]))
        return out["code"]

    def wait_answer(self, timeout):
        """What happened to the next notification of the app (after those already taken):
        {"choice": APPROVE, DENY or IGNORE, "number": the number shown for an approval}, or
        None when no notification is handled within the timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
            return self._answers.pop(0)

    # --- notifications -------------------------------------------------

    def _arrived(self, login):
        # Called by the relay under its lock: only queue the notification.
        self._inbox.put(login)

    def _run(self):
        while True:
            login = self._inbox.get()
            if login is None:
                return
            with self._cond:
                ours = login["link_id"] in self.links
            if ours:
                self._notify(login)

    def _notify(self, login):
        self.show(frame(self.device_name, ["Quilo ID · запрос на вход"]
                        + describe_request(login) + ["", "   [ Отклонить ]       [ Разрешить ]"]))
        choice, number = self.decide(login), ""
        if choice != IGNORE and time.time() >= login["expires_at"]:
            self.show(frame(self.device_name, ["Запрос устарел: компьютер больше не ждёт."]))
            choice = IGNORE
        if choice != IGNORE:
            answered = self.relay.answer(login["request_id"], {"action": choice})
            number = answered["number"]
            lines = ["Вы отклонили вход."] if choice == DENY else ["Вы разрешили вход."]
            if answered["number_match"] and choice == APPROVE:
                lines += ["", "Число для экрана входа:   %s" % number]
            self.show(frame(self.device_name, lines))
        with self._cond:
            self._answers.append({"choice": choice, "number": number})
            self._cond.notify_all()
