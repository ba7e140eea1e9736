#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

Run again after changing a seed here; the fuzzers' own finds stay in the
build folder. The emulator seeds are signed with the account that
emulator_fuzz.cpp configures, with deadlines far ahead.
"""
import base64, hashlib, hmac, json, os, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
AK = "fuzzAccessKey0123456789abcdefghijklmnopq"
SK = b"fuzzSecretKey0123456789abcdefghijklmnopq"


def b64(data):
    return base64.urlsafe_b64encode(data).decode()


def token(scope, extra=None):
    policy = {"scope": scope, "deadline": 4102444800}
    policy.update(extra or {})
    p = b64(json.dumps(policy, separators=(",", ":")).encode())
    return AK + ":" + b64(hmac.new(SK, p.encode(), hashlib.sha1).digest()) + ":" + p


def qbox(path, body=b""):
    sign = hmac.new(SK, path.encode() + b"\n" + body, hashlib.sha1).digest()
    return "QBox " + AK + ":" + b64(sign)


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def request(server, head, body=b""):
    index = ["upload", "manage", "list", "download", "control", "pictures"].index(server)
    if isinstance(body, str):
        body = body.encode()
    return bytes([index]) + head.replace("\n", "\r\n").encode() + b"\r\n" + body


gb = lambda s: s.encode("gb18030")

write("links", {
    "markdown": "图片 ![a](http://example.test/a.png) 和 ![b](https://example.test/b.jpg?x=1)\n",
    "html": '<p><img src="http://example.test/p/1.gif" alt=\'x\'/><a href=\'https://e.test/q\'>q</a></p>',
    "glued": "![](http://a.test/1.png)![](http://a.test/2.png) ftp://x.test/y HTTP://CAPS.test/z",
    "css": "background:url('http://c.test/bg.png') no-repeat;\u3000http://d.test/\u00a0tail",
})

write("text", {
    "ascii": b"\x0fHello World, hello\x01llo\x01LLO",
    "gb": b"\x13" + gb("  你好，世界 你好  ") + b"\x01" + gb("你好") + b"\x01" + gb("再见"),
    "trail": b"\x07\x81\x41\x41\x61\x01\x41\x61\x01x",
    "fourbyte": b"\x22" + gb("a😀b😀c") + b"\x01" + gb("😀") + b"\x01-",
    "blanks": b"\x03" + b"\xa1\xa1 x \xa1\xa1" + b"\x01 \x01",
    "split": b"\x0b,a,,b,\x01,\x01",
})

write("relink", {  # the first byte picks links of the text to pair with new addresses
    "two": "\x05see http://a.test/1.png and http://a.test/1.png?x\x01http://a.test/1.png\x01http://me.test/1.png"
           "\x01http://a.test/1.png?x\x01http://me.test/2.png",
    "html": '\xff<img src="http://a.test/x.png?a=1&amp;b=2">, (http://b.test/y.png)。http://c.test/z.png.',
    "cjk": "\x05图片http://a.test/图.png结束\x01http://a.test/图.png\x01http://me.test/x.png",
})

write("codepage", {
    "chinese": "中文字符，全角标点。",
    "emoji": "a😀b\U0010FFFF\uFFFD",
    "invalid": b"\xc0\xaf\xed\xa0\x80\xf5\x80\x80\x80\xe4\xb8",
    "gbbytes": gb("汉字") + b"\x81\x30\x81\x30\xfe\xfe",
})

write("json", {
    "object": '{"key":"a.png","hash":"Fh8x","fsize":1234,"nested":{"list":[1,2.5,-3e10,true,null]}}',
    "array": '[{"a":"\\u4e2d\\ud83d\\ude00"},[],{},"",0]',
    "text": '"just a string with \\"quotes\\" and \\n"',
    "deep": "[" * 40 + "]" * 40,
    "numbers": "[1e308,-0,0.1,123456789012345678901234567890]",
    # two lone surrogate halves: each must serialise as U+FFFD every time
    "lone-surrogates": '[{"a":"\\u4e2d\\ud83dXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\\ude00"},[],{},"",0]',
})

write("json_value", {
    "block-reply": '{"ctx":"bG9uZ2N0eA==","checksum":"oD8SdAtjGuR_1AfyNr-zf_1bHk0=","crc32":123,'
                   '"offset":4194304,"host":"http://127.0.0.1:1234","expired_at":1700000000}',
    "listing": '{"marker":"eyJjIjowfQ==","commonPrefixes":["a/","b/"],"items":[{"key":"a.png",'
               '"hash":"Fh8x","fsize":1234,"mimeType":"image/png","putTime":17000000000000000}]}',
    "policy": '{"scope":"bucket:\u4e2d/a\\b.png","deadline":1700003600,'
              '"returnBody":"{\\"name\\":\\"$(fname)\\",\\"hash\\":\\"$(etag)\\"}"}',
    "error": '{"error":"token out of date"}',
    "numbers": "[-0,0.10,1E+400,2e-999,123456789012345678901234567890,9223372036854775808]",
    "escapes": '["\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\ud83d\\ude00\\ud83d x"]',
    "utf8": '["中文", "😀", {"é": null, "a": true, "a": false}]',
})

write("header", {
    "block": "content-type: text/html\r\nx-reqid: abc\r\nno colon line\r\nset-cookie: a=1\x01a=1; b=2; c=3\x01b=deleted; d=4; a=5",
    "cookies": "\x01sid=1; theme=dark; sid=2\x01sid=3; lang=zh; theme=deleted",
    "gb": gb("名字: 值") + b"\r\n" + gb("x-名: 值:2") + b"\x01" + gb("甲; 乙; 甲") + b"\x01; ",
})

write("percent", {
    "path": "a b/c?d=e&f=中文\x01/",
    "bytes": b"\x00\x01\xff%41%zz%\x01:@",
    "escapes": "%E4%B8%AD%e6%96%87%2%%%00x",
})

write("config", {
    "file": b"\x30access_key = AK\nbucket = pictures\n# comment\ndomain = cdn.test\npace_ms = 10\n",
    "args": b"\x65config\x00--bucket\x00b\x00--secret_key=oops\x00--upload-host=x",
    "badfile": b"\x90secret-key = typo\nnonsense\npace_ms = -1\ndomain = http://x/y\n",
    "list": b"\xe1list\x00--prefix\x00a/\x00--help",
    "unknown": b"\x21frobnicate\x00--\x00--secret-key=after-dashes",
})

content = b"\x89PNG\r\n\x1a\nfuzz picture"
up = token("fuzz-bucket")
up_key = token("fuzz-bucket:k.png", {"returnBody": '{"key":"$(key)","size":$(fsize),"x":"$(x:a)"}'})
ctx_path = "/mkfile/%d/key/%s/fname/%s/x:a/%s" % (len(content), b64(b"k.png"), b64(b"f.png"), b64(b"v"))
boundary = "----fuzzBoundary"
form = ("--%s\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n%s\r\n"
        "--%s\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nform.png\r\n"
        "--%s\r\nContent-Disposition: form-data; name=\"x:a\"\r\n\r\nv\r\n"
        "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" % (boundary, up, boundary, boundary, boundary)).encode() + content + \
       ("\r\n--%s--\r\n" % boundary).encode()
list_path = "/list?bucket=fuzz-bucket&limit=2&prefix=a&delimiter=/"
delete_path = "/delete/" + b64(b"fuzz-bucket:form.png")
fault = '{"kind":"mkblk","nth":1,"times":2,"action":"status","status":503}'
chunked = "%x\r\n%s\r\n0\r\n\r\n" % (len(fault), fault)
write("emulator", {
    "mkblk": request("upload", "POST /mkblk/%d HTTP/1.1\nAuthorization: UpToken %s\nContent-Length: %d\n"
                     % (len(content), up, len(content)), content),
    "mkblk-chunked": request("upload", "POST /mkblk/%d HTTP/1.1\nAuthorization: UpToken %s\n"
                             "Transfer-Encoding: chunked\nExpect: 100-continue\n" % (len(content), up),
                             "%x\r\n" % len(content) + content.decode("latin-1") + "\r\n0\r\n\r\n"),
    "bput": request("upload", "POST /bput/bm90LWEtY3R4/0 HTTP/1.1\nAuthorization: UpToken %s\nContent-Length: 3\n"
                    % up, "abc"),
    "mkfile": request("upload", "POST %s HTTP/1.1\nAuthorization: UpToken %s\nContent-Length: 0\n"
                      % (ctx_path, up_key)),
    "form": request("upload", "POST / HTTP/1.1\nContent-Type: multipart/form-data; boundary=%s\n"
                    "Content-Length: %d\n" % (boundary, len(form)), form),
    "list": request("list", "GET %s HTTP/1.1\nAuthorization: %s\n" % (list_path, qbox(list_path))),
    "delete": request("manage", "POST %s HTTP/1.1\nAuthorization: %s\n"
                      "Content-Type: application/x-www-form-urlencoded\nContent-Length: 0\n"
                      % (delete_path, qbox(delete_path))),
    "download": request("download", "GET /form.png HTTP/1.1\n\nHEAD /k.png HTTP/1.1\nConnection: close\n"),
    "faults": request("control", "POST /faults HTTP/1.1\nContent-Length: %d\n" % len(fault), fault),
    "faults-chunked": request("control", "POST /faults HTTP/1.1\nTransfer-Encoding: chunked\n", chunked),
    "log": request("control", "GET /requests HTTP/1.1\n\nDELETE /faults HTTP/1.1\n"),
    "pictures": request("pictures", "GET /sample.png HTTP/1.1\nHost: p.test\n\n"
                        "GET /_/redirect/2/sample.png HTTP/1.1\n\nGET /_/big/100?nolength=1 HTTP/1.1\n"),
    "pictures-misc": request("pictures", "GET /_/redirect-to?url=http%3A%2F%2Fx.test%2F HTTP/1.1\n\n"
                             "GET /_/noreferer/sample.png HTTP/1.1\nReferer: x\n\nGET /_/stall?ms=5 HTTP/1.1\n"),
})
