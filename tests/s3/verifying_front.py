#!/usr/bin/env python3
"""A verifying front for s3rver in the S3 tests.

s3rver takes any signature and ignores If-None-Match; a real endpoint does
neither. This front, on 127.0.0.1 at an ephemeral port, recomputes every
request's signature with botocore (botocore_signer.sign), re-encoding the
path and query from their decoded values the way botocore would, and answers
403 SignatureDoesNotMatch on any difference; it answers 412 to an upload or a
multipart completion with If-None-Match: * whose key is taken, and 204 to
an abort of a multipart upload (which s3rver lacks). Everything
else goes on to s3rver (path style) and its answer comes back unchanged.

  verifying_front.py --upstream PORT --access-key K --secret-key S
                     [--session-token T] [--region R] [--log FILE]
                     [--latency-ms MS]

Prints "listening PORT" once it listens. A test may ask for failures:
  GET /_front/fail?count=N&status=503&code=SlowDown&match=partNumber
makes the next N requests whose method, path or query holds `match` fail so.
  GET /_front/conditions?honour=0
makes the front pass uploads with If-None-Match: * on as s3rver takes them
(written over a taken key, as some S3-compatible stores do); honour=1 brings
the 412 back.
With --log each request is written as "METHOD path?query status" a line;
with --latency-ms every reply is held back that long (for benchmarks).
"""
import argparse
import http.client
import http.server
import re
import sys
import threading
import time
from urllib.parse import unquote, urlsplit, parse_qs

sys.path.insert(0, __file__.rsplit('/', 1)[0])
from botocore_signer import sign  # noqa: E402
from botocore.utils import percent_encode  # noqa: E402

AUTH = re.compile(r'AWS4-HMAC-SHA256 Credential=([^/]*)/(\d{8})/([^/]+)/s3/aws4_request, '
                  r'SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$')
options = None
lock = threading.Lock()
faults = []  # [count, status, code, match]
honour_conditions = True


def error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f'<Message>{message}</Message></Error>').encode()


def split_query(query):
    """Raw name/value pairs of a query, decoded ("+" stays "+", as S3 reads it)."""
    pairs = []
    for item in query.split('&') if query else []:
        name, _, value = item.partition('=')
        pairs.append((unquote(name), unquote(value)))
    return pairs


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, status, body=b'', headers=()):
        # Logged before the reply goes, so a client that got it finds it logged.
        if options.log:
            with lock, open(options.log, 'a', encoding='utf-8') as log:
                log.write(f'{self.command} {self.path} {status}\n')
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == 'content-length' for name, _ in headers):
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def refuse(self, status, code, message):
        self.answer(status, error_xml(code, message), [('Content-Type', 'application/xml')])

    def handle_any(self):
        if options.latency_ms:
            time.sleep(options.latency_ms / 1000)
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        parts = urlsplit(self.path)
        if parts.path == '/_front/fail':
            q = {k: v[0] for k, v in parse_qs(parts.query).items()}
            with lock:
                faults.append([int(q['count']), int(q['status']), q['code'], q.get('match', '')])
            return self.answer(200)
        if parts.path == '/_front/conditions':
            global honour_conditions
            honour_conditions = parse_qs(parts.query).get('honour', ['1'])[0] == '1'
            return self.answer(200)
        fault = None
        with lock:
            for candidate in faults:
                if candidate[0] > 0 and candidate[3] in f'{self.command} {self.path}':
                    candidate[0] -= 1
                    fault = candidate
                    break
        if fault:
            return self.refuse(fault[1], fault[2], 'failure asked for by the test')

        match = AUTH.match(self.headers.get('Authorization', ''))
        if not match:
            return self.refuse(403, 'AccessDenied', 'no SigV4 Authorization header')
        access_key, _, region, signed_names, signature = match.groups()
        if access_key != options.access_key:
            return self.refuse(403, 'InvalidAccessKeyId', 'unknown access key')
        token = self.headers.get('x-amz-security-token')
        if token is not None and token != options.session_token:
            return self.refuse(403, 'InvalidToken', 'the session token is not valid')
        if region != options.region:
            return self.refuse(400, 'AuthorizationHeaderMalformed', f'region {region}')
        # Rebuilt from decoded values, so an encoding that differs from
        # botocore's changes the canonical request.
        host = self.headers['Host']
        path = percent_encode(unquote(parts.path), safe='/~')
        signed = [(name, self.headers[name]) for name in signed_names.split(';')
                  if name not in ('host', 'x-amz-date', 'x-amz-security-token')
                  and self.headers.get(name) is not None]
        payload = self.headers.get('x-amz-content-sha256', '')
        ours = sign(self.command, f'http://{host}{path}', split_query(parts.query),
                    signed, body, payload == 'UNSIGNED-PAYLOAD', options.access_key,
                    options.secret_key, token, options.region,
                    self.headers.get('x-amz-date', '19700101T000000Z'))
        if ours['signature'] != signature:
            return self.refuse(403, 'SignatureDoesNotMatch',
                               'The request signature we calculated does not match')

        # Virtual-host style arrives as bucket.host; s3rver gets path style.
        upstream_path = self.path
        bucket_host = host.split(':')[0]
        if bucket_host.endswith('.localhost'):
            upstream_path = '/' + bucket_host[:-len('.localhost')] + self.path

        query = split_query(parts.query)
        names = {name for name, _ in query}
        uploading = (self.command == 'PUT' and 'partNumber' not in names) or (
            self.command == 'POST' and 'uploadId' in names)
        if uploading and honour_conditions and self.headers.get('If-None-Match') == '*':
            key_path = upstream_path.split('?')[0]
            connection = http.client.HTTPConnection('127.0.0.1', options.upstream, timeout=30)
            connection.request('HEAD', key_path)
            taken = connection.getresponse()
            taken.read()
            connection.close()
            if taken.status == 200:
                return self.refuse(412, 'PreconditionFailed',
                                   'At least one of the pre-conditions you specified did not hold')

        # s3rver 3.7 has no AbortMultipartUpload (405); S3 answers 204 and
        # drops the parts, which s3rver never shows as an object anyway.
        if self.command == 'DELETE' and 'uploadId' in names:
            return self.answer(204)

        connection = http.client.HTTPConnection('127.0.0.1', options.upstream, timeout=60)
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() not in ('host', 'content-length', 'connection', 'expect')}
        connection.request(self.command, upstream_path, body=body, headers=headers)
        reply = connection.getresponse()
        reply_body = reply.read()
        connection.close()
        passed = [(name, value) for name, value in reply.getheaders()
                  if name.lower() not in ('transfer-encoding', 'connection', 'keep-alive')
                  and not (name.lower() == 'content-length' and self.command != 'HEAD')]
        self.answer(reply.status, reply_body, passed)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument('--upstream', type=int, required=True)
    parser.add_argument('--access-key', required=True)
    parser.add_argument('--secret-key', required=True)
    parser.add_argument('--session-token')
    parser.add_argument('--region', default='us-east-1')
    parser.add_argument('--log')
    parser.add_argument('--latency-ms', type=int, default=0)
    options = parser.parse_args()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Front)
    print(f'listening {server.server_address[1]}', flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
