"""The gateway's HTTPS login side. Login requests arrive on the control port like the
control messages (the same host and port), each over a TLS connection of its own.

The gateway answers the form and certificate steps in headers: "x-errcode" refuses,
the cookie "Quorix_SSLID" carries a new 32-character session id, and a word in
"Location" names the next step (sslvpn_simple_res done, sslvpn_usbkey certificate,
sslvpn_band_hard_info hardware binding, sslvpn_message SMS code, change_password).
The SMS, user-attribute and password requests answer in JSON {"type", "value"}.

Default behaviour comes from the configuration's "login" section (accounts and their
next step, the SMS code, the phone number, ...); a test scripts any endpoint with
replies that are used once each, in order, before the default takes over again.
"""
import base64
import json
import random
import string
import struct
import threading
import urllib.parse
import zlib

from .control import SESSION_COOKIE

ACCOUNT = "/"
VERIFY = "/verify"
CERT_LOGIN = "/certLogin"
KICK_OUT = "/kick_other_user/"
USER_ATTR = "/virtualRequest/user_attr"
AUTH_CODE = "/virtualRequest/AUTH_CODE"
KEY_LEVEL = "/virtualRequest/key_level"
UPDATE_PASSWORD = "/update_passwd/"
VALIDATE = "/sslvpn/validate"
RUNTIME_CONFIG = "/sslvpn/SSLVPN_IP_RUNTIME_CONFIG"
IP_CONFIG = "/sslvpn/SSLVPN_IP_CONFIG"
LOGIN_PAGE = "/virtualRequest/sslvpn_login"
INSTALLER = "/sslvpn/client/Halvex.exe"
USBKEY_DRIVER = "/sslvpn/client/USBKeyDriver.exe"
PATHS = (ACCOUNT, VERIFY, CERT_LOGIN, KICK_OUT, USER_ATTR, AUTH_CODE, KEY_LEVEL, UPDATE_PASSWORD,
         VALIDATE, RUNTIME_CONFIG, IP_CONFIG, LOGIN_PAGE, INSTALLER, USBKEY_DRIVER)

# Gateway error codes the default behaviour gives.
WRONG_PASSWORD = 2
HARDWARE_MISMATCH = 6
WRONG_CODE = 7
LOGGED_IN_ELSEWHERE = 22
AUTH_FAILED = 25

ID_ALPHABET = string.ascii_lowercase + string.digits

DEFAULTS = {
    # account -> {"password", "next": the Location word after the password (default
    # sslvpn_simple_res), "hard_next": after the hardware binding}
    "accounts": {},
    # Accounts the gateway thinks logged in elsewhere: the account form answers 22
    # until a kick-out.
    "logged_in": [],
    # The verification code the gateway asks for with the account form; null: none.
    "verify_code": None,
    # The SMS code, the phone number and resend delay (null: omitted from the reply).
    "sms_code": "246810",
    "phone": "13800000000",
    "retry_time": 90,
    "password_level": "2",
    # The MAC address the hardware binding expects; null takes any.
    "mac": None,
    # What the certificate login gives after a certificate its authority issued.
    "cert_next": "sslvpn_simple_res",
    # The verification image's size in bytes: a PNG picture, padded (or cut) to it.
    "image_size": 200,
    # The pre-login replies: the client configuration and the login-page settings
    # (JSON objects as they are sent).
    "ip_config": {},
    "login_page": {"verify": 0},
    # Files served for download (paths on the simulator's machine; null: 404): the
    # client installer and the USB-key driver.
    "installer_file": None,
    "driver_file": None,
    # The runtime configuration's reason phrase for a session the gateway no longer
    # knows ("0", or "18" for an idle time-out).
    "forgotten_status": "0",
}


