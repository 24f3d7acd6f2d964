"""The gateway's TLS side: a certificate issued by the test authority (ca.py), TLS 1.2
only. Every connection is asked for a client certificate; one that comes must be
issued by the authority, one that does not come is no failure (the certificate login
judges it).

Configuration ("tls"): "ca_dir" the authority's folder (none: one made in memory),
"name" the certificate's name, "extra_names" more DNS names in it (a large
certificate), "cert_file" a file that keeps the certificate and key across restarts
(made on first use), as a real gateway keeps its certificate; "handshake_delay_ms" how
long after the client's hello each handshake on the control port is answered (a slow
gateway: the hello is acknowledged, nothing comes back meanwhile)."""
import os
import ssl
import tempfile

from . import ca


def _gateway_pem(tls_config, authority):
    kept = tls_config.get("cert_file")
    if kept and os.path.exists(kept):
        with open(kept, "rb") as f:
            return f.read()
    key, cert = authority.issue(tls_config.get("name", ca.GATEWAY_NAME), server=True,
                                extra_names=tls_config.get("extra_names", 0))
    pem = ca.cert_and_key_pem(key, cert)
    if kept:
        with open(kept, "wb") as f:
            f.write(pem)
    return pem


def server_context(tls_config=None):
    tls_config = tls_config or {}
    folder = tls_config.get("ca_dir")
    authority = ca.Authority.load(folder) if folder else ca.Authority.create()
    pem = _gateway_pem(tls_config, authority)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    # The ssl module loads certificates from files only.
    with tempfile.TemporaryDirectory() as work:
        chain = os.path.join(work, "gateway.pem")
        authority_pem = os.path.join(work, "ca.pem")
        with open(chain, "wb") as f:
            f.write(pem)
        with open(authority_pem, "wb") as f:
            f.write(authority.cert_pem())
        context.load_cert_chain(chain)
        context.load_verify_locations(authority_pem)
    context.verify_mode = ssl.CERT_OPTIONAL
    return context
