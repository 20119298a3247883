"""Server notifications, their actions, and the activity stream."""

import unittest

from serverfixture import Client, ServerTestCase, basic

N = "/ocs/v2.php/apps/notifications/api/v2/notifications"
A = "/ocs/v2.php/apps/notifications/api/v2/actions/"
ACT = "/ocs/v2.php/cloud/activity"
OCS = {"OCS-APIREQUEST": "true"}


def note(nid, subject):
    return {"notification_id": nid, "subject": subject, "message": "", "link": "", "datetime": "2026-12-01T10:00:00+00:00",
            "object_type": "", "actions": []}


class ActivityTest(ServerTestCase):
    def get(self, path, headers=None, client=None):
        h = dict(OCS)
        h.update(headers or {})
        return (client or self.client).request("GET", path, headers=h)

    def test_notifications_carry_an_etag_that_answers_304_until_they_change(self):
        self.control("activity", {"notifications": [note(1, "one"), note(2, "two")]})
        r = self.get(N + "?format=json")
        self.assertEqual(r.status, 200)
        self.assertEqual([n["subject"] for n in r.json()["ocs"]["data"]], ["one", "two"])
        self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 200)
        etag = r.header("ETag")
        unchanged = self.get(N + "?format=json", {"If-None-Match": etag})
        self.assertEqual((unchanged.status, unchanged.body), (304, b""))
        self.assertEqual(self.get(N + "?format=json", {"If-None-Match": "*"}).status, 200)
        self.control("activity", {"add_notifications": [note(3, "three")]})
        changed = self.get(N + "?format=json", {"If-None-Match": etag})
        self.assertEqual(changed.status, 200)
        self.assertNotEqual(changed.header("ETag"), etag)

    def test_dismiss_and_action_remove_only_their_notification_and_answer_xml(self):
        self.control("activity", {"notifications": [note(1, "one"), note(2, "two"), note(3, "three")]})
        r = self.client.request("DELETE", N + "/2", headers=OCS)
        self.assertEqual(r.status, 200)
        self.assertIn(b'<?xml version="1.0"?>', r.body)
        self.assertIn(b"<statuscode>200</statuscode>", r.body)
        r = self.client.request("POST", A + "3/accept", headers=OCS)
        self.assertIn(b"<statuscode>200</statuscode>", r.body)
        left = self.get(N + "?format=json").json()["ocs"]["data"]
        self.assertEqual([n["notification_id"] for n in left], [1])

    def test_failing_action_keeps_the_notification(self):
        self.control("activity", {"notifications": [note(1, "one")], "action_status": 500})
        r = self.client.request("PUT", A + "1/decline", headers=OCS)
        self.assertEqual(r.status, 500)
        self.assertIn(b"<statuscode>500</statuscode>", r.body)
        self.assertEqual(len(self.get(N + "?format=json").json()["ocs"]["data"]), 1)

    def test_notifications_are_per_user_and_need_a_login(self):
        self.control("activity", {"notifications": [note(1, "one")]})
        bob = Client(self.url, basic("bob", "pw2"))
        try:
            self.assertEqual(self.get(N + "?format=json", client=bob).json()["ocs"]["data"], [])
        finally:
            bob.close()
        self.assertEqual(self.client.request("GET", N + "?format=json", headers=OCS, auth=False).status, 401)

    def test_activities_are_paged_and_999_without_activities(self):
        acts = [{"id": i, "subject": "s%d" % i, "date": "2026-12-%02d" % (i % 28 + 1)} for i in range(150)]
        self.control("activity", {"activities": acts})
        first = self.get(ACT + "?start=0&count=100&format=json").json()["ocs"]
        self.assertEqual(first["meta"]["statuscode"], 200)
        self.assertEqual([a["id"] for a in first["data"]], list(range(100)))
        second = self.get(ACT + "?start=100&count=100&format=json").json()["ocs"]["data"]
        self.assertEqual([a["id"] for a in second], list(range(100, 150)))
        self.assertEqual(self.get(ACT + "?start=150&count=100&format=json").json()["ocs"]["data"], [])
        self.control("activity", {"no_activities": True})
        r = self.get(ACT + "?start=0&count=100&format=json")
        self.assertEqual((r.status, r.json()["ocs"]["meta"]["statuscode"]), (200, 999))

    def test_unknown_setting_is_refused(self):
        r = self.control_client.request("POST", "/_control/activity", b'{"nonsense": 1}',
                                        {"X-Obrisk-Control": "test-control-token"}, absolute=True)
        self.assertEqual(r.status, 400)


if __name__ == "__main__":
    unittest.main()
