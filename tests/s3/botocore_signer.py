#!/usr/bin/env python3
"""Signs requests with botocore's own S3 SigV4 signer, for the S3 tests.

As a program: reads one JSON request a line on stdin and writes, a line each,
the JSON of what botocore makes of it (url, canonicalRequest, stringToSign,
signature, authorization). A request gives its parts raw, and everything
that goes on the wire is built here the way botocore builds it, not taken
from our side: the path from the key (botocore's own percent_encode), the
query from raw name/value pairs (encoded and sorted by botocore), the Host
from the endpoint (botocore drops a default port).

  {"method": "PUT", "endpoint": "https://s3.example.test", "bucket": "b",
   "virtualHost": false, "key": "a b/c", "query": [["n", "v"]],
   "headers": [["Content-Type", "image/png"]], "bodyHex": "89504e47", "unsignedPayload": false,
   "accessKey": "...", "secretKey": "...", "sessionToken": "", "region": "us-east-1",
   "time": "20240102T030405Z"}

verifying_front.py uses sign() to recompute the signature of what it receives.
"""
import datetime
import json
import sys
from unittest import mock
from urllib.parse import urlsplit

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def object_url(endpoint, bucket, virtual_host, key):
    """The URL of key (text) in bucket, as botocore's serializer lays it out."""
    parts = urlsplit(endpoint)
    path = percent_encode(key, safe='/~') if key else ''
    if virtual_host:
        return f'{parts.scheme}://{bucket}.{parts.netloc}/{path}'
    return f'{parts.scheme}://{parts.netloc}/{bucket}' + (f'/{path}' if key else '')


def sign(method, url, params, headers, body, unsigned_payload, access_key, secret_key,
         session_token, region, amz_time):
    """botocore's signature of one request at amz_time ("20240102T030405Z")."""
    request = AWSRequest(method=method, url=url, data=body,
                         params=[(name, value) for name, value in params])
    for name, value in headers:
        request.headers[name] = value  # appends: a repeated name stays repeated
    request.context['client_config'] = Config(
        s3={'payload_signing_enabled': not unsigned_payload})
    fixed = datetime.datetime.strptime(amz_time, '%Y%m%dT%H%M%SZ')
    seen = {}

    class RecordingAuth(botocore.auth.S3SigV4Auth):
        # The steps as add_auth makes them (asked again afterwards they
        # would take in the Authorization header).
        def canonical_request(self, request):
            seen['canonicalRequest'] = super().canonical_request(request)
            return seen['canonicalRequest']

        def string_to_sign(self, request, canonical_request):
            seen['stringToSign'] = super().string_to_sign(request, canonical_request)
            return seen['stringToSign']

    auth = RecordingAuth(Credentials(access_key, secret_key, session_token or None), 's3', region)
    # Signed at the given time, whichever way this botocore reads the clock.
    patches = []
    if hasattr(botocore.auth, 'get_current_datetime'):
        patches.append(mock.patch.object(botocore.auth, 'get_current_datetime',
                                         lambda *a, **k: fixed))
    else:
        class FixedDateTime(datetime.datetime):
            @classmethod
            def utcnow(cls):
                return fixed
        patches.append(mock.patch.object(botocore.auth, 'datetime',
                                         mock.Mock(datetime=FixedDateTime)))
    with patches[0]:
        auth.add_auth(request)
    authorization = request.headers['Authorization']
    return {
        'canonicalRequest': seen['canonicalRequest'],
        'stringToSign': seen['stringToSign'],
        'signature': authorization.rsplit('Signature=', 1)[1],
        'authorization': authorization,
    }


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        case = json.loads(line)
        url = object_url(case['endpoint'], case['bucket'], case['virtualHost'], case['key'])
        result = sign(case['method'], url, case['query'], case['headers'],
                      bytes.fromhex(case['bodyHex']), case['unsignedPayload'],
                      case['accessKey'], case['secretKey'], case['sessionToken'],
                      case['region'], case['time'])
        result['url'] = url
        print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == '__main__':
    main()
