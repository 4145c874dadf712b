"""SMTP test server for corvane's mail tests (run with /usr/bin/python3: Debian's aiosmtpd).

Listens on several loopback addresses and ports (see LISTENERS) and writes one JSON file per
finished session into the spool directory: the listener's address and port, every command verb with whether it came
over TLS, every AUTH attempt (user, accepted or not, over TLS or not) and every message
delivered (envelope and the exact data). Any user logs in with the password given in
CORVANE_TEST_SMTP_PASSWORD.
"""

import asyncio
import json
import os
import ssl
import sys
import uuid

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

SPOOL = sys.argv[1]
CERTS = sys.argv[2]
PASSWORD = os.environ["CORVANE_TEST_SMTP_PASSWORD"].encode()

VERBS = ["HELO", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT"]


class Handler:
    async def handle_DATA(self, server, session, envelope):
        server.record["messages"].append({
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8", "surrogateescape"),
        })
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.password == PASSWORD
    user = auth_data.login.decode() if isinstance(auth_data, LoginPassword) else None
    # The SMTP object is not passed in; the session knows its server.
    server = session.corvane_server
    server.record["auth"].append({"user": user, "accepted": ok, "tls": server.over_tls()})
    return AuthResult(success=ok, handled=False)  # the server answers 535 itself


class RecordingSMTP(SMTP):
    def __init__(self, host, port, tls_context, **kwargs):
        super().__init__(Handler(), tls_context=tls_context, authenticator=authenticator,
                         auth_require_tls=False, hostname="mail.test", **kwargs)
        self.record = {"host": host, "port": port, "commands": [], "auth": [], "messages": []}

    def _create_session(self):
        session = super()._create_session()
        session.corvane_server = self
        return session

    def over_tls(self):
        return self.transport is not None and \
            self.transport.get_extra_info("sslcontext") is not None

    def connection_lost(self, error):
        name = os.path.join(SPOOL, uuid.uuid4().hex)
        with open(name + ".tmp", "w") as f:
            json.dump(self.record, f)
        os.rename(name + ".tmp", name + ".json")
        super().connection_lost(error)


def _recording(verb):
    async def method(self, arg):
        self.record["commands"].append([verb, self.over_tls()])
        return await getattr(SMTP, "smtp_" + verb)(self, arg)
    return method


for _verb in VERBS:
    setattr(RecordingSMTP, "smtp_" + _verb, _recording(_verb))


def context(name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(CERTS, name + ".pem"), os.path.join(CERTS, name + ".key"))
    return ctx


# (host, port, certificate, mode): "starttls" offers STARTTLS, "implicit" is TLS from the
# first byte, "plain" offers no TLS at all.
LISTENERS = [
    ("127.0.0.9", 25, None, "plain"),
    ("127.0.0.9", 587, "server", "starttls"),
    ("127.0.0.9", 465, "server", "implicit"),
    ("127.0.0.9", 2525, "server", "implicit"),
    ("127.0.0.10", 25, "server", "starttls"),
    ("127.0.0.10", 587, "rogue", "starttls"),
    ("127.0.0.10", 465, "rogue", "implicit"),
    ("127.0.0.11", 465, "wronghost", "implicit"),
    ("127.0.0.11", 25, "rogue", "starttls"),
]


async def main():
    loop = asyncio.get_running_loop()
    servers = []
    for host, port, cert, mode in LISTENERS:
        ctx = context(cert) if cert else None
        starttls_ctx = ctx if mode == "starttls" else None
        implicit_ctx = ctx if mode == "implicit" else None
        servers.append(await loop.create_server(
            lambda host=host, port=port, c=starttls_ctx: RecordingSMTP(host, port, c, loop=loop),
            host, port, ssl=implicit_ctx))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
