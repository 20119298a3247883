"""Files on disk per user, with the metadata the client relies on.

Every user has a folder below the server root; the files live in `<root>/<id>/files`, the
server-assembled chunk uploads in `<root>/<id>/uploads`. File ids, ETags and checksums are kept in
memory: an id stays with an item across moves, an ETag changes whenever the content changes, and a
folder's ETag changes whenever anything below it changes.
"""

import errno
import hashlib
import json
import os
import shutil
import stat as statmod
import threading
import zlib

INSTANCE_TAG = "inst1"
DEFAULT_DIR_PERMISSIONS = "RDNVCK"
DEFAULT_FILE_PERMISSIONS = "WDNV"
PERMISSION_LETTERS = "WDNVCKRSM"


class HttpError(Exception):
    """A request that cannot be served; carries the HTTP status the client gets."""

    def __init__(self, status, message, exception=None, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.exception = exception
        self.headers = headers or []


def split_path(decoded):
    """Splits a decoded request path into segments, refusing anything that could leave the root."""
    segments = []
    for seg in decoded.split("/"):
        if seg in ("", "."):
            continue
        if seg == ".." or "\0" in seg:
            raise HttpError(400, "Invalid path", "BadRequest")
        if len(seg.encode("utf-8", "surrogateescape")) > 255:
            raise HttpError(400, "File name too long", "BadRequest")
        segments.append(seg)
    return segments


def parent_of(rel):
    return rel.rpartition("/")[0]


def name_of(rel):
    return rel.rpartition("/")[2]


def join(rel, name):
    return name if not rel else rel + "/" + name


def under(path, root):
    """The rest of path below root ("" for root itself), or None when it is elsewhere."""
    if path == root:
        return ""
    if path.startswith(root + "/"):
        return path[len(root):]
    return None


def is_below(rel, ancestor):
    return ancestor == "" or rel == ancestor or rel.startswith(ancestor + "/")


def normalise_etag(text):
    text = text.strip()
    if text.startswith("W/"):
        text = text[2:]
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
    return text.replace("-gzip", "")


class Hasher:
    """SHA1, MD5 and Adler32 of a stream, computed while it is written."""

    def __init__(self):
        self.sha1 = hashlib.sha1()
        self.md5 = hashlib.md5()
        self.adler = 1
        self.size = 0

    def update(self, data):
        self.sha1.update(data)
        self.md5.update(data)
        self.adler = zlib.adler32(data, self.adler)
        self.size += len(data)

    def checksums(self):
        return {"SHA1": self.sha1.hexdigest(), "MD5": self.md5.hexdigest(),
                "Adler32": "%08x" % (self.adler & 0xffffffff)}

    def copy(self):
        h = Hasher()
        h.sha1, h.md5, h.adler, h.size = self.sha1.copy(), self.md5.copy(), self.adler, self.size
        return h


class RunningSums:
    """The checksums of an upload's chunks taken as they arrive in order, so that the assembly
    needs no second read of the whole file. Any chunk out of order, sent twice or sent while
    another is still coming breaks it; the assembly then hashes the parts itself.

    Given a path, the chunks are also joined there in the same order, each copied by a thread
    of its own while the next one comes in, so that the assembly needs no copy either."""

    def __init__(self, assembly_path=None):
        self.hasher = Hasher()
        self.fed = []          # (chunk name, stat key) in the order hashed
        self.busy = False
        self.broken = False
        # The assembly's fields, shared with the copying threads.
        self.lock = threading.Lock()
        self.assembly_path = assembly_path
        self.copier = None     # the thread appending the last chunk to the assembly
        self.copy_failed = False

    def start_chunk(self, name):
        """A hasher for the chunk's bytes, or None when the sums cannot follow this chunk."""
        if self.broken or self.busy or not name.isdigit() or (self.fed and int(name) <= int(self.fed[-1][0])):
            self.broken = True
            return None
        self.busy = True
        return self.hasher.copy()

    def end_chunk(self, name, hasher, st, fd=None):
        """Takes the chunk's sums; fd (owned from here on) is the placed chunk, open for reading."""
        self.busy = False
        if hasher is None or st is None:
            self.broken = True
            close_quietly(fd)
            return
        self.hasher = hasher
        self.fed.append((name, stat_key(st)))
        with self.lock:
            # The bytes copied must be the very file the sums were taken of.
            if self.assembly_path is None or self.copy_failed or fd is None or stat_key(os.fstat(fd)) != stat_key(st):
                self.copy_failed = True
                close_quietly(fd)
                return
            previous = self.copier
            self.copier = threading.Thread(target=self._append, args=(previous, fd, self.assembly_path), daemon=True)
            self.copier.start()

    def _append(self, previous, fd, path):
        try:
            if previous is not None:
                previous.join()
            if self.copy_failed:
                return
            # Not O_APPEND: the kernel's copy refuses such a target; the chunk goes at its end.
            out = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                at = os.fstat(out).st_size
                left = os.fstat(fd).st_size
                offset = 0
                while left > 0:
                    n = os.copy_file_range(fd, out, left, offset, at + offset)
                    if n <= 0:
                        raise OSError("short copy of a chunk")
                    left -= n
                    offset += n
            finally:
                os.close(out)
        except OSError:
            self.copy_failed = True
        finally:
            os.close(fd)

    def sums_for(self, names, stats):
        """The whole file's checksums when exactly these parts, unchanged, were hashed in order."""
        if self.broken or self.busy or len(names) != len(self.fed):
            return None
        for (fed_name, key), name, st in zip(self.fed, names, stats):
            if fed_name != name or key != stat_key(st):
                return None
        return self.hasher.checksums()

    def take_assembly(self, size):
        """The joined chunks once, after sums_for() answered for them; None when they could not
        be joined (or were taken already). The caller owns the file from then on."""
        path = self._detach()
        if path is None:
            return None
        try:
            whole = not self.copy_failed and os.stat(path).st_size == size
        except OSError:
            whole = False
        if not whole:
            remove_quietly(path)
            return None
        return path

    def discard(self):
        """Drops the joined copy: the upload is over or its chunks changed."""
        path = self._detach()
        if path is not None:
            remove_quietly(path)

    def _detach(self):
        """Ends the joining: waits for the last copy and hands over the joined file's path once."""
        with self.lock:
            copier, self.copier = self.copier, None
            path, self.assembly_path = self.assembly_path, None
        if copier is not None:
            copier.join()
        return path


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def close_quietly(fd):
    if fd is not None:
        try:
            os.close(fd)
        except OSError:
            pass


def checksums_of_file(path):
    h = Hasher()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)
    return h.checksums()


