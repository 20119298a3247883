"""WebDAV requests on the user's files and chunk uploads: listing, transfers, folders, moves."""

import hashlib
import os
import re
import secrets
import shutil
import stat as statmod
import threading
import time
from urllib.parse import quote, unquote, urlsplit

from obrisk_dav import (MAX_XML_BODY, MULTISTATUS_TYPE, PropertyReader, element, href_child,
                        http_date, multistatus, parse_propfind, parse_proppatch, response)
from obrisk_store import (Hasher, HttpError, RunningSums, join, name_of, parent_of, remove_quietly, split_path,
                          under)

BLOCK = 1 << 18
OLD_CHUNK = re.compile(r"^(.*)-chunking-(\d+)-(\d+)-(\d+)$")
IF_ETAG = re.compile(r'\(\s*\[([^\]]*)\]\s*\)')
ALLOWED = "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, MKCOL, MOVE"


class UploadJob:
    """An upload answered 202: its file goes into place when the client polls."""

    def __init__(self, space, rel, staging, sums, mtime, user, unfinished):
        self.space, self.rel, self.staging, self.sums = space, rel, staging, sums
        self.mtime, self.user, self.unfinished = mtime, user, unfinished
        self.result = None
        self.lock = threading.Lock()


class WebDavHandlers:
    """Request handlers for the WebDAV trees; mixed into the HTTP handler."""

    # WebDAV ------------------------------------------------------------------------------------

    def dav(self, space, segs, user):
        rel = "/".join(segs)
        m = self.command
        if m == "PROPFIND":
            return self.propfind(space, rel, user, True)
        if m in ("GET", "HEAD"):
            return self.get(space, rel)
        if m == "PUT":
            return self.put(space, rel, user)
        if m == "MKCOL":
            return self.mkcol(space, rel)
        if m == "MOVE":
            return self.move(space, rel, user)
        if m == "DELETE":
            self.state.store.delete(space, rel)
            return self.send(204)
        if m == "PROPPATCH":
            return self.proppatch(space, rel)
        if m == "OPTIONS":
            return self.send(200, [("DAV", "1, 3"), ("Allow", ALLOWED)])
        raise HttpError(405, "Method not allowed", "MethodNotAllowed", [("Allow", ALLOWED)])

    def propfind(self, space, rel, user, files_space):
        depth = self.headers.get("Depth", "infinity").strip().lower()
        if depth not in ("0", "1", "infinity"):
            raise HttpError(400, "Invalid Depth header", "BadRequest")
        props = parse_propfind(self.body.read_all(MAX_XML_BODY))
        st = self.state
        reader = PropertyReader(st.store, user, space, st.base_url, files_space)
        extras = st.extras
        with st.store.lock:
            s = space.stat(rel)
            if s is None:
                raise HttpError(404, "File not found", "NotFound")
            is_dir = statmod.S_ISDIR(s.st_mode)
            href = self.raw_path
            if is_dir and not href.endswith("/"):
                href += "/"
            out = [reader.entry(href, rel, s, props, extras)]
            if is_dir and depth != "0":
                self.list_children(space, reader, href, rel, props, extras, depth == "infinity", out)
        self.send(207, [("Content-Type", MULTISTATUS_TYPE)], multistatus(out))

    def list_children(self, space, reader, href, rel, props, extras, deep, out):
        try:
            names = sorted(os.listdir(space.fs(rel)))
        except OSError:
            return
        for name in names:
            if not valid_name(name):
                continue
            child = join(rel, name)
            try:
                s = space.stat(child)
            except HttpError:
                continue  # e.g. a symbolic link leading out of the user's folder
            if s is None:
                continue
            is_dir = statmod.S_ISDIR(s.st_mode)
            if not is_dir and not statmod.S_ISREG(s.st_mode):
                continue
            child_href = href_child(href, name, is_dir)
            out.append(reader.entry(child_href, child, s, props, extras))
            if deep and is_dir:
                self.list_children(space, reader, child_href, child, props, extras, deep, out)

    def proppatch(self, space, rel):
        props = parse_proppatch(self.body.read_all(MAX_XML_BODY))
        if space.stat(rel) is None:
            raise HttpError(404, "File not found", "NotFound")
        found = [element(ns, name, "") for ns, name in props]
        self.send(207, [("Content-Type", MULTISTATUS_TYPE)],
                  multistatus([response(self.raw_path, found, [])]))

    def get(self, space, rel):
        with self.state.store.lock:
            s = space.stat(rel)
            if s is None:
                raise HttpError(404, "File not found", "NotFound")
            meta = space.info(rel, s)
            etag, fileid = meta.etag, meta.id_text()
            sums = space.checksums(rel, s) if statmod.S_ISREG(s.st_mode) else None
        if statmod.S_ISDIR(s.st_mode):
            return self.send(200, [("Content-Type", "text/plain; charset=utf-8"),
                                   ("ETag", '"%s"' % etag)],
                             b"This is the WebDAV interface. It can only be accessed by WebDAV clients.\n")
        size = s.st_size
        start, end = 0, size - 1
        status = 200
        headers = [("Content-Type", "application/octet-stream"), ("ETag", '"%s"' % etag),
                   ("Velk-ETag", '"%s"' % etag), ("Velk-FileID", fileid),
                   ("Last-Modified", http_date(s.st_mtime)), ("Accept-Ranges", "bytes")]
        if sums:
            headers.append(("Velk-Checksum", "SHA1:%s" % sums["SHA1"]))
        rng = parse_range(self.headers.get("Range"), size)
        if rng == "unsatisfiable":
            raise HttpError(416, "Requested range not satisfiable", "RequestedRangeNotSatisfiable",
                            [("Content-Range", "bytes */%d" % size)])
        if rng is not None:
            start, end = rng
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
        try:
            f = open(space.fs(rel), "rb")
        except OSError:
            raise HttpError(404, "File not found", "NotFound")
        with f:
            f.seek(start)
            self.send(status, headers, read_blocks(f, end - start + 1), length=end - start + 1)

    def put(self, space, rel, user):
        st = self.state
        store = st.store
        if not self.body.present:
            raise HttpError(411, "Length Required", "LengthRequired")
        if rel == "":
            raise HttpError(405, "Cannot upload to the root folder", "MethodNotAllowed")
        if self.headers.get("Velk-Chunked", "").strip() == "1":
            m = OLD_CHUNK.match(name_of(rel))
            if m:
                return self.put_old_chunk(space, join(parent_of(rel), m.group(1)), m, user)
        if_match = self.headers.get("If-Match")
        self.preflight_upload(space, rel, user, if_match, self.body.remaining)
        staging, sums = self.receive_body()
        try:
            return self.complete_upload(space, rel, user, staging, sums, if_match)
        finally:
            remove_quietly(staging)

    def preflight_upload(self, space, rel, user, if_match, size):
        """Refuses an upload before its body is read, when it cannot succeed anyway."""
        store = self.state.store
        if self.state.insufficient_storage:
            raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
        store.check_upload(space, rel, if_match, self.headers.get("If-None-Match"))
        total = self.headers.get("Velk-Total-Length", "").strip()
        if total.isdigit():
            size = int(total)
        if size:
            available = store.quota_available(user)
            if available is not None and size > available:
                raise HttpError(507, "Insufficient Storage", "InsufficientStorage")

    def write_staging(self, blocks, verify=True, sums_wanted=True, running=None):
        """Writes a stream of blocks into a staging file; answers its path and checksums (None
        when they are not wanted and no checksum header asks for a check). A running hasher
        given is fed the same bytes."""
        path, f = self.state.store.staging_file()
        # A chunk's sums are only needed to check its header: the assembled file is hashed anyway.
        h = Hasher() if sums_wanted or (verify and self.headers.get("Velk-Checksum", "").strip()) else None
        feed = [x for x in (h, running) if x is not None]
        try:
            with f:
                for data in blocks:
                    for x in feed:
                        x.update(data)
                    f.write(data)
        except BaseException:
            remove_quietly(path)
            raise
        sums = h.checksums() if h is not None else None
        if verify and sums is not None:
            self.verify_checksum(sums, path)
        return path, sums

    def receive_body(self, verify=True, sums_wanted=True, running=None):
        """Streams the request body into a staging file."""
        return self.write_staging(iter(self.body.read, b""), verify, sums_wanted, running)

    def verify_checksum(self, sums, path):
        header = self.headers.get("Velk-Checksum", "").strip()
        for item in header.split():
            kind, _, value = item.partition(":")
            for known in sums:
                if known.lower() == kind.lower() and sums[known] != value.strip().lower():
                    remove_quietly(path)
                    raise HttpError(400, "The computed checksum does not match the one received "
                                    "from the client.", "BadRequest")

    def mtime_header(self):
        v = self.headers.get("X-Velk-Mtime")
        if v is None:
            return None
        try:
            t = float(v.strip())
        except ValueError:
            return None
        return t if t == t and abs(t) < 1e12 else None

    def upload_answer(self, created, meta, sums, mtime):
        headers = [("ETag", '"%s"' % meta.etag), ("Velk-ETag", '"%s"' % meta.etag),
                   ("Velk-FileID", meta.id_text()), ("Content-Type", "text/plain; charset=utf-8")]
        if sums:
            headers.append(("Velk-Checksum", "SHA1:%s" % sums["SHA1"]))
        if mtime is not None:
            headers.append(("X-Velk-MTime", "accepted"))
        self.send(201 if created else 204, headers)

    def complete_upload(self, space, rel, user, staging, sums, if_match):
        st = self.state
        mtime = self.mtime_header()
        if st.async_uploads and self.headers.get("Velk-Async", "").strip() == "1":
            kept = st.store.staging_name()
            os.replace(staging, kept)
            job_id = secrets.token_hex(12)
            with st.lock:
                st.jobs[job_id] = UploadJob(space, rel, kept, sums, mtime, user,
                                            st.async_unfinished_polls)
            poll = "%s/remote.php/dav/job-status/%s/%s" % (st.prefix, quote(user.id), job_id)
            return self.send(202, [("Velk-Finish-Poll", poll)])
        # Checked again as the file goes into place: it may have appeared while the body came in.
        created, meta = st.store.commit_file(space, rel, staging, sums, mtime, if_match, user,
                                             self.headers.get("If-None-Match"))
        self.upload_answer(created, meta, sums, mtime)

    def put_old_chunk(self, space, rel, m, user):
        st = self.state
        transfer, count, index = int(m.group(2)), int(m.group(3)), int(m.group(4))
        if not 1 <= count <= 100000 or index >= count:
            raise HttpError(400, "Invalid chunk name", "BadRequest")
        if_match = self.headers.get("If-Match")
        self.preflight_upload(space, rel, user, if_match, 0)
        key = hashlib.sha1(("%s\0%s\0%d\0%d" % (user.id, rel, transfer, count)).encode(
            "utf-8", "surrogateescape")).hexdigest()
        folder = os.path.join(st.store.chunks, key)
        os.makedirs(folder, exist_ok=True)
        # The checksum header of the final chunk covers the whole file, checked after assembly.
        staging, _ = self.receive_body(verify=False, sums_wanted=False)
        os.replace(staging, os.path.join(folder, str(index)))
        with st.lock:
            lock = st.chunk_locks.setdefault(key, threading.Lock())
        with lock:
            names = set(os.listdir(folder)) if os.path.isdir(folder) else set()
            if not all(str(i) in names for i in range(count)):
                return self.send(201, [("Content-Type", "text/plain; charset=utf-8")])
            staging, sums = self.assemble([os.path.join(folder, str(i)) for i in range(count)])
            try:
                self.complete_upload(space, rel, user, staging, sums, if_match)
            finally:
                remove_quietly(staging)
            shutil.rmtree(folder, ignore_errors=True)
        with st.lock:
            st.chunk_locks.pop(key, None)

    def assemble(self, parts, running=None):
        """Joins chunk files into one staging file, checked against the client's checksum. With
        the parts' sums taken as they came in, the parts are only copied, or were joined already
        as they came."""
        if running is not None:
            try:
                stats = [os.stat(p) for p in parts]
                sums = running.sums_for([os.path.basename(p) for p in parts], stats)
            except OSError:
                sums = None
            if sums is not None:
                joined = running.take_assembly(sum(st.st_size for st in stats))
                if joined is not None:
                    self.verify_checksum(sums, joined)
                    return joined, sums
                return self.join_parts(parts, sums)

        def blocks():
            for p in parts:
                with open(p, "rb") as src:
                    yield from iter(lambda: src.read(1 << 20), b"")
        try:
            return self.write_staging(blocks())
        except OSError:
            raise HttpError(409, "Chunks missing", "Conflict")

    def join_parts(self, parts, sums):
        path, f = self.state.store.staging_file()
        try:
            with f:
                for p in parts:
                    with open(p, "rb") as src:
                        left = os.fstat(src.fileno()).st_size
                        while left > 0:
                            n = os.copy_file_range(src.fileno(), f.fileno(), left)
                            if n <= 0:
                                raise OSError("short copy of a chunk")
                            left -= n
        except OSError:
            remove_quietly(path)
            raise HttpError(409, "Chunks missing", "Conflict")
        except BaseException:
            remove_quietly(path)
            raise
        self.verify_checksum(sums, path)
        return path, sums

    def mkcol(self, space, rel):
        if self.body.present and not self.body.done:
            self.finish_body()
            raise HttpError(415, "MKCOL with a body is not supported", "UnsupportedMediaType")
        if rel == "":
            raise HttpError(405, "The resource already exists", "MethodNotAllowed")
        meta = self.state.store.make_folder(space, rel)
        self.send(201, [("Velk-FileId", meta.id_text()), ("ETag", '"%s"' % meta.etag)])

    def destination(self, user):
        """The files-tree path the Destination header names (a path or a URL on this server)."""
        dest = self.headers.get("Destination")
        if not dest:
            raise HttpError(400, "The Destination header is missing", "BadRequest")
        dest = dest.strip()
        if dest.startswith(("http://", "https://")):
            dest = urlsplit(dest).path
        else:
            dest = dest.partition("?")[0]
        try:
            path = unquote(dest, errors="strict")
        except UnicodeDecodeError:
            raise HttpError(400, "The destination is not valid UTF-8", "BadRequest")
        prefix = self.state.prefix
        if prefix:
            if not path.startswith(prefix + "/"):
                raise HttpError(400, "The destination is not on this server", "BadRequest")
            path = path[len(prefix):]
        for root in ("/remote.php/webdav", "/remote.php/nonshib-webdav",
                     "/remote.php/dav/files/" + user.id):
            rest = under(path, root)
            if rest is not None:
                return "/".join(split_path(rest))
        raise HttpError(403, "The destination is outside the user's files", "Forbidden")

    def move(self, space, rel, user):
        dst = self.destination(user)
        overwrite = self.headers.get("Overwrite", "T").strip().upper() != "F"
        created, meta = self.state.store.move(space, rel, dst, overwrite)
        self.send(201 if created else 204, [("ETag", '"%s"' % meta.etag),
                                            ("Velk-FileID", meta.id_text())])

    def uploads_dav(self, segs, user):
        st = self.state
        space = st.store.uploads[user.id]
        rel = "/".join(segs)
        m = self.command
        if m == "PROPFIND":
            return self.propfind(space, rel, user, False)
        if m == "MKCOL":
            if len(segs) != 1:
                raise HttpError(409, "Upload folders sit right below the uploads root", "Conflict")
            if st.insufficient_storage:
                raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
            total = self.headers.get("Velk-Total-Length", "").strip()
            if total.isdigit():
                available = st.store.quota_available(user)
                if available is not None and int(total) > available:
                    raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
            self.mkcol(space, rel)
            with st.lock:
                st.upload_totals[(user.id, rel)] = int(total) if total.isdigit() else None
                old = st.upload_sums.get((user.id, rel))
                st.upload_sums[(user.id, rel)] = RunningSums(st.store.staging_name())
            if old is not None:
                old.discard()
            return
        if m == "PUT":
            if len(segs) != 2 or segs[1] == ".file":
                raise HttpError(409, "Chunks go into an upload folder", "Conflict")
            if not self.body.present:
                raise HttpError(411, "Length Required", "LengthRequired")
            p = space.stat(segs[0])
            if p is None or not statmod.S_ISDIR(p.st_mode):
                raise HttpError(409, "The upload folder does not exist", "Conflict")
            with st.lock:
                running = st.upload_sums.get((user.id, segs[0]))
                hasher = running.start_chunk(segs[1]) if running is not None else None
            placed = None
            placed_fd = None
            try:
                staging, _ = self.receive_body(sums_wanted=False, running=hasher)
                if hasher is not None:
                    # Open before the rename: the chunk joined is the one hashed, whatever
                    # replaces it later.
                    placed_fd = os.open(staging, os.O_RDONLY)
                with st.store.lock:
                    existed = space.stat(rel) is not None
                    try:
                        os.replace(staging, space.fs(rel))
                    except OSError:
                        remove_quietly(staging)
                        raise HttpError(409, "The upload folder does not exist", "Conflict")
                    space.forget(rel)
                    space.bump(rel)
                    placed = None if existed else space.stat(rel)
            finally:
                if running is not None:
                    with st.lock:
                        running.end_chunk(segs[1], hasher, placed, placed_fd)
            return self.send(204 if existed else 201)
        if m == "MOVE":
            if len(segs) != 2 or segs[1] != ".file":
                raise HttpError(403, "Only the assembled file can be moved", "Forbidden")
            return self.assemble_move(space, segs[0], user)
        if m == "DELETE":
            st.store.delete(space, rel, check_permissions=False)
            with st.lock:
                st.upload_totals.pop((user.id, rel), None)
                running = st.upload_sums.pop((user.id, segs[0]), None)
            if running is not None:
                running.discard()
            return self.send(204)
        if m in ("GET", "HEAD"):
            return self.get(space, rel)
        raise HttpError(405, "Method not allowed", "MethodNotAllowed")

    def assemble_move(self, uploads, upload_id, user):
        st = self.state
        files = st.store.files[user.id]
        dst = self.destination(user)
        if st.insufficient_storage:
            raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
        folder = uploads.fs(upload_id)
        if not os.path.isdir(folder):
            raise HttpError(404, "Upload folder not found", "NotFound")
        names = [n for n in os.listdir(folder) if n.isdigit()]
        parts = [os.path.join(folder, n) for n in sorted(names, key=int)]
        with st.lock:
            running = st.upload_sums.get((user.id, upload_id))
        staging, sums = self.assemble(parts, running)
        try:
            total = self.headers.get("Velk-Total-Length", "").strip()
            expected = int(total) if total.isdigit() else st.upload_totals.get((user.id, upload_id))
            if expected is not None and expected != os.stat(staging).st_size:
                raise HttpError(400, "The chunks do not add up to the announced total length",
                                "BadRequest")
            if_match = None
            m = IF_ETAG.search(self.headers.get("If", ""))
            if m:
                if_match = m.group(1)
            mtime = self.mtime_header()
            created, meta = st.store.commit_file(files, dst, staging, sums, mtime, if_match, user)
        finally:
            remove_quietly(staging)
        try:
            st.store.delete(uploads, upload_id, check_permissions=False)
        except HttpError:
            pass
        with st.lock:
            st.upload_totals.pop((user.id, upload_id), None)
            running = st.upload_sums.pop((user.id, upload_id), None)
        if running is not None:
            running.discard()
        self.upload_answer(created, meta, sums, mtime)

    def poll_job(self, segs, user):
        st = self.state
        if self.command != "GET" or len(segs) != 1:
            raise HttpError(404, "Not found", "NotFound")
        with st.lock:
            job = st.jobs.get(segs[0])
        if job is None or job.user is not user:
            raise HttpError(404, "No such upload job", "NotFound")
        with job.lock:
            waiting = job.unfinished > 0
            if waiting:
                job.unfinished -= 1
        if waiting:
            time.sleep(st.poll_hold)
            return self.send_json(200, {"unfinished": True})
        with job.lock:
            if job.result is None:
                try:
                    _, meta = st.store.commit_file(job.space, job.rel, job.staging, job.sums,
                                                   job.mtime, None, user)
                    job.result = {"unfinished": False, "error": "", "fileid": meta.id_text(),
                                  "etag": meta.etag}
                except HttpError as e:
                    job.result = {"unfinished": False, "error": e.message}
                finally:
                    remove_quietly(job.staging)
        self.send_json(200, job.result)


def valid_name(name):
    """Names on disk that are no valid UTF-8 cannot be named in a reply; they are left out."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def parse_range(header, size):
    """(first, last) of a single byte range, None to send everything, or "unsatisfiable"."""
    if not header:
        return None
    unit, _, spec = header.strip().partition("=")
    if unit.strip().lower() != "bytes" or "," in spec:
        return None
    first, sep, last = spec.strip().partition("-")
    if not sep:
        return None
    first, last = first.strip(), last.strip()
    if first == "":
        if not last.isdigit():
            return None
        n = int(last)
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1) if size else "unsatisfiable"
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    a = int(first)
    b = int(last) if last else size - 1
    if a >= size:
        return "unsatisfiable"
    if b < a:
        return None
    return (a, min(b, size - 1))

def read_blocks(f, length):
    while length > 0:
        data = f.read(min(BLOCK, length))
        if not data:
            break
        length -= len(data)
        yield data

