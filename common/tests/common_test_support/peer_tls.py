"""TLS options shared by the scripted test peers.

A peer puts this folder on sys.path from its own location and imports it.
"""

import ssl


def cert_and_key(options):
    """The PEM paths of "--cert PEM --key KEY" (either may be None)."""
    cert = key = None
    rest = list(options)
    while rest:
        if rest[0] == "--cert":
            cert = rest[1]
        elif rest[0] == "--key":
            key = rest[1]
        else:
            raise SystemExit(f"unknown option {rest[0]}")
        rest = rest[2:]
    return cert, key


def server_context(cert, key):
    """A server-side TLS context with the certificate chain, or None without one."""
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context
