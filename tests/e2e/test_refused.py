"""Logons that the phone or the user's answer refuses: a denial on the phone, and a wrong
number typed after the phone approved (someone else at the keyboard)."""

import unittest

from scenario import DENY, Scenario


class RefusedTest(Scenario):
    def test_denial_on_the_phone_and_a_wrong_number(self):
        self.install()
        self.stage.person.will(DENY)
        ran = self.logon(expect=1)
        self.assertIn("Итог: вход не выполнен.\n  ✖ Вход отклонён на телефоне.\n", ran.out)
        self.assertLogged("windows login user=alice rhost=console service=windows: deny")

        ran = self.logon(expect=1, typist=self.typist(wrong_number=True))
        self.assertIn("  ✖ Неверное число. Вход запрещён.\n", ran.out)
        self.assertLogged("SECURITY: login alice from console approved on the phone but a wrong "
                          "number was entered")
        self.assertNotIn("Windows получает учётные данные", ran.out)


if __name__ == "__main__":
    unittest.main()