def format_checksums(sums):
    return " ".join("%s:%s" % (t, sums[t]) for t in ("SHA1", "MD5", "Adler32") if t in sums)


def stat_key(st):
    if statmod.S_ISDIR(st.st_mode):
        return (True, 0, st.st_mtime_ns, st.st_ino)
    return (False, st.st_size, st.st_mtime_ns, st.st_ino)


def tree_size(path, memo=None):
    """Bytes below path. With a memo (a dict kept for one request), every folder is walked once
    however many of its ancestors and descendants the request reports."""
    if memo is not None and path in memo:
        return memo[path]
    total = 0
    try:
        with os.scandir(path) as it:
            for e in it:
                try:
                    if e.is_dir(follow_symlinks=False):
                        total += tree_size(e.path, memo)
                    elif e.is_file(follow_symlinks=False):
                        total += e.stat(follow_symlinks=False).st_size
                except OSError:
                    pass
    except OSError:
        pass
    if memo is not None:
        memo[path] = total
    return total


def os_error_to_http(e):
    if e.errno in (errno.ENOENT,):
        return HttpError(404, "Not found", "NotFound")
    if e.errno in (errno.ENOTDIR, errno.EEXIST, errno.ENOTEMPTY, errno.EISDIR):
        return HttpError(409, "Conflict", "Conflict")
    if e.errno in (errno.ENAMETOOLONG, errno.EINVAL, errno.EILSEQ):
        return HttpError(400, "Invalid file name", "BadRequest")
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        return HttpError(507, "Insufficient Storage", "InsufficientStorage")
    if e.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return HttpError(403, "Forbidden", "Forbidden")
    return HttpError(500, "Storage error", "ServiceUnavailable")


class Meta:
    __slots__ = ("fileid", "etag", "key", "checksums")

    def __init__(self, fileid, etag, key):
        self.fileid = fileid
        self.etag = etag
        self.key = key
        self.checksums = None

    def id_text(self):
        return "%08d%s" % (self.fileid, INSTANCE_TAG)


