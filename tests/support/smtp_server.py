"""The mail server of the tests: aiosmtpd on 127.0.0.1.

Usage: smtp_server.py OUT_DIR [PORT]   (PORT 0, the default, takes a free one)

Prints "ready PORT" once it listens, or "busy REASON" when the port is
taken. Refuses the recipients that begin with "refused". For each message N
it accepts it writes into OUT_DIR:
  msgN.eml    the message as received (after the dot-stuffing is removed);
  msgN.body   the text part, decoded;
  msgN.attK   the K-th attachment, decoded;
  msgN.parts  helo=, from=, to=, multipart=, subject= and one
              "part=TYPE NAME SIZE MD5" line a part;
  msgN.decoded  (UTF-8) what the mail package of Python decodes of the
              headers: subject=, from=, to=, then "text=TYPE CHARSET" or
              "attachment=NAME" a part;
  msgN.text   the text part decoded to text with its charset, in UTF-8;
  msgN.headers  (UTF-8) what it reads of the headers: subject=,
              from-name=, from-address=, to-name=, to-address=,
              message-id= and date= (yes when it reads as a date);
  msgN.defects  (UTF-8) every defect that the mail package of Python
              (policy default) finds, one a line: "message CLASS" for the
              message and its parts, "HEADER CLASS" for each header
              (empty when there is none);
  msgN.txt    last, once all the others are there: to=, subject= and one
              "text TYPE" or "attachment TYPE ENCODING NAME" line a part.
"""
import asyncio
import email
import email.policy
import hashlib
import os
import sys

from aiosmtpd.smtp import SMTP

out_dir = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0


def write_atomically(path, data):
    with open(path + '.tmp', 'wb') as f:
        f.write(data)
    os.rename(path + '.tmp', path)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith('refused'):
            return '550 5.1.1 no such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(out_dir, 'msg%d' % self.count)
        write_atomically(base + '.eml', envelope.original_content)
        message = email.message_from_bytes(envelope.original_content,
                                           policy=email.policy.compat32)
        to = 'to=' + ','.join(envelope.rcpt_tos)
        subject = 'subject=' + str(message['Subject'])
        parts = ['helo=' + str(session.host_name),
                 'from=' + envelope.mail_from,
                 to,
                 'multipart=' + str(message.is_multipart()),
                 subject]
        structure = [to, subject]
        k = 0
        for part in message.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True)
            name = part.get_filename()
            parts.append('part=%s %s %d %s' % (
                part.get_content_type(), name, len(payload),
                hashlib.md5(payload).hexdigest()))
            if name is None:
                with open(base + '.body', 'wb') as f:
                    f.write(payload)
                structure.append('text ' + part.get_content_type())
            else:
                k += 1
                with open('%s.att%d' % (base, k), 'wb') as f:
                    f.write(payload)
                structure.append('attachment %s %s %s' % (
                    part.get_content_type(),
                    part['Content-Transfer-Encoding'], name))
        with open(base + '.parts', 'w', encoding='utf-8') as f:
            f.write('\n'.join(parts) + '\n')
        decoded = email.message_from_bytes(envelope.original_content,
                                           policy=email.policy.default)
        lines = ['subject=' + str(decoded['Subject']),
                 'from=' + str(decoded['From']),
                 'to=' + str(decoded['To'])]
        for part in decoded.walk():
            if part.is_multipart():
                continue
            name = part.get_filename()
            if name is None:
                lines.append('text=%s %s' % (part.get_content_type(),
                                             part.get_content_charset()))
                with open(base + '.text', 'wb') as f:
                    f.write(part.get_content().encode('utf-8'))
            else:
                lines.append('attachment=' + name)
        sender = decoded['From'].addresses[0]
        recipient = decoded['To'].addresses[0]
        date = decoded['Date']
        headers = ['subject=' + str(decoded['Subject']),
                   'from-name=' + sender.display_name,
                   'from-address=' + sender.addr_spec,
                   'to-name=' + recipient.display_name,
                   'to-address=' + recipient.addr_spec,
                   'message-id=' + str(decoded['Message-ID']),
                   'date=' + ('yes' if date is not None and
                              date.datetime is not None else 'no')]
        with open(base + '.headers', 'wb') as f:
            f.write(('\n'.join(headers) + '\n').encode('utf-8'))
        defects = []
        for part in decoded.walk():
            defects += ['message %s' % type(d).__name__ for d in part.defects]
            for name, value in part.items():
                defects += ['%s %s' % (name, type(d).__name__)
                            for d in getattr(value, 'defects', ())]
        with open(base + '.defects', 'wb') as f:
            f.write(''.join(d + '\n' for d in defects).encode('utf-8'))
        with open(base + '.decoded', 'wb') as f:
            f.write(('\n'.join(lines) + '\n').encode('utf-8'))
        write_atomically(base + '.txt',
                         ('\n'.join(structure) + '\n').encode())
        return '250 Message accepted for delivery'


async def main():
    loop = asyncio.get_running_loop()
    handler = Handler()
    try:
        server = await loop.create_server(lambda: SMTP(handler),
                                          '127.0.0.1', port)
    except OSError as e:
        print('busy', e, flush=True)
        return
    print('ready', server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
