"""Server notifications and the activity stream.

`ocs/v2.php/apps/notifications/api/v2/notifications` lists the user's notifications (with an ETag
of the content; a matching If-None-Match gets 304 with an empty body) and `.../notifications/<id>`
DELETE dismisses one. `.../api/v2/actions/<id>/<name>` is the target for the action links tests
put into notifications: any verb, answered with the set OCS status code (default 200) and, when
that code is a success, the notification <id> goes. `ocs/v2.php/cloud/activity` pages the
activity stream with `start` and `count`, or answers the OCS code 999 when the user has no
activities. Answers are JSON with `format=json`, else OCS XML, as a real server gives them.
Everything is kept in memory, per user id, and set through the `activity` control action.
"""

import copy
import hashlib
import json
import threading
from urllib.parse import parse_qsl
from xml.sax.saxutils import escape

from obrisk_accounts import OCS_APPS

NOTIFICATIONS = "/apps/notifications/api/v2/notifications"
ACTIONS = "/apps/notifications/api/v2/actions/"
ACTIVITY = "/cloud/activity"


class ActivityState:
    def __init__(self):
        self.lock = threading.Lock()
        self.notifications = {}   # uid -> [notification objects]
        self.activities = {}      # uid -> [activity objects]
        self.no_activities = set()
        self.action_status = 200

    def control(self, uid, args):
        unknown = set(args) - {"user", "notifications", "add_notifications", "activities", "no_activities",
                               "action_status"}
        if unknown:
            raise ValueError("unknown activity settings: %s" % ", ".join(sorted(unknown)))
        with self.lock:
            if "notifications" in args:
                self.notifications[uid] = [dict(n) for n in args["notifications"]]
            for n in args.get("add_notifications") or []:
                self.notifications.setdefault(uid, []).append(dict(n))
            if "activities" in args:
                self.activities[uid] = [dict(a) for a in args["activities"]]
            if "no_activities" in args:
                (self.no_activities.add if args["no_activities"] else self.no_activities.discard)(uid)
            if "action_status" in args:
                self.action_status = int(args["action_status"])
            return {"notifications": copy.deepcopy(self.notifications.get(uid, []))}

    def remove(self, uid, nid):
        with self.lock:
            before = self.notifications.get(uid, [])
            after = [n for n in before if str(n.get("notification_id")) != str(nid)]
            self.notifications[uid] = after
            return len(after) != len(before)


def activity_state(st):
    with st.lock:
        if getattr(st, "activity", None) is None:
            st.activity = ActivityState()
        return st.activity


def ocs_xml(code, message):
    status = "ok" if code in (100, 200) else "failure"
    return ('<?xml version="1.0"?>\n<ocs><meta><status>%s</status><statuscode>%d</statuscode>'
            '<message>%s</message></meta><data/></ocs>\n' % (status, code, escape(message))).encode()


class ActivityHandlers:
    """Request handlers of notifications and activities; mixed into the HTTP handler."""

    def activity_control(self, args):
        st = self.state
        login = args.get("user") or next(iter(st.store.users))
        return activity_state(st).control(st.user(login).id, args)

    def ocs_answer(self, version, code, message, data, headers=()):
        if dict(parse_qsl(self.query)).get("format") == "json":
            return self.ocs_reply(version, code, message, data, headers)
        http = code if version == 2 and 400 <= code < 600 else 200
        return self.send(http, [("Content-Type", "text/xml; charset=utf-8")] + list(headers), ocs_xml(code, message))

    def notifications_api(self, version, rest):
        user = self.authenticate()
        self.finish_body()
        ast = activity_state(self.state)
        success = 100 if version == 1 else 200
        if rest == NOTIFICATIONS and self.command == "GET":
            with ast.lock:
                items = copy.deepcopy(ast.notifications.get(user.id, []))
            etag = '"%s"' % hashlib.sha1(json.dumps(items, sort_keys=True).encode()).hexdigest()
            if self.headers.get("If-None-Match") == etag:
                return self.send(304, [("ETag", etag)], b"")
            return self.ocs_answer(version, success, "OK", items, [("ETag", etag)])
        if rest.startswith(NOTIFICATIONS + "/") and self.command == "DELETE":
            if ast.remove(user.id, rest[len(NOTIFICATIONS) + 1:]):
                return self.ocs_answer(version, success, "OK", [])
            return self.ocs_answer(version, 404, "Notification not found", [])
        if rest.startswith(ACTIONS):
            nid = rest[len(ACTIONS):].split("/")[0]
            with ast.lock:
                code = ast.action_status
            if code in (100, 200):
                ast.remove(user.id, nid)
            return self.ocs_answer(version, code, "OK" if code in (100, 200) else "Action failed", [])
        return self.ocs_answer(version, 404 if version == 2 else 998, "Invalid query, please check the syntax.", [])

    def activity_api(self, version, rest):
        user = self.authenticate()
        self.finish_body()
        ast = activity_state(self.state)
        if rest != ACTIVITY or self.command != "GET":
            return self.ocs_answer(version, 404 if version == 2 else 998, "Invalid query, please check the syntax.", [])
        query = dict(parse_qsl(self.query))
        with ast.lock:
            if user.id in ast.no_activities:
                return self.ocs_answer(version, 999, "Activities are not enabled", [])
            items = copy.deepcopy(ast.activities.get(user.id, []))
        try:
            start = max(0, int(query.get("start", "0")))
            count = max(0, int(query.get("count", "30")))
        except ValueError:
            return self.ocs_answer(version, 400, "start and count are numbers", [])
        return self.ocs_answer(version, 100 if version == 1 else 200, "OK", items[start:start + count])


OCS_APPS[NOTIFICATIONS] = "notifications_api"
OCS_APPS["/apps/notifications/api/v2/actions"] = "notifications_api"
OCS_APPS[ACTIVITY] = "activity_api"
