"""The OCS sharing API: shares of a path, shared with me, create, change, delete, sharee search.

Shares are kept in memory for the life of the server; each belongs to the user who made it and is
seen through the API only by that user (and, as shared with me, by its recipient).
"""

import datetime
import hashlib
import secrets
import stat as statmod
import struct
import threading
import zlib
from urllib.parse import parse_qsl

from obrisk_accounts import SMALL_BODY, parse_form
from obrisk_store import HttpError, split_path

SHARES = "/apps/files_sharing/api/v1/shares"
SHAREES = "/apps/files_sharing/api/v1/sharees"
THUMBNAIL = "/index.php/apps/files/api/v1/thumbnail/"

USER, GROUP, LINK, REMOTE = 0, 1, 3, 6
READ, UPDATE, CREATE, DELETE, RESHARE = 1, 2, 4, 8, 16
ALL = READ | UPDATE | CREATE | DELETE | RESHARE
FILE_MAX = READ | UPDATE | RESHARE


class OcsFailure(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Sharing:
    """Every share of every user, the groups, and what tests switched on."""

    def __init__(self):
        self.lock = threading.Lock()
        self.shares = {}           # id -> share record (dict)
        self.next_id = 1
        self.groups = {}           # group id -> {"display_name", "members": [user ids]}
        self.link_password_required = False

    def control(self, args):
        unknown = set(args) - {"groups", "link_password_required", "clear"}
        if unknown:
            raise ValueError("unknown sharing settings: %s" % ", ".join(sorted(unknown)))
        with self.lock:
            if args.get("clear"):
                self.shares.clear()
            for gid, g in dict(args.get("groups") or {}).items():
                if g is None:
                    self.groups.pop(gid, None)
                else:
                    self.groups[str(gid)] = {"display_name": str(g.get("display_name") or gid),
                                             "members": [str(m) for m in g.get("members", [])]}
            if "link_password_required" in args:
                self.link_password_required = bool(args["link_password_required"])
            return {"shares": [public_view(s, None) for s in self.shares.values()]}


def state_sharing(state):
    # Made on first use, so the server state itself needs no field for it.
    with state.lock:
        s = getattr(state, "sharing", None)
        if s is None:
            s = state.sharing = Sharing()
        return s


def public_view(s, base_url):
    out = {k: v for k, v in s.items() if not k.startswith("_")}
    if s["share_type"] == LINK:
        out["share_with"] = "***redacted***" if s["_password"] else None
        out["share_with_displayname"] = out["share_with"]
        if base_url is not None:
            out["url"] = base_url + "/index.php/s/" + s["token"]
    return out


def parse_date(text):
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%d").date()
    except ValueError:
        raise OcsFailure(400, "Invalid date, date format must be YYYY-MM-DD")


def parse_permissions(text):
    try:
        p = int(text)
    except (TypeError, ValueError):
        raise OcsFailure(400, "Wrong or no update parameter given")
    if p <= 0 or p & ~ALL:
        raise OcsFailure(400, "Wrong or no update parameter given")
    return p


class SharingHandlers:
    """Mixed into the HTTP handler; reached from the OCS dispatch."""

    def sharing_api(self, version, rest):
        """Answers a sharing request below ocs/v<version>.php, or returns False for other paths."""
        if rest != SHARES and not rest.startswith(SHARES + "/") and rest != SHAREES:
            return False
        user = self.authenticate()
        success = 100 if version == 1 else 200
        try:
            if rest == SHAREES:
                if self.command != "GET":
                    raise OcsFailure(405, "Method not allowed")
                data = self.sharees(user, dict(parse_qsl(self.query)))
            else:
                share_id = rest[len(SHARES) + 1:] or None
                data = self.shares_request(user, share_id)
        except OcsFailure as e:
            self.finish_body()
            self.ocs_reply(version, e.code, e.message, [])
            return True
        self.ocs_reply(version, success, "OK", data)
        return True

    def thumbnail(self, rest):
        """GET <THUMBNAIL><width>/<height>/<path>: a PNG of that size for a file, 404 otherwise."""
        user = self.authenticate()
        self.finish_body()
        if self.command != "GET":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        width, _, rest = rest.partition("/")
        height, _, path = rest.partition("/")
        try:
            w, h = int(width), int(height)
            rel = "/".join(split_path(path))
        except (ValueError, HttpError):
            raise HttpError(400, "Bad thumbnail request", "BadRequest")
        if not 0 < w <= 1024 or not 0 < h <= 1024:
            raise HttpError(400, "Bad thumbnail size", "BadRequest")
        store = self.state.store
        with store.lock:
            st = store.files[user.id].stat(rel) if rel else None
        if st is None or statmod.S_ISDIR(st.st_mode):
            raise HttpError(404, "File not found", "NotFound")
        self.send(200, [("Content-Type", "image/png")], solid_png(w, h))
        return True

    def sharing_control(self, args):
        return state_sharing(self.state).control(args)

    # Shares ------------------------------------------------------------------------------------

    def shares_request(self, user, share_id):
        sharing = state_sharing(self.state)
        query = dict(parse_qsl(self.query))
        if share_id is None:
            if self.command == "GET":
                self.finish_body()
                return self.list_shares(sharing, user, query)
            if self.command == "POST":
                return self.create_share(sharing, user, parse_form(self.body.read_all(SMALL_BODY)))
            raise OcsFailure(405, "Method not allowed")
        if self.command == "GET":
            self.finish_body()
            with sharing.lock:
                s = self.own_share(sharing, user, share_id)
                return [public_view(s, self.state.base_url)]
        if self.command == "DELETE":
            self.finish_body()
            with sharing.lock:
                self.own_share(sharing, user, share_id)
                del sharing.shares[share_id]
            return []
        if self.command == "PUT":
            return self.update_share(sharing, user, share_id, parse_form(self.body.read_all(SMALL_BODY)))
        raise OcsFailure(405, "Method not allowed")

    def own_share(self, sharing, user, share_id):
        s = sharing.shares.get(share_id)
        if s is None or s["uid_owner"] != user.id:
            raise OcsFailure(404, "Wrong share ID, share doesn't exist")
        return s

    def item(self, user, path):
        try:
            rel = "/".join(split_path(path or ""))
        except HttpError:
            rel = None
        if rel is None or not path.startswith("/"):
            raise OcsFailure(404, "Wrong path, file/folder doesn't exist")
        store = self.state.store
        with store.lock:
            space = store.files[user.id]
            st = space.stat(rel)
            if st is None:
                raise OcsFailure(404, "Wrong path, file/folder doesn't exist")
            return rel, statmod.S_ISDIR(st.st_mode), space.info(rel, st).fileid

    def list_shares(self, sharing, user, query):
        base = self.state.base_url
        with sharing.lock:
            if query.get("shared_with_me") == "true":
                groups = {g for g, v in sharing.groups.items() if user.id in v["members"]}
                return [public_view(s, base) for s in sharing.shares.values()
                        if (s["share_type"] in (USER, REMOTE) and s["share_with"] == user.id)
                        or (s["share_type"] == GROUP and s["share_with"] in groups)]
        if "path" in query:
            rel, _, _ = self.item(user, query["path"])
            path = "/" + rel
            with sharing.lock:
                found = [public_view(s, base) for s in sharing.shares.values()
                         if s["uid_owner"] == user.id and s["path"] == path]
            return found
        with sharing.lock:
            return [public_view(s, base) for s in sharing.shares.values() if s["uid_owner"] == user.id]

    def create_share(self, sharing, user, form):
        rel, is_dir, fileid = self.item(user, form.get("path"))
        if rel == "":
            raise OcsFailure(403, "You cannot share your root folder")
        try:
            share_type = int(form.get("shareType", ""))
        except ValueError:
            raise OcsFailure(400, "Unknown share type")
        store = self.state.store
        limit = ALL if is_dir else FILE_MAX
        record = {"id": None, "share_type": share_type, "uid_owner": user.id,
                  "displayname_owner": user.display_name, "permissions": 0,
                  "stime": int(datetime.datetime.now().timestamp()), "parent": None,
                  "expiration": None, "token": None, "uid_file_owner": user.id, "note": "",
                  "label": "", "path": "/" + rel, "item_type": "folder" if is_dir else "file",
                  "item_source": fileid, "file_source": fileid,
                  "file_target": "/" + rel.rpartition("/")[2], "share_with": None,
                  "share_with_displayname": None, "mail_send": 0, "name": "", "_password": None}
        if share_type == LINK:
            password = form.get("password", "")
            if not password and sharing.link_password_required:
                raise OcsFailure(403, "Password is required for public link shares")
            record["token"] = secrets.token_urlsafe(12)
            record["permissions"] = READ
            record["name"] = form.get("name", "")
            record["_password"] = hash_password(password)
        elif share_type in (USER, GROUP, REMOTE):
            target = form.get("shareWith", "")
            if share_type == USER:
                other = store.user_by_id(target)
                if other is None or other.id == user.id:
                    raise OcsFailure(404, "Please specify a valid user")
                display = other.display_name
            elif share_type == GROUP:
                with sharing.lock:
                    group = sharing.groups.get(target)
                if group is None:
                    raise OcsFailure(404, "Please specify a valid group")
                display = group["display_name"]
            else:
                if "@" not in target.strip("@"):
                    raise OcsFailure(400, "Invalid federated user id")
                display = target
            record["share_with"] = target
            record["share_with_displayname"] = display
            record["permissions"] = limit
            if "permissions" in form:
                record["permissions"] = parse_permissions(form["permissions"]) & limit
                if not record["permissions"] & READ:
                    raise OcsFailure(400, "Shares need at least read permissions")
        else:
            raise OcsFailure(400, "Unknown share type")
        with sharing.lock:
            record["id"] = str(sharing.next_id)
            sharing.next_id += 1
            sharing.shares[record["id"]] = record
            return public_view(record, self.state.base_url)

    def update_share(self, sharing, user, share_id, form):
        with sharing.lock:
            s = self.own_share(sharing, user, share_id)
            link = s["share_type"] == LINK
            if len(form) != 1:
                raise OcsFailure(400, "Wrong or no update parameter given")
            name, value = next(iter(form.items()))
            if name == "permissions":
                p = parse_permissions(value)
                limit = (READ | UPDATE | CREATE | DELETE) if link else ALL
                if s["item_type"] == "file":
                    limit &= FILE_MAX
                if p & ~limit:
                    raise OcsFailure(400, "Can't change permissions for public share links")
                s["permissions"] = p
            elif name == "expireDate":
                if value == "":
                    s["expiration"] = None
                else:
                    d = parse_date(value)
                    if d < datetime.date.today():
                        raise OcsFailure(400, "Expiration date is in the past")
                    s["expiration"] = d.strftime("%Y-%m-%d 00:00:00")
            elif name == "password" and link:
                if value == "" and sharing.link_password_required:
                    raise OcsFailure(403, "Password is required for public link shares")
                s["_password"] = hash_password(value)
            elif name == "note":
                s["note"] = value
            elif name == "name" and link:
                s["name"] = value
            elif name == "publicUpload" and link:
                if value not in ("true", "false"):
                    raise OcsFailure(400, "Wrong or no update parameter given")
                if s["item_type"] != "folder":
                    raise OcsFailure(400, "Public upload is only possible for publicly shared folders")
                s["permissions"] = (READ | UPDATE | CREATE | DELETE) if value == "true" else READ
            else:
                raise OcsFailure(400, "Wrong or no update parameter given")
            return public_view(s, self.state.base_url)

    # Sharees -----------------------------------------------------------------------------------

    def sharees(self, user, query):
        self.finish_body()
        search = query.get("search", "")
        needle = search.lower()
        try:
            per_page = max(1, int(query.get("perPage", "200")))
        except ValueError:
            raise OcsFailure(400, "Invalid perPage")
        out = {"exact": {"users": [], "groups": [], "remotes": []}, "users": [], "groups": [], "remotes": []}

        def place(kind, label, share_with, share_type):
            entry = {"label": label, "value": {"shareType": share_type, "shareWith": share_with}}
            exact = needle in (label.lower(), share_with.lower())
            target = out["exact"][kind] if exact else out[kind]
            if exact or needle in label.lower() or needle in share_with.lower():
                if len(target) < per_page:
                    target.append(entry)

        store = self.state.store
        with store.lock:
            users = sorted({u.id: u for u in store.users.values()}.values(), key=lambda u: u.id)
        for u in users:
            if u.id != user.id:
                place("users", u.display_name, u.id, USER)
        sharing = state_sharing(self.state)
        with sharing.lock:
            groups = sorted(sharing.groups.items())
        for gid, g in groups:
            place("groups", g["display_name"], gid, GROUP)
        if "@" in search.strip("@"):
            out["exact"]["remotes"].append({"label": search, "value": {"shareType": REMOTE, "shareWith": search}})
        return out


def hash_password(password):
    if not password:
        return None
    salt = secrets.token_bytes(8)
    return salt.hex() + ":" + hashlib.sha256(salt + password.encode("utf-8")).hexdigest()


def solid_png(width, height, rgb=(40, 120, 200)):
    """A PNG of one colour: enough for a client to show as a preview."""
    row = b"\x00" + bytes(rgb) * width
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))