class Space:
    """One folder tree served to one user (their files, or their chunk uploads)."""

    def __init__(self, store, user, directory):
        self.store = store
        self.user = user
        self.root = directory
        os.makedirs(directory, exist_ok=True)
        self.real_root = os.path.realpath(directory)
        self.root = self.real_root
        self.meta = {}

    def fs(self, rel):
        """Absolute path of an item; refuses anything a symbolic link would take outside the root."""
        if not rel:
            return self.root
        path = self.root + "/" + rel
        # Only a symbolic link below the root can lead elsewhere; resolve the path only then.
        current = self.root
        for seg in rel.split("/"):
            current += "/" + seg
            try:
                if statmod.S_ISLNK(os.lstat(current).st_mode):
                    break
            except OSError:
                return path
        else:
            return path
        real = os.path.realpath(path)
        if real != self.real_root and not real.startswith(self.real_root + os.sep):
            raise HttpError(403, "Path outside the user's folder", "Forbidden")
        return path

    def stat(self, rel):
        try:
            return os.stat(self.fs(rel))
        except FileNotFoundError:
            return None
        except NotADirectoryError:
            return None
        except OSError as e:
            raise os_error_to_http(e)

    def info(self, rel, st):
        """The item's metadata; notices content changed on disk behind the server's back."""
        key = stat_key(st)
        m = self.meta.get(rel)
        if m is None:
            m = Meta(self.store.next_fileid(), self.store.new_etag(), key)
            self.meta[rel] = m
        elif m.key != key:
            if key[0] != m.key[0]:
                m.fileid = self.store.next_fileid()
            m.key = key
            m.checksums = None
            self.bump(rel)
        return m

    def bump(self, rel):
        """New ETags for an item and every folder above it."""
        while True:
            st = self.stat(rel)
            if st is not None:
                m = self.meta.get(rel)
                if m is None:
                    self.meta[rel] = Meta(self.store.next_fileid(), self.store.new_etag(), stat_key(st))
                else:
                    m.etag = self.store.new_etag()
                    m.key = stat_key(st)
            if rel == "":
                return
            rel = parent_of(rel)

    def forget(self, rel):
        for k in [k for k in self.meta if is_below(k, rel)]:
            del self.meta[k]

    def rekey(self, src, dst):
        moved = {}
        for k in [k for k in self.meta if is_below(k, src)]:
            moved[dst + k[len(src):]] = self.meta.pop(k)
        self.forget(dst)
        self.meta.update(moved)

    def refresh_key(self, rel):
        st = self.stat(rel)
        m = self.meta.get(rel)
        if st is not None and m is not None:
            m.key = stat_key(st)

    def checksums(self, rel, st):
        m = self.info(rel, st)
        if m.checksums is None and statmod.S_ISREG(st.st_mode):
            try:
                m.checksums = checksums_of_file(self.fs(rel))
            except OSError:
                return None
        return m.checksums

    def used_bytes(self):
        return tree_size(self.root)


class User:
    def __init__(self, login, password, uid=None, display_name=None, app_passwords=(), quota=None):
        self.login = login
        self.password = password
        self.id = uid or login
        self.display_name = display_name or self.id
        self.app_passwords = list(app_passwords)
        self.quota = quota


def valid_user_id(uid):
    return (isinstance(uid, str) and 0 < len(uid) <= 64 and not uid.startswith(".")
            and all(c.isalnum() or c in "_.@-" for c in uid))


