"""The ransomware guard's server application under index.php/apps/tq_api/system/.

GET agent/default-agent-status answers the scripted agent status (by default: detection on, 15 s
upload-control delay); PUT ransomware/notify records the notice with the user who sent it. Both
need Basic authentication. The control action "honeyfile" scripts the status reply ("reply": a
JSON value, or "raw": a text body, with an optional "status") and answers the notices so far.
"""

import json
import threading

from obrisk_store import HttpError

BASE = "/index.php/apps/tq_api/system/"
DEFAULT_REPLY = {"result": True, "data": {"default_ransomware_detection": True, "default_upload_control_time": 15}}


class HoneyFileState:
    def __init__(self):
        self.lock = threading.Lock()
        self.reply = DEFAULT_REPLY
        self.raw = None
        self.status = 200
        self.notices = []


def honeyfile_state(st):
    with st.lock:
        if getattr(st, "honeyfile", None) is None:
            st.honeyfile = HoneyFileState()
        return st.honeyfile


class HoneyFileHandlers:
    """Request handlers of the guard's endpoints; mixed into the HTTP handler."""

    def honeyfile_route(self, path):
        """True when the path is one of the guard's and was answered."""
        if not path.startswith(BASE):
            return False
        user = self.authenticate()
        hs = honeyfile_state(self.state)
        rest = path[len(BASE):]
        if rest == "agent/default-agent-status" and self.command == "GET":
            self.finish_body()
            with hs.lock:
                status, raw, reply = hs.status, hs.raw, hs.reply
            body = raw.encode("utf-8") if raw is not None else json.dumps(reply).encode("utf-8")
            self.send(status, [("Content-Type", "application/json; charset=utf-8")], body)
            return True
        if rest == "ransomware/notify" and self.command == "PUT":
            raw = self.body.read_all(1 << 16)
            try:
                notice = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                raise HttpError(400, "The notice is not JSON", "BadRequest")
            if not isinstance(notice, dict):
                raise HttpError(400, "The notice is not a JSON object", "BadRequest")
            with hs.lock:
                hs.notices.append({"user": user.login, "type": notice.get("type"), "msg": notice.get("msg"),
                                   "raw": raw.decode("utf-8"),
                                   "content_type": self.headers.get("Content-Type", "")})
            self.send_json(200, {"result": True})
            return True
        raise HttpError(404, "Not found", "NotFound")

    def control_action(self, action, args, query):
        if action != "honeyfile":
            return super().control_action(action, args, query)
        hs = honeyfile_state(self.state)
        with hs.lock:
            if "reply" in args:
                hs.reply, hs.raw = args["reply"], None
            if "raw" in args:
                hs.raw = str(args["raw"])
            if "status" in args:
                hs.status = int(args["status"])
            if args.get("reset"):
                hs.reply, hs.raw, hs.status, hs.notices = DEFAULT_REPLY, None, 200, []
            return {"notices": list(hs.notices)}
