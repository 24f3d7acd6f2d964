#!/usr/bin/python3
"""Test code signing: a throw-away certificate authority and files signed with it.

A signed file is the original bytes followed by a detached PKCS#7 signature (DER) over
them, a 12-byte trailer and the magic text, laid out as Linux lays out the signature of
a kernel module:

    content | signature | algo hash id_type signer_len key_id_len pad[3] sig_len(be32)
            | "~Module signature appended~\\n"

with id_type 2 (PKCS#7) and the other single bytes 0. The signature carries the
signer's certificate and the intermediate CA's, not the root's.

Usage:
  codesign.py pki DIR
      Makes DIR/<name>.pem (certificate) and DIR/<name>.key (private key) for:
        root          the trusted root CA ("Corvane Test Root")
        intermediate  a code-signing CA under root
        maker         "Ozrel", code signing, issued by intermediate
        other         "Other Publisher", code signing, issued by intermediate
        lowercase     "ozrel", issued by intermediate
        trailing      "Ozrel " (a trailing blank), issued by intermediate
        serverauth    "Ozrel", server authentication only, issued by intermediate
        expired       "Ozrel", expired yesterday, issued by intermediate
        rogue_root    a root CA nobody trusts
        rogue         "Ozrel", issued by rogue_root
      and DIR/trust/root.pem, a trust store holding only root.
  codesign.py sign DIR SIGNER INPUT OUTPUT
      Signs INPUT with DIR/SIGNER.{pem,key} (its issuing CA goes along when it is not
      a root) and writes the signed file to OUTPUT (may equal INPUT).

Importable as well: make_pki(dir) and sign_bytes(content, cert, key, extra_certs).
"""
import datetime
import os
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MAGIC = b"~Module signature appended~\n"
PKEY_ID_PKCS7 = 2

MAKER = "Ozrel"

# name, common name, issuer, is CA, extended key usage, expired
_PKI = [
    ("root", "Corvane Test Root", None, True, None, False),
    ("intermediate", "Corvane Test Code Signing CA", "root", True, None, False),
    ("maker", MAKER, "intermediate", False, ExtendedKeyUsageOID.CODE_SIGNING, False),
    ("other", "Other Publisher", "intermediate", False, ExtendedKeyUsageOID.CODE_SIGNING, False),
    ("lowercase", MAKER.lower(), "intermediate", False, ExtendedKeyUsageOID.CODE_SIGNING, False),
    ("trailing", MAKER + " ", "intermediate", False, ExtendedKeyUsageOID.CODE_SIGNING, False),
    ("serverauth", MAKER, "intermediate", False, ExtendedKeyUsageOID.SERVER_AUTH, False),
    ("expired", MAKER, "intermediate", False, ExtendedKeyUsageOID.CODE_SIGNING, True),
    ("rogue_root", "Corvane Rogue Root", None, True, None, False),
    ("rogue", MAKER, "rogue_root", False, ExtendedKeyUsageOID.CODE_SIGNING, False),
]


def _certificate(common_name, key, issuer_cert, issuer_key, is_ca, usage, expired):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    if expired:
        not_before, not_after = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    else:
        not_before, not_after = now - datetime.timedelta(days=1), now + datetime.timedelta(days=3650)
    builder = (x509.CertificateBuilder()
               .subject_name(name)
               .issuer_name(issuer_cert.subject if issuer_cert else name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True))
    if is_ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    if usage is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    return builder.sign(issuer_key if issuer_key else key, hashes.SHA256())


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_pki(directory):
    os.makedirs(os.path.join(directory, "trust"), exist_ok=True)
    made = {}
    for name, cn, issuer, is_ca, usage, expired in _PKI:
        key = ec.generate_private_key(ec.SECP256R1())
        issuer_cert, issuer_key = made[issuer] if issuer else (None, None)
        cert = _certificate(cn, key, issuer_cert, issuer_key, is_ca, usage, expired)
        made[name] = (cert, key)
        _write(os.path.join(directory, name + ".pem"), cert.public_bytes(serialization.Encoding.PEM))
        _write(os.path.join(directory, name + ".key"),
               key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()))
    _write(os.path.join(directory, "trust", "root.pem"),
           made["root"][0].public_bytes(serialization.Encoding.PEM))
    return made


def sign_bytes(content, cert, key, extra_certs=()):
    builder = pkcs7.PKCS7SignatureBuilder().set_data(content).add_signer(cert, key, hashes.SHA256())
    for extra in extra_certs:
        builder = builder.add_certificate(extra)
    signature = builder.sign(serialization.Encoding.DER,
                             [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary])
    trailer = struct.pack(">BBBBB3xI", 0, 0, PKEY_ID_PKCS7, 0, 0, len(signature))
    return content + signature + trailer + MAGIC


def _load(directory, name):
    with open(os.path.join(directory, name + ".pem"), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(directory, name + ".key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return cert, key


def sign_file(directory, signer, source, destination):
    cert, key = _load(directory, signer)
    issuers = {entry[0]: entry[2] for entry in _PKI}
    issuer = issuers.get(signer)
    # The issuing CA goes along unless it is a root: the verifier must find the root
    # in its own trust store, never in the signature.
    extra = [_load(directory, issuer)[0]] if issuer and issuers.get(issuer) else []
    with open(source, "rb") as f:
        content = f.read()
    signed = sign_bytes(content, cert, key, extra)
    tmp = destination + ".signing"
    _write(tmp, signed)
    os.chmod(tmp, os.stat(source).st_mode & 0o7777)
    os.replace(tmp, destination)


def main(argv):
    if len(argv) == 3 and argv[1] == "pki":
        make_pki(argv[2])
        return 0
    if len(argv) == 6 and argv[1] == "sign":
        sign_file(argv[2], argv[3], argv[4], argv[5])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
