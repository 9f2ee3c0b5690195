"""A machine joined to the portal: its user's phone is the portal's certified one, and when
the portal revokes that certificate, the next logon after a sync no longer reaches the
phone. Both logons reach the portal's journal."""

import unittest

from scenario import USER, Scenario


class PortalTest(Scenario):
    def test_revoked_certificate_between_two_logons(self):
        s = self.stage
        self.install(pair=None, portal=True)
        portal = s.relay.portal
        portal.add_user({"unix_user": USER})
        device = portal.add_device({"unix_user": USER, "device_name": s.device_name,
                                    "script": {"action": "ignore"}})
        s.app.adopt(device["link_id"])
        s.admin("quilo", "sync")

        ran = self.logon()
        self.assertIn("Итог: вход разрешён.", ran.out)
        self.assertEqual(self.logins()[-1]["link_id"], device["link_id"])

        portal.revoke({"cert_id": device["cert_id"]})
        s.admin("quilo", "sync")
        ran = self.logon(expect=1)
        self.assertIn("  ✖ Для этой учётной записи нет телефона в Quilo ID.\n", ran.out)
        self.assertEqual(len(self.logins()), 1)  # the revoked phone was not asked

        s.admin("quilo", "sync")  # uploads what the journal holds
        results = [(e["user"], e["result"]) for e in portal.events]
        self.assertEqual(results, [(USER, "allow"), (USER, "deny")])


if __name__ == "__main__":
    unittest.main()
