"""The gateway's update side: the update description "sslvpn_update.xml" and the
module installers it names, served on the control port like the login requests.

Configuration ("update" section, also changed by the command `set_update`):
  modules       [{"name", "path" (ModulePath), "version", "url" (ServInstallPath),
                  "file" (the file served at url), optional "size" (default: the file's
                  size), "tamper" (flip one byte of the served bytes: true the first, a
                  number that offset), "status" (an
                  HTTP status instead of the file)}]
  encoding      how the description is written: "utf-8" (default), "utf-8-bom",
                "utf-16le-bom", "utf-16be-bom" or "gb2312" (declared)
  description   text served instead of the generated description (null: generated)
  description_status   the description's HTTP status (default 200)
  description_chunked  the description is sent in chunks, without a Content-Length
"""
import os
import threading
from xml.sax.saxutils import escape

DESCRIPTION_PATH = "/sslvpn/xml/sslvpn_update.xml"

DEFAULTS = {
    "modules": [],
    "encoding": "utf-8",
    "description": None,
    "description_status": 200,
    "description_chunked": False,
}


def description_text(modules):
    parts = ["<Modules>\r\n"]
    for m in modules:
        size = m.get("size")
        if size is None:
            size = os.path.getsize(m["file"]) if m.get("file") else 0
        parts.append("  <Module>\r\n")
        for tag, value in (("ModuleName", m.get("name", "")), ("ModulePath", m.get("path", "")),
                           ("Size", str(size)), ("Version", m.get("version", "")),
                           ("ServInstallPath", m.get("url", ""))):
            parts.append("    <%s>%s</%s>\r\n" % (tag, escape(value), tag))
        parts.append("  </Module>\r\n")
    parts.append("</Modules>\r\n")
    return "".join(parts)


def encode(text, encoding):
    if encoding == "utf-8-bom":
        return b"\xef\xbb\xbf" + text.encode("utf-8")
    if encoding == "utf-16le-bom":
        return b"\xff\xfe" + text.encode("utf-16-le")
    if encoding == "utf-16be-bom":
        return b"\xfe\xff" + text.encode("utf-16-be")
    if encoding == "gb2312":
        return ('<?xml version="1.0" encoding="GB2312"?>\r\n' + text).encode("gb2312")
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n' + text).encode("utf-8")


def reply(status, body, content_type="application/octet-stream", chunked=False):
    reason = {200: "OK", 404: "Not Found"}.get(status, "Status")
    if chunked:
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % (
            status, reason, content_type)
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 4096]), body[i:i + 4096])
                          for i in range(0, len(body), 4096))
        return head.encode("ascii") + chunks + b"0\r\n\r\n"
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
        status, reason, content_type, len(body))
    return head.encode("ascii") + body


class UpdateGateway:
    def __init__(self, config, emit):
        self.settings = config.setdefault("update", {})
        for key, value in DEFAULTS.items():
            self.settings.setdefault(key, value)
        self.emit = emit
        self.lock = threading.Lock()

    def configure(self, changes):
        with self.lock:
            self.settings.update(changes)

    def _module_for(self, path):
        for m in self.settings["modules"]:
            if m.get("url") == path:
                return m
        return None

    def handles(self, target):
        path = target.split("?", 1)[0]
        with self.lock:
            return path == DESCRIPTION_PATH or self._module_for(path) is not None

    def handle(self, head):
        path = head["target"].split("?", 1)[0]
        with self.lock:
            if path == DESCRIPTION_PATH:
                text = self.settings["description"]
                if text is None:
                    text = description_text(self.settings["modules"])
                body = encode(text, self.settings["encoding"])
                return reply(int(self.settings["description_status"]), body, "text/xml",
                             bool(self.settings["description_chunked"]))
            module = dict(self._module_for(path))
        if module.get("status") not in (None, 200):
            return reply(int(module["status"]), b"<html>no such installer</html>", "text/html")
        with open(module["file"], "rb") as f:
            body = bytearray(f.read())
        tamper = module.get("tamper")
        if tamper is not None and tamper is not False and body:
            at = 0 if tamper is True else int(tamper)
            body[min(at, len(body) - 1)] ^= 0x01
        return reply(200, bytes(body))
