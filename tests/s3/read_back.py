#!/usr/bin/env python3
"""Reads objects back with botocore's own S3 client, for the S3 tests.

  read_back.py ENDPOINT BUCKET ACCESS_KEY SECRET_KEY KEY...

Writes a JSON line per key: {"key", "status", "contentType", "cacheControl",
"bodyHex"} (status 404 and no body when there is no such object).
"""
import json
import sys

import botocore.session
from botocore.config import Config
from botocore.exceptions import ClientError


def main():
    endpoint, bucket, access_key, secret_key, *keys = sys.argv[1:]
    client = botocore.session.get_session().create_client(
        's3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id=access_key,
        aws_secret_access_key=secret_key,
        config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}))
    for key in keys:
        try:
            reply = client.get_object(Bucket=bucket, Key=key)
            print(json.dumps({'key': key, 'status': 200, 'contentType': reply.get('ContentType', ''),
                              'cacheControl': reply.get('CacheControl', ''),
                              'bodyHex': reply['Body'].read().hex()}, ensure_ascii=False))
        except ClientError as error:
            print(json.dumps({'key': key,
                              'status': error.response['ResponseMetadata']['HTTPStatusCode']}))


if __name__ == '__main__':
    main()