class Store:
    """Users, their spaces and the per-path settings tests change."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        os.makedirs(self.root, exist_ok=True)
        self.lock = threading.RLock()
        self.work = os.path.join(self.root, ".obrisk")
        self.staging = os.path.join(self.work, "staging")
        self.chunks = os.path.join(self.work, "chunks")
        os.makedirs(self.staging, exist_ok=True)
        os.makedirs(self.chunks, exist_ok=True)
        self._fileid = 0
        self.users = {}          # login -> User
        self.files = {}          # user id -> Space
        self.uploads = {}        # user id -> Space
        self.overrides = {}      # (user id, rel) -> {property: value}
        self.fingerprints = {}   # user id -> data-fingerprint text

    def add_user(self, user):
        if not valid_user_id(user.id) or not user.login or ":" in user.login:
            raise ValueError("invalid user name: %r" % user.id)
        with self.lock:
            self.users[user.login] = user
            if user.id not in self.files:
                base = os.path.join(self.root, user.id)
                self.files[user.id] = Space(self, user.id, os.path.join(base, "files"))
                self.uploads[user.id] = Space(self, user.id, os.path.join(base, "uploads"))

    def user_by_id(self, uid):
        for u in self.users.values():
            if u.id == uid:
                return u
        return None

    def next_fileid(self):
        with self.lock:
            self._fileid += 1
            return self._fileid

    def new_etag(self):
        return os.urandom(8).hex()

    STATE_VERSION = 1

    def save_state(self, path):
        """Writes file ids, ETags and what they were computed from, so that a restarted server
        answers with the same ones (atomically: a crash leaves the previous state)."""
        with self.lock:
            spaces = {}
            for kind, table in (("files", self.files), ("uploads", self.uploads)):
                for uid, space in table.items():
                    spaces.setdefault(uid, {})[kind] = {
                        rel: [m.fileid, m.etag, list(m.key)] for rel, m in space.meta.items()}
            state = {"version": self.STATE_VERSION, "fileid": self._fileid, "spaces": spaces}
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)

    def load_state(self, path):
        """Takes back what save_state wrote; anything unreadable is ignored (fresh ids then)."""
        try:
            with open(path, "r", encoding="utf-8") as f:
                state = json.load(f)
        except (OSError, ValueError):
            return False
        if not isinstance(state, dict) or state.get("version") != self.STATE_VERSION:
            return False
        with self.lock:
            self._fileid = max(self._fileid, int(state.get("fileid", 0)))
            for uid, kinds in state.get("spaces", {}).items():
                for kind, table in (("files", self.files), ("uploads", self.uploads)):
                    space = table.get(uid)
                    if space is None:
                        continue
                    for rel, (fileid, etag, key) in kinds.get(kind, {}).items():
                        # A changed item is noticed by its key on the next look, as at run time.
                        space.meta[rel] = Meta(int(fileid), str(etag), tuple(key))
        return True

    def staging_name(self):
        return os.path.join(self.staging, os.urandom(12).hex())

    def staging_file(self):
        name = self.staging_name()
        return name, open(name, "xb")

    # Per-path settings -------------------------------------------------------------------------

    def override(self, uid, rel, name, default=None):
        o = self.overrides.get((uid, rel))
        if o is None or name not in o:
            return default
        return o[name]

    def set_override(self, uid, rel, values):
        with self.lock:
            o = self.overrides.setdefault((uid, rel), {})
            for k, v in values.items():
                if v is None:
                    o.pop(k, None)
                else:
                    o[k] = v
            if not o:
                del self.overrides[(uid, rel)]
            space = self.files.get(uid)
            if space is not None and space.stat(rel) is not None:
                space.bump(rel)

    def permissions(self, uid, rel, is_dir):
        return self.override(uid, rel, "permissions",
                             DEFAULT_DIR_PERMISSIONS if is_dir else DEFAULT_FILE_PERMISSIONS)

    def require(self, uid, rel, is_dir, letter, what):
        if letter not in self.permissions(uid, rel, is_dir):
            raise HttpError(403, "No permission to %s" % what, "Forbidden")

    def quota_available(self, user):
        """Bytes the user may still store, or None without a quota."""
        if user.quota is None:
            return None
        return max(0, user.quota - self.files[user.id].used_bytes())

    # Changes ----------------------------------------------------------------------------------

    def check_upload(self, space, rel, if_match, if_none_match=None):
        """Refuses a file upload to rel unless it may replace or add the file there; answers its stat.

        if_none_match "*": only a new file may be added, an existing one is never replaced."""
        with self.lock:
            if rel == "":
                raise HttpError(409, "Cannot replace the root folder", "Conflict")
            st = space.stat(rel)
            if st is not None and statmod.S_ISDIR(st.st_mode):
                raise HttpError(409, "A folder of that name exists", "Conflict")
            pst = space.stat(parent_of(rel))
            if pst is None or not statmod.S_ISDIR(pst.st_mode):
                raise HttpError(409, "Parent folder does not exist", "Conflict")
            if st is None:
                self.require(space.user, parent_of(rel), True, "C", "add files here")
            else:
                self.require(space.user, rel, False, "W", "change this file")
            check_precondition(space, rel, st, if_match)
            if if_none_match is not None and if_none_match.strip() == "*" and st is not None:
                raise HttpError(412, "The file exists", "PreconditionFailed")
            return st

    def commit_file(self, space, rel, staging, checksums, mtime, if_match=None, check_quota=None,
                    if_none_match=None):
        """Moves an uploaded file into place; answers whether it was new and its metadata."""
        with self.lock:
            target = space.fs(rel)
            st = self.check_upload(space, rel, if_match, if_none_match)
            if check_quota is not None:
                available = self.quota_available(check_quota)
                size = os.stat(staging).st_size
                if available is not None and size > available + (st.st_size if st else 0):
                    raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
            try:
                if mtime is not None:
                    os.utime(staging, (mtime, mtime))
                os.replace(staging, target)
            except OSError as e:
                raise os_error_to_http(e)
            created = st is None
            m = space.meta.get(rel)
            if m is None:
                m = space.info(rel, os.stat(target))
            m.checksums = checksums
            space.bump(rel)
            return created, m

    def make_folder(self, space, rel):
        with self.lock:
            if space.stat(rel) is not None:
                raise HttpError(405, "The resource already exists", "MethodNotAllowed")
            pst = space.stat(parent_of(rel))
            if pst is None or not statmod.S_ISDIR(pst.st_mode):
                raise HttpError(409, "Parent folder does not exist", "Conflict")
            if space is self.files.get(space.user):
                self.require(space.user, parent_of(rel), True, "K", "add folders here")
            try:
                os.mkdir(space.fs(rel))
            except OSError as e:
                raise os_error_to_http(e)
            space.forget(rel)
            m = space.info(rel, os.stat(space.fs(rel)))
            space.bump(rel)
            return m

    def delete(self, space, rel, check_permissions=True):
        with self.lock:
            if rel == "":
                raise HttpError(403, "Cannot delete the root folder", "Forbidden")
            st = space.stat(rel)
            if st is None:
                raise HttpError(404, "File not found", "NotFound")
            if check_permissions:
                self.require(space.user, rel, statmod.S_ISDIR(st.st_mode), "D", "delete this item")
            remove_path(space.fs(rel), st)
            space.forget(rel)
            space.bump(parent_of(rel))

    def move(self, space, src, dst, overwrite):
        """Renames or moves an item; the file ids go with it. Answers whether dst was new."""
        with self.lock:
            if src == "" or dst == "":
                raise HttpError(403, "Cannot move the root folder", "Forbidden")
            if is_below(dst, src):
                raise HttpError(409, "Cannot move a folder into itself", "Conflict")
            st = space.stat(src)
            if st is None:
                raise HttpError(404, "File not found", "NotFound")
            is_dir = statmod.S_ISDIR(st.st_mode)
            pst = space.stat(parent_of(dst))
            if pst is None or not statmod.S_ISDIR(pst.st_mode):
                raise HttpError(409, "Destination folder does not exist", "Conflict")
            if parent_of(src) == parent_of(dst):
                self.require(space.user, src, is_dir, "N", "rename this item")
            else:
                self.require(space.user, src, is_dir, "V", "move this item")
                self.require(space.user, parent_of(dst), True, "K" if is_dir else "C",
                             "add items to the destination")
            dst_st = space.stat(dst)
            if dst_st is not None:
                if not overwrite:
                    raise HttpError(412, "The destination exists", "PreconditionFailed")
                remove_path(space.fs(dst), dst_st)
                space.forget(dst)
            try:
                os.rename(space.fs(src), space.fs(dst))
            except OSError as e:
                raise os_error_to_http(e)
            space.rekey(src, dst)
            space.refresh_key(dst)
            space.bump(parent_of(src))
            space.bump(parent_of(dst))
            return dst_st is None, space.info(dst, os.stat(space.fs(dst)))


def check_precondition(space, rel, st, if_match):
    """If-Match (or the If header's ETag): refused unless the current ETag is one of them."""
    if if_match is None:
        return
    wanted = [normalise_etag(t) for t in if_match.split(",") if t.strip()]
    if st is None:
        raise HttpError(412, "The file does not exist", "PreconditionFailed")
    if "*" in wanted:
        return
    if space.info(rel, st).etag not in wanted:
        raise HttpError(412, "An If-Match header doesn't match the current ETag", "PreconditionFailed")


def remove_path(path, st):
    try:
        if statmod.S_ISDIR(st.st_mode):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except OSError as e:
        raise os_error_to_http(e)
