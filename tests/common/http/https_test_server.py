#!/usr/bin/python3
"""A small HTTPS server for the HTTP client's tests.

Usage: https_test_server.py WORKDIR

Makes a self-signed server certificate and a client certificate in WORKDIR (client.pem
holds the client's certificate and key; client.p12 the same as PKCS#12, password
"secret"), listens on 127.0.0.1 on three free ports and prints "PORTS <optional>
<required> <none>": the first asks for a client certificate but does without, the
second insists on one, the third never asks. Ends when its standard input closes.

Paths:
  /len/N                 N bytes "abc...zabc..." with a Content-Length
  /nolength/N            N bytes, chunked, no Content-Length
  /redirect              302 to /len/5
  /status/CODE/REASON    an empty reply with that status line
  /echo                  what arrived: method, target, cookie, body, one test header,
                         user agent, content type and accept types
  /peer                  the client's port number (shows which connection was used)
  /drop                  closes the connection without replying
  /truncated             announces 1000 bytes, sends 100, closes
  /hugelength            announces 4294967295 bytes, sends none, closes
  /setcookie/NAME/VALUE  sets a cookie for the whole server
  /whoami                the common name of the client certificate, or "none"
  /server                the server's own port (shows which server answered)
  /silent                reads the request and never answers
"""
import datetime
import http.server
import socketserver
import ssl
import sys
import threading
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID


def make_certificate(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def pem(key, cert):
    return (cert.public_bytes(serialization.Encoding.PEM) +
            key.private_bytes(serialization.Encoding.PEM,
                              serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


def body_of(n):
    return bytes(ord('a') + i % 26 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tls_context = None

    def setup(self):
        self.request = self.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def reply(self, body, code=200, reason=None, headers=()):
        self.send_response(code, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def cut(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            self.request.shutdown(2)
        except OSError:
            pass

    def do_GET(self):
        self.dispatch(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.dispatch(self.rfile.read(length))

    def dispatch(self, body):
        parts = self.path.split("?", 1)[0].split("/")[1:]
        head = parts[0] if parts else ""
        if head == "len":
            self.reply(body_of(int(parts[1])))
        elif head == "nolength":
            data = body_of(int(parts[1]))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif head == "redirect":
            self.reply(b"", 302, "Found", [("Location", "/len/5")])
        elif head == "status":
            self.reply(b"", int(parts[1]), urllib.parse.unquote(parts[2]))
        elif head == "echo":
            text = ("method=%s\ntarget=%s\ncookie=%s\nbody=%s\nx-test=%s\nagent=%s\n"
                    "content-type=%s\naccept=%s\n") % (
                self.command, self.path, self.headers.get("Cookie", ""),
                body.decode("latin-1"), self.headers.get("X-Test", ""),
                self.headers.get("User-Agent", ""),
                self.headers.get("Content-Type", "(none)"), self.headers.get("Accept", "(none)"))
            self.reply(text.encode("latin-1"))
        elif head == "peer":
            self.reply(str(self.client_address[1]).encode())
        elif head == "drop":
            self.cut()
        elif head == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(body_of(100))
            self.cut()
        elif head == "hugelength":
            self.send_response(200)
            self.send_header("Content-Length", "4294967295")
            self.end_headers()
            self.cut()
        elif head == "setcookie":
            self.reply(b"", headers=[("Set-Cookie", "%s=%s; path=/" % (parts[1], parts[2]))])
        elif head == "server":
            self.reply(str(self.server.server_address[1]).encode())
        elif head == "silent":
            self.wfile.flush()
            threading.Event().wait(120)
            self.cut()
        elif head == "whoami":
            cert = self.request.getpeercert()
            name = "none"
            if cert:
                for rdn in cert.get("subject", ()):
                    for key, value in rdn:
                        if key == "commonName":
                            name = value
            self.reply(name.encode())
        else:
            self.reply(b"not here", 404, "Not Found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes are part of the tests


def serve(context):
    handler = type("BoundHandler", (Handler,), {"tls_context": context})
    server = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    workdir = sys.argv[1]
    server_key, server_cert = make_certificate("corvane-test-gateway")
    client_key, client_cert = make_certificate("corvane-test-user")
    with open(workdir + "/server.pem", "wb") as f:
        f.write(pem(server_key, server_cert))
    with open(workdir + "/client.pem", "wb") as f:
        f.write(pem(client_key, client_cert))
    with open(workdir + "/client_ca.pem", "wb") as f:
        f.write(client_cert.public_bytes(serialization.Encoding.PEM))
    with open(workdir + "/client.p12", "wb") as f:
        f.write(pkcs12.serialize_key_and_certificates(
            b"user", client_key, client_cert, None,
            serialization.BestAvailableEncryption(b"secret")))

    ports = []
    for mode in (ssl.CERT_OPTIONAL, ssl.CERT_REQUIRED, ssl.CERT_NONE):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(workdir + "/server.pem")
        context.load_verify_locations(workdir + "/client_ca.pem")
        context.verify_mode = mode
        ports.append(serve(context))
    print("PORTS %d %d %d" % tuple(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
