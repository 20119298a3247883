"""WebDAV bodies: PROPFIND/PROPPATCH requests parsed, multistatus and error answers written."""

import email.utils
import mimetypes
import stat as statmod
import xml.etree.ElementTree as ET
from urllib.parse import quote
from xml.sax.saxutils import escape

from obrisk_store import HttpError, format_checksums, tree_size

DAV = "DAV:"
VELK = "http://velk.org/ns"
OCS = "http://open-collaboration-services.org/ns"
PREFIXES = {DAV: "d", VELK: "velk", OCS: "ocs"}
MULTISTATUS_TYPE = "application/xml; charset=utf-8"
MAX_XML_BODY = 1 << 20

ALLPROP = [(DAV, "resourcetype"), (DAV, "getlastmodified"), (DAV, "getcontentlength"),
           (DAV, "getetag"), (DAV, "getcontenttype"), (DAV, "quota-used-bytes"),
           (DAV, "quota-available-bytes"), (VELK, "id"), (VELK, "fileid"), (VELK, "permissions"),
           (VELK, "size")]
# Sent on folders even when not asked for: the client reads them where it does not ask.
COLLECTION_EXTRAS = [(VELK, "permissions"), (VELK, "getowner"), (DAV, "quota-used-bytes")]


def http_date(ts):
    return email.utils.formatdate(ts, usegmt=True)


def parse_xml(body):
    if not body.strip():
        return None
    try:
        return ET.fromstring(body)
    except ET.ParseError:
        raise HttpError(400, "The request body is not well-formed XML", "BadRequest")
    except ValueError:
        raise HttpError(400, "The request body is not well-formed XML", "BadRequest")


def split_tag(tag):
    if tag.startswith("{"):
        ns, _, name = tag[1:].partition("}")
        return ns, name
    return "", tag


def parse_propfind(body):
    """Answers None for allprop, else the list of (namespace, name) asked for."""
    root = parse_xml(body)
    if root is None:
        return None
    if split_tag(root.tag) != (DAV, "propfind"):
        raise HttpError(400, "Expected a DAV:propfind element", "BadRequest")
    props = []
    for child in root:
        ns, name = split_tag(child.tag)
        if ns != DAV:
            continue
        if name in ("allprop", "propname"):
            return None
        if name == "prop":
            for p in child:
                props.append(split_tag(p.tag))
    return props


def parse_proppatch(body):
    root = parse_xml(body)
    if root is None or split_tag(root.tag) != (DAV, "propertyupdate"):
        raise HttpError(400, "Expected a DAV:propertyupdate element", "BadRequest")
    props = []
    for action in root:
        for prop in action:
            for p in prop:
                props.append(split_tag(p.tag))
    return props


def element(ns, name, inner):
    prefix = PREFIXES.get(ns)
    if prefix is not None:
        tag = "%s:%s" % (prefix, name)
        if inner:
            return "<%s>%s</%s>" % (tag, inner, tag)
        return "<%s/>" % tag
    attr = ' xmlns="%s"' % escape(ns, {'"': "&quot;"}) if ns else ' xmlns=""'
    if inner:
        return "<%s%s>%s</%s>" % (name, attr, inner, name)
    return "<%s%s/>" % (name, attr)


def multistatus(responses):
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<d:multistatus xmlns:d="DAV:" xmlns:velk="%s" xmlns:ocs="%s">%s</d:multistatus>'
            % (VELK, OCS, "".join(responses))).encode("utf-8")


def response(href, found, missing):
    parts = ["<d:response><d:href>%s</d:href>" % escape(href)]
    if found:
        parts.append("<d:propstat><d:prop>%s</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                     % "".join(found))
    if missing:
        parts.append("<d:propstat><d:prop>%s</d:prop><d:status>HTTP/1.1 404 Not Found</d:status>"
                     "</d:propstat>" % "".join(missing))
    parts.append("</d:response>")
    return "".join(parts)


def error_body(message, exception=None):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<d:error xmlns:d="DAV:" xmlns:s="%s">'
            "<s:exception>%s</s:exception><s:message>%s</s:message></d:error>"
            % (VELK, escape(exception or "Exception"), escape(message))).encode("utf-8")


def href_child(base, name, is_dir):
    return base + quote(name, safe="-._~!$&'()*+,;=:@") + ("/" if is_dir else "")


class PropertyReader:
    """Values of the properties of one item, as the client expects their text."""

    def __init__(self, store, user, space, base_url, files_space=True):
        self.store = store
        self.user = user
        self.space = space
        self.base_url = base_url
        self.files_space = files_space
        # Folder sizes of this one request (a reader lives for one request).
        self._sizes = {}

    def value(self, rel, st, ns, name):
        """The element's inner XML, or None when the item lacks the property."""
        is_dir = statmod.S_ISDIR(st.st_mode)
        uid = self.user.id
        meta = self.space.info(rel, st)
        ov = self.store.override(uid, rel, name) if self.files_space else None
        if name == "getetag" and ns in (DAV, VELK):
            return '"%s"' % meta.etag
        if ns == DAV:
            if name == "resourcetype":
                return "<d:collection/>" if is_dir else ""
            if name == "getlastmodified":
                return http_date(st.st_mtime)
            if name == "getcontentlength":
                return None if is_dir else str(st.st_size)
            if name == "getcontenttype":
                if is_dir:
                    return None
                return escape(mimetypes.guess_type(rel)[0] or "application/octet-stream")
            if name == "quota-used-bytes":
                return str(tree_size(self.space.fs(rel), self._sizes)) if is_dir else None
            if name == "quota-available-bytes":
                if not is_dir:
                    return None
                available = self.store.quota_available(self.user)
                return "-3" if available is None else str(available)
            if name == "displayname":
                return escape(rel.rpartition("/")[2])
            return None
        if ns == VELK:
            if name == "id":
                return meta.id_text()
            if name == "fileid":
                return str(meta.fileid)
            if name == "permissions":
                if not self.files_space:
                    return None
                return escape(self.store.permissions(uid, rel, is_dir))
            if name == "checksums":
                if is_dir or not self.files_space:
                    return None
                sums = self.space.checksums(rel, st)
                return escape(format_checksums(sums)) if sums else None
            if name in ("downloadURL", "dDC"):
                return escape(ov) if ov else None
            if name == "data-fingerprint":
                return escape(self.store.fingerprints.get(uid, ""))
            if name == "share-types":
                types = ov or []
                return "".join("<velk:share-type>%d</velk:share-type>" % int(t) for t in types)
            if name == "size":
                return str(tree_size(self.space.fs(rel), self._sizes) if is_dir else st.st_size)
            if name == "privatelink":
                return escape("%s/index.php/f/%d" % (self.base_url, meta.fileid))
            if name == "is-encrypted":
                return "1" if ov else "0"
            if name == "getowner":
                return escape(ov or uid)
            return None
        if ns == OCS and name == "share-permissions":
            if ov is not None:
                return escape(str(ov))
            return "31" if is_dir else "19"
        return None

    def entry(self, href, rel, st, props, extras):
        found, missing = [], []
        wanted = list(props if props is not None else ALLPROP)
        if extras and statmod.S_ISDIR(st.st_mode) and self.files_space:
            names = {n for _, n in wanted}
            wanted += [p for p in COLLECTION_EXTRAS if p[1] not in names]
        for ns, name in wanted:
            v = self.value(rel, st, ns, name)
            if v is None:
                if props is not None:
                    missing.append(element(ns, name, ""))
            else:
                found.append(element(ns, name, v))
        return response(href, found, missing)
