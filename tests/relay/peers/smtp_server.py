#!/usr/bin/python3
"""A small SMTP submission server for the relay tests, built on aiosmtpd.

One account, AUTH required before MAIL, recipients in the domain
"refused.test" get 550, and every accepted message lands in the spool as
NNNNNN.eml (the DATA bytes) and NNNNNN.json (envelope facts), the .json last.

    smtp_server.py --mode starttls|implicit --port N --cert C --key K
                   --spool DIR --user U --password P
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

HOSTNAME = "peers.relay.test"


class Spool:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith("@refused.test"):
            return "550 5.1.1 Recipient address rejected"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = "%06d" % self.count
        base = os.path.join(self.directory, name)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or b"")
        os.rename(base + ".eml.tmp", base + ".eml")
        facts = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "auth": session.auth_data.decode() if isinstance(session.auth_data, bytes) else session.auth_data,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "size": len(envelope.original_content or b""),
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(facts, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 2.0.0 Ok: queued as " + name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["starttls", "implicit"], required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
                and auth_data.password == args.password.encode()):
            return AuthResult(success=True, auth_data=args.user)
        return AuthResult(success=False, handled=False)

    handler = Spool(args.spool)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    common = dict(hostname=HOSTNAME, ident="relay-peers", authenticator=authenticate,
                  auth_required=True, data_size_limit=64 * 1024 * 1024, loop=loop)
    if args.mode == "starttls":
        factory = lambda: SMTP(handler, tls_context=ctx, require_starttls=True, **common)
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", args.port))
    else:
        # Under implicit TLS aiosmtpd only offers AUTH when it is told TLS is
        # not required (it counts STARTTLS alone as TLS).
        warnings.simplefilter("ignore")
        factory = lambda: SMTP(handler, auth_require_tls=False, **common)
        server = loop.run_until_complete(
            loop.create_server(factory, "127.0.0.1", args.port, ssl=ctx))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
