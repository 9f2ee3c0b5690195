"""Logons that go through: at the console, unlocking, over Remote Desktop, each confirmed on
the phone with the number it shows; an exempt account with its password alone."""

import unittest

from scenario import PASSWORD, Scenario


class LogonTest(Scenario):
    def test_console_unlock_and_remote_desktop_confirmed_on_the_phone(self):
        self.install()
        typed = self.typist(password=PASSWORD)  # at the tile, not by option
        cases = [({}, "console", "windows", "с консоли"),
                 ({"password": None, "typist": typed}, "console", "windows", "с консоли"),
                 ({"unlock": True}, "console", "windows-unlock", "с консоли"),
                 ({"rdp_from": "203.0.113.7"}, "203.0.113.7", "windows-rdp",
                  "с адреса 203.0.113.7")]
        for kw, rhost, service, shown in cases:
            with self.subTest(service=service, typed=kw.get("password", "") is None):
                ran = self.logon(**kw)
                self.assertIn("Итог: вход разрешён. Windows получает учётные данные:", ran.out)
                self.assertIn("  пользователь: alice\n", ran.out)
                self.assertIn(", совпадает с введённым\n", ran.out)  # the password Windows gets
                req = self.logins()[-1]
                self.assertTrue(req["number_match"])
                self.assertEqual((req["request"]["remote_addr"], req["request"]["service"]),
                                 (rhost, service))
                self.assertIn("Пользователь вводит «Число или код»: %s\n" % req["number"], ran.out)
                self.assertTrue(shown in self.screen.getvalue(), "the phone shows " + shown)
                self.assertLogged("login alice from %s: number matched" % rhost)
                self.assertLogged("windows login user=alice rhost=%s service=%s: allow" %
                                  (rhost, service))
        self.assertEqual(len(self.logins()), 4)

    def test_exempt_account_logs_on_with_its_password_alone(self):
        self.install()
        self.stage.admin("winsim", "account", "add", "breakglass", PASSWORD)
        ran = self.stage.logon("breakglass", PASSWORD)
        self.assertIn("  пользователь: breakglass\n", ran.out)
        self.assertEqual(self.logins(), [])  # no phone was asked
        self.assertLogged('SECURITY: windows account "breakglass" (session 1, remote false): '
                          "exempt from Quilo ID, password only")


if __name__ == "__main__":
    unittest.main()
