"""The relay down: a phone paired by QR code lets the user in with the offline code it
computes from the tile's challenge; a phone paired by typed code has no offline secret, and
the user is refused with the hint to pair again."""

import unittest

from scenario import Scenario


class OfflineTest(Scenario):
    def relay_down_logon(self, expect):
        self.stage.relay.stop("refuse")
        return self.logon(expect=expect, typist=self.typist(phone_reachable=False))

    def test_offline_code_stands_in_for_the_phone(self):
        self.install()
        ran = self.relay_down_logon(0)
        self.assertIn("Нет связи с relay. Аварийный вход: в Quilo ID откройте «Аварийный вход», "
                      "введите вызов ", ran.out)
        self.assertIn("Итог: вход разрешён.", ran.out)
        self.assertLogged("offline login alice from console approved with code from "
                          '"Телефон Алисы"')

    def test_without_offline_codes_the_relay_down_refuses(self):
        self.install(pair="manual")
        ran = self.relay_down_logon(1)
        self.assertIn("  ✖ Нет связи с телефоном, а аварийный вход для этого пользователя не "
                      "настроен (нужно повторное сопряжение: quilo pair).\n", ran.out)
        self.assertLogged("offline user=alice: no phone paired for offline login")


if __name__ == "__main__":
    unittest.main()
