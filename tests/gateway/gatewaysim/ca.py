"""The test certificate authority: it issues the gateway's certificate and the users'
certificates, all made at test time (nothing is committed).

As a program:
    python3 -m gatewaysim.ca OUTDIR [--user NAME ...] [--foreign-user NAME ...]

writes into OUTDIR
    ca.pem, ca.key            the authority ("Corvane Test CA")
    users/NAME.pem            a user's certificate and key, issued by the authority
    users/NAME.p12            the same as PKCS#12 without a password
    foreign/NAME.pem          a user issued by another authority ("Other Test CA"),
                              which the gateway does not trust
The simulator, given {"tls": {"ca_dir": OUTDIR}}, presents a certificate that this
authority issues and accepts the users' certificates it issued.
"""
import argparse
import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_NAME = "Corvane Test CA"
OTHER_CA_NAME = "Other Test CA"
GATEWAY_NAME = "gateway.test"


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "corvane tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _validity(builder):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (builder.not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365)))


class Authority:
    def __init__(self, key, cert):
        self.key = key
        self.cert = cert

    @classmethod
    def create(cls, common_name=CA_NAME):
        key = ec.generate_private_key(ec.SECP256R1())
        builder = (x509.CertificateBuilder()
                   .subject_name(_name(common_name)).issuer_name(_name(common_name))
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                  critical=True))
        return cls(key, _validity(builder).sign(key, hashes.SHA256()))

    @classmethod
    def load(cls, folder):
        with open(os.path.join(folder, "ca.pem"), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(folder, "ca.key"), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
        return cls(key, cert)

    def issue(self, common_name, server=False, extra_names=0):
        """A new key and the certificate this authority issues for it; a server's
        certificate may carry extra_names more DNS names (to make it large)."""
        key = ec.generate_private_key(ec.SECP256R1())
        usage = ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH
        builder = (x509.CertificateBuilder()
                   .subject_name(_name(common_name)).issuer_name(self.cert.subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
        if server:
            names = [common_name] + ["name-%04d.%s" % (i, common_name) for i in range(extra_names)]
            builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]),
                                            critical=False)
        return key, _validity(builder).sign(self.key, hashes.SHA256())

    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def save(self, folder):
        os.makedirs(folder, exist_ok=True)
        _write(os.path.join(folder, "ca.pem"), self.cert_pem())
        _write(os.path.join(folder, "ca.key"), key_pem(self.key))


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_and_key_pem(key, cert):
    return cert.public_bytes(serialization.Encoding.PEM) + key_pem(key)


def _write(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def write_user(folder, name, key, cert):
    os.makedirs(folder, exist_ok=True)
    _write(os.path.join(folder, name + ".pem"), cert_and_key_pem(key, cert))
    _write(os.path.join(folder, name + ".p12"),
           pkcs12.serialize_key_and_certificates(name.encode(), key, cert, None,
                                                 serialization.NoEncryption()))


def main(argv=None):
    parser = argparse.ArgumentParser(description="test certificate authority")
    parser.add_argument("outdir")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--foreign-user", action="append", default=[])
    args = parser.parse_args(argv)
    authority = Authority.create()
    authority.save(args.outdir)
    for name in args.user:
        write_user(os.path.join(args.outdir, "users"), name, *authority.issue(name))
    if args.foreign_user:
        other = Authority.create(OTHER_CA_NAME)
        for name in args.foreign_user:
            write_user(os.path.join(args.outdir, "foreign"), name, *other.issue(name))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
