"""The ransomware guard's agent-status and notify endpoints."""

import unittest

from serverfixture import Client, ServerTestCase, basic

STATUS = "/index.php/apps/tq_api/system/agent/default-agent-status"
NOTIFY = "/index.php/apps/tq_api/system/ransomware/notify"
HEADERS = {"Content-Type": "text/xml; charset=utf-8"}


class HoneyFileTest(ServerTestCase):
    def test_status_needs_credentials(self):
        anon = Client(self.url)
        try:
            self.assertEqual(anon.request("GET", STATUS, headers=HEADERS).status, 401)
            wrong = Client(self.url, basic("alice", "nope"))
            self.assertEqual(wrong.request("GET", STATUS, headers=HEADERS).status, 401)
            wrong.close()
        finally:
            anon.close()

    def test_status_default_and_scripted(self):
        r = self.client.request("GET", STATUS, headers=HEADERS)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"result": True, "data": {"default_ransomware_detection": True,
                                                             "default_upload_control_time": 15}})
        self.control("honeyfile", {"reply": {"result": False}})
        self.assertEqual(self.client.request("GET", STATUS, headers=HEADERS).json(), {"result": False})
        self.control("honeyfile", {"raw": "", "status": 200})
        r = self.client.request("GET", STATUS, headers=HEADERS)
        self.assertEqual((r.status, r.body), (200, b""))
        self.control("honeyfile", {"raw": "busy", "status": 503})
        self.assertEqual(self.client.request("GET", STATUS, headers=HEADERS).status, 503)

    def test_notices_are_recorded_with_their_sender(self):
        body = b'{"type": "warning", "msg":"Honey files error !"}'
        r = self.client.request("PUT", NOTIFY, body, HEADERS)
        self.assertEqual((r.status, r.json()), (200, {"result": True}))
        self.assertEqual(self.client.request("PUT", NOTIFY, b"not json", HEADERS).status, 400)
        notices = self.control("honeyfile")["notices"]
        self.assertEqual([(n["user"], n["type"], n["msg"], n["raw"]) for n in notices],
                         [("alice", "warning", "Honey files error !", body.decode())])
        self.assertEqual(self.control("honeyfile", {"reset": True})["notices"], [])
        self.assertEqual(self.client.request("GET", NOTIFY, headers=HEADERS).status, 404)


if __name__ == "__main__":
    unittest.main()
