"""A mail sink for trying the accounts example's password reset without a real mail server.

    /usr/bin/python3 -I mail_sink.py PORT CERT.pem KEY.pem

Listens on 127.0.0.1:PORT (Debian's python3-aiosmtpd), offers STARTTLS with the given
certificate and logs any user in with any password, as corvane's mailer expects of a server.
It delivers nothing: each message it receives is printed to stdout as one JSON line
{"from": ..., "to": [...], "data": ...}. It prints "ready" once it listens.
"""

import asyncio
import json
import ssl
import logging
import sys

from aiosmtpd.smtp import SMTP, AuthResult


# aiosmtpd logs a warning about its own use of a deprecated attribute on every login.
logging.getLogger("mail.log").setLevel(logging.ERROR)


class Printer:
    async def handle_DATA(self, server, session, envelope):
        print(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                          "data": envelope.original_content.decode("utf-8", "replace")}), flush=True)
        return "250 OK"


def anyone(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


async def main(port, cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Printer(), tls_context=context, authenticator=anyone, auth_require_tls=True,
                     hostname="mail-sink.test"),
        "127.0.0.1", port)
    print("ready", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