def png_picture(width=48, height=16):
    """A small grey-scale PNG with a pattern: something an image decoder accepts."""
    rows = b"".join(b"\x00" + bytes(((x // 4 + y // 4) % 2) * 200 + 30 for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def verification_image(size):
    picture = png_picture()
    return picture[:size] + b"\x00" * max(0, size - len(picture))


def file_reply(path):
    if not path:
        return {"status": 404, "reason": "Not Found"}
    with open(path, "rb") as f:
        return {"body_bytes": f.read(), "content_type": "application/octet-stream"}


def location(word):
    return "/sslvpn/%s.html" % word if word else "/sslvpn/login.html"


def new_session_id():
    return "".join(random.choice(ID_ALPHABET) for _ in range(32))


def form_fields(body, decode):
    """name -> value of a form. The account form comes encoded whole, its separators
    included: decode takes the encoding off first. The kick-out, SMS and password forms
    come as they are."""
    text = body.decode("utf-8", "replace")
    if decode:
        text = urllib.parse.unquote_plus(text)
    fields = {}
    for pair in text.split("&"):
        key, _, value = pair.partition("=")
        if key:
            fields[key] = value
    return fields


def cookies_of(headers):
    jar = {}
    for key, value in headers:
        if key.lower() == "cookie":
            for pair in value.split(";"):
                name, _, v = pair.strip().partition("=")
                jar[name] = v
    return jar


def unbase64(text):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True).decode("latin-1")
    except (ValueError, UnicodeEncodeError):
        return None


class LoginGateway:
    def __init__(self, config, emit):
        self.config = config
        self.settings = config.setdefault("login", {})
        for key, value in DEFAULTS.items():
            self.settings.setdefault(key, value)
        self.emit = emit
        self.lock = threading.Lock()
        self.scripts = {}
        self.sessions = {}   # id -> account (or the certificate's name)
        self.checks = []     # check values the verification image was fetched for

    @staticmethod
    def handles(target):
        return target.split("?", 1)[0] in PATHS

    # Commands.
    def script(self, path, replies):
        with self.lock:
            self.scripts.setdefault(path, []).extend(replies)

    def unscript(self):
        with self.lock:
            self.scripts.clear()

    def forget(self, session=None):
        with self.lock:
            if session is None:
                self.sessions.clear()
            else:
                self.sessions.pop(session, None)
            self._publish()

    def known_sessions(self):
        with self.lock:
            return dict(self.sessions)

    def _publish(self):
        # Data connections of a live list check it (config "sessions").
        if isinstance(self.config.get("sessions"), list):
            self.config["sessions"][:] = list(self.sessions)

    def _grant(self, who):
        session = new_session_id()
        self.sessions[session] = who
        self._publish()
        return session

    # Requests: the reply's bytes (None for none), whether the connection is then reset,
    # and the body that follows them piece by piece (None for none, see reply_bytes).
    def handle(self, head, body, peer_name):
        path, _, query = head["target"].partition("?")
        with self.lock:
            scripted = self.scripts.get(path)
            if scripted:
                reply = scripted.pop(0)
            else:
                reply = self._default(path, urllib.parse.parse_qs(query), head, body, peer_name)
            if reply.get("session") == "new":
                reply = dict(reply, session=self._grant(peer_name or "scripted"))
        self.emit({"event": "login", "path": path,
                   "reply": {k: v for k, v in reply.items() if k != "body_bytes"}})
        return (None if reply.get("silent") else reply_bytes(reply), bool(reply.get("reset")),
                reply.get("stream"))

    def _default(self, path, query, head, body, peer_name):
        jar = cookies_of(head["headers"])
        current = jar.get(SESSION_COOKIE.rstrip("="))
        accounts = self.settings["accounts"]
        if path == ACCOUNT:
            fields = form_fields(body, decode=True)
            name = fields.get("u_name", "")
            account = accounts.get(name)
            if account is None or unbase64(fields.get("pawd", "")) != account.get("password"):
                return {"errcode": WRONG_PASSWORD}
            if self.settings["verify_code"] is not None and (
                    fields.get("code") != self.settings["verify_code"] or fields.get("check") not in self.checks):
                return {"errcode": WRONG_CODE}
            if name in self.settings["logged_in"]:
                return {"errcode": LOGGED_IN_ELSEWHERE}
            return {"session": self._grant(name), "location": location(account.get("next", "sslvpn_simple_res"))}
        if path == VERIFY:
            who = self.sessions.get(current)
            mac = jar.get("MAC_Addr")
            if who is None or not mac or self.settings["mac"] not in (None, mac):
                return {"errcode": HARDWARE_MISMATCH}
            return {"location": location(accounts.get(who, {}).get("hard_next", "sslvpn_simple_res"))}
        if path == CERT_LOGIN:
            if not peer_name:
                return {"errcode": AUTH_FAILED}
            return {"session": self._grant(peer_name), "location": location(self.settings["cert_next"])}
        if path == KICK_OUT:
            fields = form_fields(body, decode=False)
            name = fields.get("u_name", "")
            account = accounts.get(name)
            if account is None or unbase64(fields.get("pawd", "")) != account.get("password"):
                return {"errcode": WRONG_PASSWORD}
            if name in self.settings["logged_in"]:
                self.settings["logged_in"].remove(name)
            for session, who in list(self.sessions.items()):
                if who == name:
                    del self.sessions[session]
            return {"session": self._grant(name), "location": location(account.get("next", "sslvpn_simple_res"))}
        if path == USER_ATTR:
            reply = {"type": 0, "value": self.settings["phone"]}
            if self.settings["retry_time"] is not None:
                reply["retryTime"] = self.settings["retry_time"]
            return {"json": reply}
        if path == AUTH_CODE:
            if head["method"] != "POST":
                return {"json": {"type": 0}}
            code = form_fields(body, decode=False).get("vCode")
            if code == self.settings["sms_code"]:
                return {"json": {"type": 0, "value": location("sslvpn_simple_res")}}
            return {"json": {"type": -WRONG_CODE}}
        if path == KEY_LEVEL:
            return {"json": {"type": 0, "value": self.settings["password_level"]}}
        if path == UPDATE_PASSWORD:
            fields = form_fields(body, decode=False)
            account = accounts.get(self.sessions.get(current))
            if account is None or fields.get("old_passwd") != account.get("password") or not fields.get("new_passwd"):
                return {"json": {"type": 1}}
            account["password"] = fields["new_passwd"]
            self.sessions.pop(current, None)
            self._publish()
            return {"json": {"type": 0}}
        if path == VALIDATE:
            check = query.get("check", [""])[0]
            self.checks.append(check)
            return {"body_bytes": verification_image(self.settings["image_size"]), "content_type": "image/png"}
        if path == RUNTIME_CONFIG:
            if current in self.sessions:
                return {"status": 200, "reason": "OK", "json": {"Result": 0}}
            return {"status": 200, "reason": self.settings["forgotten_status"]}
        if path == IP_CONFIG:
            return {"json": self.settings["ip_config"]}
        if path == LOGIN_PAGE:
            return {"json": self.settings["login_page"]}
        if path == INSTALLER:
            return file_reply(self.settings["installer_file"])
        if path == USBKEY_DRIVER:
            return file_reply(self.settings["driver_file"])
        return {"status": 404, "reason": "Not Found"}


def reply_bytes(reply):
    """The bytes of one reply (one marked "silent" gets none: the gateway says
    nothing and keeps the connection). Its keys: status, reason, location, errcode (a number, put as
    "x-errcode: N") or errcode_line (the whole header line as it stands), session (the
    cookie's value), headers ([[name, value], ...]; lead_headers come first), json /
    body / body_bytes / body_size (that many bytes),
    content_type, chunked (no Content-Length), content_length (the length announced
    instead of the body's own), line_end (what ends each header line, default CRLF).
    A reply marked "reset" is followed by a TCP reset of the connection. A reply with a
    "stream" gets its head here, with no Content-Length but its content_length, if any;
    its body is sent by the connection as it goes (control.py send_stream)."""
    location_value = reply.get("location")
    status = reply.get("status", 302 if location_value else 200)
    reason = reply.get("reason", {200: "OK", 302: "Found", 404: "Not Found"}.get(status, "Status"))
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    for name, value in reply.get("lead_headers", []):
        lines.append("%s: %s" % (name, value))
    if reply.get("errcode") is not None:
        lines.append("x-errcode: %s" % reply["errcode"])
    if reply.get("errcode_line"):
        lines.append(reply["errcode_line"])
    if reply.get("session") is not None:
        lines.append("Set-Cookie: %s%s; path=/" % (SESSION_COOKIE, reply["session"]))
    if location_value:
        lines.append("Location: %s" % location_value)
    for name, value in reply.get("headers", []):
        lines.append("%s: %s" % (name, value))
    if reply.get("stream") is not None:
        body = b""
        content_type = reply.get("content_type", "application/octet-stream")
    elif reply.get("json") is not None:
        body = json.dumps(reply["json"]).encode("utf-8")
        content_type = "application/json"
    elif reply.get("body_size") is not None:
        body = b"x" * int(reply["body_size"])
        content_type = "text/html"
    elif reply.get("body_bytes") is not None:
        body = reply["body_bytes"]
        content_type = reply.get("content_type", "application/octet-stream")
    else:
        body = reply.get("body", "").encode("utf-8")
        content_type = reply.get("content_type", "text/html")
    lines.append("Content-Type: %s" % content_type)
    if reply.get("chunked"):
        lines.append("Transfer-Encoding: chunked")
        data = b""
        for i in range(0, len(body), 100):
            piece = body[i:i + 100]
            data += b"%x\r\n%s\r\n" % (len(piece), piece)
        body = data + b"0\r\n\r\n"
    elif reply.get("stream") is not None:
        # The body ends when the connection does, unless a length is announced.
        if reply.get("content_length") is not None:
            lines.append("Content-Length: %d" % reply["content_length"])
        lines.append("Connection: close")
    else:
        lines.append("Content-Length: %d" % reply.get("content_length", len(body)))
    eol = reply.get("line_end", "\r\n")
    return (eol.join(lines) + eol + eol).encode("utf-8") + body
