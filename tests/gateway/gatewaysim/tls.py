"""The gateway's TLS side: a certificate issued by the test authority (ca.py), TLS 1.2
only. Every connection is asked for a client certificate; one that comes must be
issued by the authority, one that does not come is no failure (the certificate login
judges it)."""
import os
import ssl
import tempfile

from . import ca


def server_context(tls_config=None):
    tls_config = tls_config or {}
    folder = tls_config.get("ca_dir")
    authority = ca.Authority.load(folder) if folder else ca.Authority.create()
    key, cert = authority.issue(tls_config.get("name", ca.GATEWAY_NAME), server=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    # The ssl module loads certificates from files only.
    with tempfile.TemporaryDirectory() as work:
        chain = os.path.join(work, "gateway.pem")
        authority_pem = os.path.join(work, "ca.pem")
        with open(chain, "wb") as f:
            f.write(ca.cert_and_key_pem(key, cert))
        with open(authority_pem, "wb") as f:
            f.write(authority.cert_pem())
        context.load_cert_chain(chain)
        context.load_verify_locations(authority_pem)
    context.verify_mode = ssl.CERT_OPTIONAL
    return context
