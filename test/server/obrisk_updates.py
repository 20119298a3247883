"""The update feed: a separate peer of the client, served beside the file server for tests.

GET /updates/feed answers the feed document a test set (404 before that); GET /updates/files/<name>
answers the bytes a test stored under that name (an installer). Both ignore the query, which the
request log keeps for the test to read.
"""

import threading

from obrisk_store import HttpError


class UpdateFeed:
    def __init__(self):
        self.lock = threading.Lock()
        self.feed = None
        self.content_type = "application/xml; charset=utf-8"
        self.files = {}

    def configure(self, args):
        with self.lock:
            if "feed" in args:
                feed = args["feed"]
                self.feed = None if feed is None else str(feed).encode("utf-8")
            if "content_type" in args:
                self.content_type = str(args["content_type"])
            for name, content in (args.get("files") or {}).items():
                if content is None:
                    self.files.pop(name, None)
                else:
                    self.files[str(name)] = str(content).encode("utf-8")
            return {"feed": self.feed is not None, "files": sorted(self.files)}


class UpdateHandlers:
    """Mixed into the HTTP handler; `self.state.updates` is an UpdateFeed."""

    def updates(self, rest):
        if self.command not in ("GET", "HEAD"):
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        self.finish_body()
        feed = self.state.updates
        with feed.lock:
            if rest == "/feed":
                body, ctype = feed.feed, feed.content_type
            elif rest.startswith("/files/"):
                body, ctype = feed.files.get(rest[len("/files/"):]), "application/octet-stream"
            else:
                body, ctype = None, None
        if body is None:
            raise HttpError(404, "Not found", "NotFound")
        self.send(200, [("Content-Type", ctype)], body)
