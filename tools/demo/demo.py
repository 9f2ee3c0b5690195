#!/usr/bin/python3
"""The whole product on one Linux box: a machine under a temporary system root, a relay and
the user's phone on loopback, and six steps from the installation to a phone-confirmed
Windows logon and back, each shown as the administrator and the user see it and ended with a
verdict.

    demo.py [--interactive] [--bin build/linux/bin]

With --interactive the person at the keyboard plays the user: types the password, presses a
button on the phone, reads the number off the phone and types it. Exit status 0 only when
every step went as shown; a failed step is named, with the service's log and the event log.
"""

import argparse
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from console import Console  # noqa: E402
from machine import SOURCE, Machine  # noqa: E402
from scenes import DENY, Failed, Stage, Typist, failure_report  # noqa: E402

USER, PASSWORD = "alice", "Весна-2024"
RDP_CLIENT = "203.0.113.7"


class Demo:
    def __init__(self, stage, keyboard=None):
        self.s = stage
        self.c = stage.console
        self.keyboard = keyboard

    def typist(self, **kw):
        if self.keyboard:
            return self.keyboard.typist(self.s.app)
        return Typist(self.s.app, **kw)

    def logon(self, **kw):
        typist = self.typist(phone_reachable=kw.pop("phone_reachable", True))
        password = PASSWORD
        if self.keyboard:  # the person types it: at the tile, or into the RDP client
            password = None
            if kw.get("rdp_from"):
                password = self.keyboard.ask("Клиент удалённого рабочего стола › пароль %s: " %
                                             USER, secret=True, fresh=True)
        return self.s.logon(USER, password, typist=typist, **kw)

    def expect_event(self, text, since):
        texts = self.s.m.event_texts()[since:]
        if not any(text in t for t in texts):
            raise Failed("the event log has no line with %r; it has:\n%s" % (text, "\n".join(texts)))

    # --- the steps ------------------------------------------------------------

    def step1(self):
        m = self.s.m
        self.c.say("Компьютер с Windows играет заглушка winsim: всё его состояние — в папке\n"
                   "%s. Учётная запись Windows пользователя %s:" % (m.root, USER))
        self.s.admin("winsim", "account", "add", USER, PASSWORD,
                     display="winsim account add %s %s" % (USER, "•" * len(PASSWORD)))
        relay = self.s.start_relay()
        self.c.say("Relay-сервер на петлевом адресе: %s. За ним — телефон %s с приложением\n"
                   "Quilo ID; его экран — справа:" % (relay.url, USER))
        self.s.app.home()
        return "relay отвечает на %s, приложение телефона открыто" % relay.url

    def step2(self):
        self.s.admin("quilo", "init", "-relay", self.s.relay.url)
        self.c.say("Администратор сопрягает телефон пользователя: quilo рисует QR-код, камера\n"
                   "телефона читает его с экрана.")
        phone = self.s.pair(USER)
        listed = self.s.admin("quilo", "list")
        if phone["link_id"] not in listed.out or "офлайн" not in listed.out:
            raise Failed("quilo list does not show the paired phone with offline access")
        return "телефон «%s» сопряжён с %s, коды безопасности совпали, аварийный вход включён" % (
            self.s.device_name, USER)

    def step3(self):
        self.s.install_service()
        self.s.admin("winsim", "sc", "query", "QuiloID")
        self.s.admin("logonui", "--register")
        self.s.admin("quilo", "setup", "--exempt", "breakglass")
        self.s.admin("quilo", "doctor")
        return "служба QuiloID работает, плитка и фильтр включены, doctor доволен"

    def step4(self):
        since = len(self.s.m.event_texts())
        self.c.say("Пользователь садится за компьютер: консольный вход. Пароль проверяет Windows,\n"
                   "затем служба спрашивает телефон и просит ввести число с его экрана.")
        self.logon()
        self.expect_event("user=%s rhost=console service=windows: allow" % USER, since)
        self.expect_event("number matched", since)
        return "вход разрешён: пароль верен, телефон подтвердил, число совпало"

    def step5(self):
        s, c = self.s, self.c
        since = len(s.m.event_texts())
        c.say("Экран заблокирован; разблокировка тоже требует телефона:")
        self.logon(unlock=True)
        self.expect_event("service=windows-unlock: allow", since)
        c.say("Вход по удалённому рабочему столу с адреса %s (учётные данные приходят от\n"
              "клиента RDP):" % RDP_CLIENT)
        self.logon(rdp_from=RDP_CLIENT)
        self.expect_event("rhost=%s service=windows-rdp: allow" % RDP_CLIENT, since)
        c.say("Кто-то другой знает пароль и пытается войти — владелец телефона отклоняет:")
        s.person.will(DENY)
        refused = self.logon(expect=1)
        if "Вход отклонён на телефоне." not in refused.out:
            raise Failed("the tile does not show the phone's denial")
        c.say("Relay недоступен (сеть упала): телефон не получит запрос. Плитка показывает\n"
              "вызов, приложение на телефоне считает по нему код без сети.")
        s.relay.stop("refuse")
        try:
            offline = self.logon(phone_reachable=False)
        finally:
            s.relay.resume()
        if "Аварийный вход" not in offline.out:
            raise Failed("the tile showed no offline challenge")
        self.expect_event("approved with code from", since)
        return "разблокировка и RDP подтверждены, отказ с телефона соблюдён, аварийный код принят"

    def step6(self):
        s = self.s
        self.c.say("Что записала служба в журнал событий Windows (Application, источник QuiloID):")
        s.show_events(self.first_logon_event)
        s.admin("quilo", "setup", "--rollback")
        s.admin("winsim", "sc", "stop", "QuiloID")
        if not s.m.stop_service():
            raise Failed("the service did not stop")
        state = s.admin("winsim", "sc", "query", "QuiloID")
        if "STOPPED" not in state.out:
            raise Failed("the service manager does not report the service stopped")
        return "вход Windows как прежде, служба остановлена"

    STEPS = [
        ("Relay и телефон пользователя", step1),
        ("quilo init и сопряжение телефона по QR-коду", step2),
        ("Служба, модуль входа, setup и doctor", step3),
        ("Вход на консоли с подтверждением и числом", step4),
        ("Разблокировка, RDP, отказ с телефона, аварийный вход без relay", step5),
        ("Журнал событий, откат и остановка", step6),
    ]

    def play(self):
        self.c.say("Quilo ID: вход в Windows с подтверждением на телефоне — целиком на одном\n"
                   "Linux-компьютере. Программы — из %s (quilo, logonui — экран входа\n"
                   "Windows с модулем QuiloCredProv, winsim — заглушка Windows); relay и телефон —\n"
                   "на петлевом адресе. Шесть шагов: от установки до входа и обратно." %
                   os.path.relpath(self.s.m.bin, SOURCE))
        self.first_logon_event = 0
        for number, (title, step) in enumerate(self.STEPS, 1):
            self.c.heading(number, title)
            if number == 4:
                self.first_logon_event = len(self.s.m.event_texts())
            try:
                verdict = step(self)
            except Failed as exc:
                self.c.verdict(False, "Шаг %d (%s) не удался: %s" % (number, title, exc))
                self.c.output(failure_report(self.s.m))
                return 1
            self.c.verdict(True, verdict)
        self.c.verdict(True, "Все шаги прошли как показано.")
        return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    ap.add_argument("--interactive", action="store_true",
                    help="play the user: password, the phone's buttons, the number")
    ap.add_argument("--bin", default=os.path.join(SOURCE, "build", "linux", "bin"),
                    help="folder of the Linux build's programs")
    args = ap.parse_args(argv)

    if os.geteuid() != 0:
        sys.stderr.write("demo: run it as root: the stand-in of Windows treats uid 0 as "
                         "LocalSystem, whom the service and the logon screen run as\n")
        return 2
    # A stop from outside ends the demo through its clean-up like any failure.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))
    console = Console()
    keyboard = None
    if args.interactive:
        from keyboard import Keyboard
        keyboard = Keyboard(console)
        stage = Stage(Machine(args.bin, name="quilo-demo"), console,
                      decide=keyboard.phone_buttons)
    else:
        stage = Stage(Machine(args.bin, name="quilo-demo"), console)
        stage.person.pause = 0.6
    try:
        return Demo(stage, keyboard).play()
    except KeyboardInterrupt:
        console.verdict(False, "Прервано.")
        return 130
    finally:
        stage.close()
        if keyboard:
            keyboard.close()


if __name__ == "__main__":
    sys.exit(main())
