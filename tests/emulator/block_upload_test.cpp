// Block upload (make-block, put-chunk, make-file), form upload, scope rules
// and returnBody of the emulator's upload host.
#include "emulator_client.h"

namespace pelorin::test {
namespace {

// The 10 MiB content is cut at kBlock boundaries, and the test name expects three blocks, so with
// 4 MiB blocks this is 4 + 4 + 2 MiB. Each block is made with its own mkblk, and the contexts are
// then joined into one mkfile call.
TEST_F(EmulatorTest, TenMebibyteFileFromThreeBlocksHasTheRightHashAndContent) {
  const std::string content = Bytes(10 * 1024 * 1024, 7);
  const std::string key = "dir/ten.bin";
  std::string token = BucketToken();
  std::string ctxs;
  for (std::size_t off = 0; off < content.size(); off += kBlock) {
    std::string block = content.substr(off, kBlock);
    Reply r = MakeBlock(S(), token, block);
    ASSERT_EQ(r.status, 200) << r;
    // With no put-chunk after it, a block made from its whole body reports an offset equal to that
    // body's length, for example 4194304 for a full block and 2097152 for the last one.
    EXPECT_EQ(r.Num("offset"), static_cast<double>(block.size()));
    EXPECT_EQ(std::to_string(static_cast<std::uint64_t>(r.Num("crc32"))), Crc32Of(block));
    EXPECT_EQ(r.Str("host"), "http://" + S().UploadHost());
    // The context is used raw as a path segment in /bput/<ctx>/ and as a member of the
    // comma-joined mkfile body, so it may hold only URL-safe base64 characters.
    EXPECT_EQ(r.Str("ctx").find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << r;
    EXPECT_GT(r.Num("expired_at"), static_cast<double>(std::time(nullptr)));
    // The contexts are joined in block order, with no comma before the first one; mkfile rebuilds
    // the file from them in that order.
    ctxs += (ctxs.empty() ? "" : ",") + r.Str("ctx");
  }
  // The mkfile body holds only the comma-separated contexts, and the declared total size must
  // equal the sum of their block sizes.
  Reply done = Post(S().UploadHost(), MakeFilePath(content.size(), &key), UpAuth(token), ctxs, "text/plain");
  ASSERT_EQ(done.status, 200) << done;
  EXPECT_EQ(done.Str("hash"), ContentHash(content));
  EXPECT_EQ(done.Str("key"), key);
  // 28 URL-safe base64 characters encode 21 bytes: one prefix byte plus a 20-byte SHA-1.
  EXPECT_EQ(done.Str("hash").size(), 28u);

  Reply got = Download(S(), "/dir/ten.bin");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == content) << "downloaded bytes differ";
  // The download ETag is the same content hash, wrapped in double quotes.
  EXPECT_EQ(got.headers.find("ETag")->second, "\"" + ContentHash(content) + "\"");
}

TEST_F(EmulatorTest, SmallAndEmptyContentHashes) {
  // One block: 0x16 + SHA-1; exactly 4 MiB is still one block.
  for (std::size_t size : {std::size_t{1}, kBlock}) {
    std::string content = Bytes(size, 3);
    // The key is passed as null, so no key is given; the next check shows the stored key then
    // becomes the content hash.
    Reply r = UploadBlocks(S(), BucketToken(), content, nullptr);
    ASSERT_EQ(r.status, 200) << size << " " << r;
    EXPECT_EQ(r.Str("hash"), ContentHash(content)) << size;
    EXPECT_EQ(r.Str("key"), r.Str("hash")) << "without a key the key is the content hash";
  }
  EXPECT_EQ(ContentHash(""), "Fto5o-5ea0sNMlW_75VgGJCv2AcJ");
  // A size of 0 with an empty body names no blocks at all, yet it still stores an object whose
  // hash is that of empty content.
  Reply empty = Post(S().UploadHost(), "/mkfile/0/key/" + UrlSafeBase64("empty"), UpAuth(BucketToken()), "",
                     "text/plain");
  ASSERT_EQ(empty.status, 200) << empty;
  EXPECT_EQ(empty.Str("hash"), ContentHash(""));
}

TEST_F(EmulatorTest, PutChunkContinuesABlockAndChecksItsOffset) {
  const std::string content = Bytes(kBlock + 1000, 11);
  std::string token = BucketToken();
  const std::size_t chunk = 1 << 20;
  // The block is declared as kBlock bytes but gets only its first 1 MiB here; the rest must come
  // through put-chunk calls at matching offsets.
  Reply r = MakeBlock(S(), token, content.substr(0, chunk), kBlock);
  ASSERT_EQ(r.status, 200) << r;
  std::string first = r.Str("ctx");
  std::string ctx = first;
  for (std::size_t off = chunk; off < kBlock; off += chunk) {
    // The piece is capped at the bytes left in the declared block, so a chunk never runs past
    // kBlock.
    std::string piece = content.substr(off, std::min(chunk, kBlock - off));
    if (off == 2 * chunk) {
      // Refused continuations change nothing.
      EXPECT_EQ(Post(S().UploadHost(), "/bput/" + ctx + "/" + std::to_string(off + 1), UpAuth(token), piece)
                    .Error(),
                "invalid offset");
      // Only the exact current offset is accepted: at off = 2 MiB, both 2 MiB + 1 and 2 MiB − 1
      // are refused.
      EXPECT_EQ(Post(S().UploadHost(), "/bput/" + ctx + "/" + std::to_string(off - 1), UpAuth(token), piece)
                    .Error(),
                "invalid offset");
      // The first chunk's context still names the block, but the block has moved past offset 1
      // MiB, so continuing from that context is refused.
      Reply stale = Post(S().UploadHost(), "/bput/" + first + "/" + std::to_string(chunk), UpAuth(token), piece);
      EXPECT_EQ(stale.status, 400) << "a context of an earlier chunk cannot continue: " << stale;
      Reply unknown = Post(S().UploadHost(), "/bput/nosuchctx/" + std::to_string(off), UpAuth(token), piece);
      EXPECT_EQ(unknown.status, 701);
      EXPECT_EQ(unknown.Error(), "invalid ctx");
      // The remaining room is kBlock − off bytes, 2 MiB here, so a body of 2 MiB + 1 goes past the
      // declared block size and must be refused. The valid put just below then shows the block was
      // left untouched.
      Reply tooLong = Post(S().UploadHost(), "/bput/" + ctx + "/" + std::to_string(off), UpAuth(token),
                           std::string(kBlock - off + 1, 'x'));
      EXPECT_EQ(tooLong.status, 400) << "past the declared block size: " << tooLong;
    }
    r = Post(S().UploadHost(), "/bput/" + ctx + "/" + std::to_string(off), UpAuth(token), piece);
    ASSERT_EQ(r.status, 200) << off << " " << r;
    // Each accepted chunk moves the offset by its length, for example 2 MiB + 1 MiB = 3 MiB. The
    // crc32 covers only this chunk, not the whole block.
    EXPECT_EQ(r.Num("offset"), static_cast<double>(off + piece.size()));
    EXPECT_EQ(std::to_string(static_cast<std::uint64_t>(r.Num("crc32"))), Crc32Of(piece));
    // Each reply's context replaces the last one; only the newest context may continue the block
    // or name it in mkfile.
    ctx = r.Str("ctx");
  }
  // A full block takes nothing more.
  EXPECT_EQ(Post(S().UploadHost(), "/bput/" + ctx + "/" + std::to_string(kBlock), UpAuth(token), "x").status, 400);
  // The second block holds the 1000 bytes left past kBlock.
  Reply last = MakeBlock(S(), token, content.substr(kBlock));
  ASSERT_EQ(last.status, 200);
  std::string key = "chunked.bin";
  // The context of the first chunk names an incomplete block.
  Reply early = Post(S().UploadHost(), MakeFilePath(content.size(), &key), UpAuth(token),
                     first + "," + last.Str("ctx"), "text/plain");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.Error(), "invalid file size");
  // The newest context names the full block, so the sizes add up to kBlock + 1000 and mkfile
  // succeeds.
  Reply done = Post(S().UploadHost(), MakeFilePath(content.size(), &key), UpAuth(token),
                    ctx + "," + last.Str("ctx"), "text/plain");
  ASSERT_EQ(done.status, 200) << done;
  EXPECT_EQ(done.Str("hash"), ContentHash(content));
  EXPECT_TRUE(Download(S(), "/chunked.bin").body == content);
}

// Clients send large blocks with "Expect: 100-continue" and wait for the
// interim reply; refused requests get their final reply instead and the body
// is never sent.
TEST_F(EmulatorTest, ExpectContinueAndChunkedBodies) {
  const std::string block = Bytes(200000, 9);
  // The head declares a 200000-byte block and asks for 100 Continue; the body is sent separately,
  // and only once the interim reply has been read.
  auto head = [&](const std::string& token) {
    return "POST /mkblk/200000 HTTP/1.1\r\nHost: x\r\nAuthorization: UpToken " + token +
           "\r\nContent-Length: 200000\r\nExpect: 100-continue\r\n\r\n";
  };
  {
    RawConnection c(S().UploadHost());
    ASSERT_TRUE(c.Send(head(BucketToken())));
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send(block));
    // Reading up to "}" stops at the end of the JSON reply body, so the connection stays open for
    // a second request.
    std::string reply = c.ReadUntil("}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"offset\":200000"), std::string::npos) << reply;
    // The connection stays usable.
    ASSERT_TRUE(c.Send(head("bad")));
    reply = c.ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  // A chunked body counts as its decoded bytes.
  std::string chunked = "POST /mkblk/10 HTTP/1.1\r\nHost: x\r\nAuthorization: UpToken " + BucketToken() +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n6;x=y\r\nefghij\r\n0\r\n\r\n";
  // The chunk sizes are hex, 4 + 6 = 10 decoded bytes, which matches /mkblk/10. The ";x=y" chunk
  // extension is ignored.
  std::string reply = RawExchange(S().UploadHost(), chunked);
  EXPECT_NE(reply.find("\"offset\":10"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"crc32\":" + Crc32Of("abcdefghij")), std::string::npos) << reply;
}

struct MakeBlockCase {
  const char* name;
  std::string path;
  std::string body;
};

TEST_F(EmulatorTest, MakeBlockRefusesBadSizes) {
  // 4194305 is 4 MiB + 1. A size must be plain decimal digits, so "+5" and "12a" are refused. The
  // body must be non-empty and no longer than the declared size.
  const MakeBlockCase cases[] = {
      {"zero", "/mkblk/0", "a"},
      {"over_four_mebibytes", "/mkblk/4194305", "a"},
      {"not_decimal", "/mkblk/12a", "a"},
      {"signed", "/mkblk/+5", "a"},
      {"body_longer_than_block", "/mkblk/3", "abcd"},
      {"empty_body", "/mkblk/3", ""},
  };
  for (const auto& c : cases) {
    Reply r = Post(S().UploadHost(), c.path, UpAuth(BucketToken()), c.body);
    EXPECT_EQ(r.status, 400) << c.name << " " << r;
    EXPECT_EQ(r.Error(), "invalid block size") << c.name;
  }
}

TEST_F(EmulatorTest, MakeFileChecksContextsAndSizes) {
  std::string token = BucketToken();
  auto block = [&](std::size_t size, unsigned seed) {
    Reply r = MakeBlock(S(), token, Bytes(size, seed));
    EXPECT_EQ(r.status, 200) << r;
    return r.Str("ctx");
  };
  // The full block is kBlock bytes and the two small blocks hold 100 and 50 bytes. The partial
  // block declares 10 bytes but has only 3 written, so it is never complete.
  std::string full = block(kBlock, 1), small = block(100, 2), small2 = block(50, 3);
  std::string partial = MakeBlock(S(), token, "abc", 10).Str("ctx");
  std::string key = "k";
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string ctxs;
    int status;
    const char* error;
  } cases[] = {
      {"unknown_ctx", 100, "nosuch", 701, "invalid ctx"},
      {"unknown_among_known", kBlock + 100, full + ",nosuch", 701, "invalid ctx"},
      {"empty_member", kBlock + 100, full + ",," + small, 701, "invalid ctx"},
      {"size_too_small", 99, small, 400, "invalid file size"},
      {"size_too_large", 101, small, 400, "invalid file size"},
      {"short_block_not_last", 150, small + "," + small2, 400, "invalid file size"},
      {"incomplete_block", 3, partial, 400, "invalid file size"},
      {"good", kBlock + 100, full + "," + small, 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Post(S().UploadHost(), MakeFilePath(c.size, &key), UpAuth(token), c.ctxs, "text/plain");
    EXPECT_EQ(r.status, c.status) << c.name << " " << r;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error) << c.name;
      EXPECT_EQ(Download(S(), "/k").status, 404) << c.name << ": nothing stored";
    }
  }
  // A context list longer than 1 MiB is refused with 413 before any context is looked at.
  Reply big = Post(S().UploadHost(), MakeFilePath(100, &key), UpAuth(token), std::string((1 << 20) + 1, 'a'),
                   "text/plain");
  EXPECT_EQ(big.status, 413) << big;
  // The size segment "x1" is not decimal, so it gets the same error as a mismatched size.
  Reply notSize = Post(S().UploadHost(), "/mkfile/x1", UpAuth(token), small, "text/plain");
  EXPECT_EQ(notSize.Error(), "invalid file size");
}

TEST_F(EmulatorTest, InsertOnlyScopeRefusesADifferentObjectButAcceptsTheSameOne) {
  std::string key = "pic.png";
  std::string token = BucketToken();
  Reply first = UploadBlocks(S(), token, "version one", &key);
  ASSERT_EQ(first.status, 200) << first;
  // The listing is kept as a snapshot, put time included, to prove that an identical re-upload
  // rewrites nothing.
  std::string listing = Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket).body;

  Reply same = UploadBlocks(S(), token, "version one", &key);
  EXPECT_EQ(same.status, 200) << same;
  EXPECT_EQ(Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket).body, listing)
      << "an identical upload changes nothing, not even the put time";

  // A token scoped to the bucket alone only inserts: different content under an existing key is
  // refused, and the old content stays.
  Reply other = UploadBlocks(S(), token, "version two", &key);
  EXPECT_EQ(other.status, 614) << other;
  EXPECT_EQ(other.Error(), "file exists");
  EXPECT_EQ(Download(S(), "/pic.png").body, "version one");
}

TEST_F(EmulatorTest, KeyScopeAllowsOnlyItsKeyAndReplaces) {
  std::string key = "scoped.txt";
  // A scope of "bucket:key" limits uploads to that one key but lets them overwrite it.
  std::string token = Token(acct_, acct_.bucket + ":" + key);
  ASSERT_EQ(UploadBlocks(S(), token, "one", &key).status, 200);
  Reply replaced = UploadBlocks(S(), token, "two", &key);
  EXPECT_EQ(replaced.status, 200) << replaced;
  EXPECT_EQ(Download(S(), "/scoped.txt").body, "two");

  std::string other = "other.txt";
  Reply wrong = UploadBlocks(S(), token, "x", &other);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.Error(), "key doesn't match with scope");
  // Without a key the key is the content hash, which is not the scope's key.
  EXPECT_EQ(UploadBlocks(S(), token, "x", nullptr).status, 403);
  EXPECT_EQ(Download(S(), "/other.txt").status, 404);
}

// The key and fname hold quotes and backslashes, so each substitution must be JSON-escaped for the
// reply to stay a valid object. An unknown $(nothing) is left as literal text.
TEST_F(EmulatorTest, ReturnBodyFillsEveryMagicVariableJsonEscaped) {
  std::string key = "photos/a \"b\".png";
  std::string fname = "c:\\up\\\"x\".png";
  std::string returnBody =
      "{\"key\":\"$(key)\",\"etag\":\"$(etag)\",\"fname\":\"$(fname)\",\"fsize\":$(fsize),"
      "\"mime\":\"$(mimeType)\",\"bucket\":\"$(bucket)\",\"ext\":\"$(ext)\",\"who\":\"$(x:who)\","
      "\"unknown\":\"$(nothing)\"}";
  // json::Quote turns the returnBody template into a JSON string inside the policy, and the
  // deadline is one hour from now.
  std::string policy = "{\"scope\":\"" + acct_.bucket + "\",\"deadline\":" +
                       std::to_string(std::time(nullptr) + 3600) + ",\"returnBody\":" + json::Quote(returnBody) + "}";
  std::string content = "\x89PNG\r\n\x1a\n and the rest";
  Reply r = UploadBlocks(S(), UploadToken(acct_, policy), content, &key,
                         "/fname/" + UrlSafeBase64(fname) + "/x:who/" + UrlSafeBase64("m\u00e9"));
  ASSERT_EQ(r.status, 200) << r;
  ASSERT_EQ(r.doc.type, json::Value::Type::Object) << "returnBody must stay valid JSON: " << r.body;
  EXPECT_EQ(r.Str("key"), key);
  EXPECT_EQ(r.Str("etag"), ContentHash(content));
  EXPECT_EQ(r.Str("fname"), fname);
  EXPECT_EQ(r.Num("fsize"), static_cast<double>(content.size()));
  // No mimeType is given, so the type is sniffed from the PNG signature at the start of the
  // content. $(ext) comes from the key's suffix.
  EXPECT_EQ(r.Str("mime"), "image/png");
  EXPECT_EQ(r.Str("bucket"), acct_.bucket);
  EXPECT_EQ(r.Str("ext"), ".png");
  EXPECT_EQ(r.Str("who"), "m\u00e9");
  EXPECT_EQ(r.Str("unknown"), "$(nothing)");
}

TEST_F(EmulatorTest, MimeTypeGivenOrSniffed) {
  struct Case {
    std::string content, given, expected;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0 jpeg", "", "image/jpeg"},
      {"GIF89a....", "", "image/gif"},
      {"plain words", "", "text/plain"},
      {std::string("\x00\x01\x02", 3), "", "application/octet-stream"},
      {"GIF89a....", "image/x-custom", "image/x-custom"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets its own key because the bucket token only inserts; different content under a
    // reused key would be refused.
    std::string key = "mime" + std::to_string(i++);
    std::string extra = c.given.empty() ? "" : "/mimeType/" + UrlSafeBase64(c.given);
    ASSERT_EQ(UploadBlocks(S(), BucketToken(), c.content, &key, extra).status, 200);
    Reply got = Download(S(), "/" + key);
    EXPECT_EQ(got.headers.find("Content-Type")->second, c.expected) << key;
  }
}

// The file part's filename is photo.png and its part type is "multipart/form-data". An empty token
// leaves the token field out entirely, and tokenFirst = false puts it after the file.
httplib::MultipartFormDataItems Form(const std::string& token, const std::string* key, const std::string& content,
                                     bool tokenFirst = true) {
  httplib::MultipartFormDataItems items;
  if (tokenFirst && !token.empty()) items.push_back({"token", token, "", ""});
  if (key) items.push_back({"key", *key, "", ""});
  items.push_back({"file", content, "photo.png", "multipart/form-data"});
  if (!tokenFirst && !token.empty()) items.push_back({"token", token, "", ""});
  return items;
}

TEST_F(EmulatorTest, FormUploadStoresUnderTheSameRules) {
  auto client = Client(S().UploadHost());
  std::string key = "form/one.png";
  std::string content = "\x89PNG\r\n\x1a\nform body";
  Reply r = ToReply(client.Post("/", Form(BucketToken(), &key, content)));
  ASSERT_EQ(r.status, 200) << r;
  EXPECT_EQ(r.Str("hash"), ContentHash(content));
  EXPECT_EQ(r.Str("key"), key);
  Reply got = Download(S(), "/form/one.png");
  EXPECT_EQ(got.body, content);
  EXPECT_EQ(got.headers.find("Content-Type")->second, "image/png")
      << "a multipart part type is not a MIME type of the content";

  std::string policy = "{\"scope\":\"" + acct_.bucket + "\",\"deadline\":" +
                       std::to_string(std::time(nullptr) + 3600) +
                       ",\"returnBody\":\"{\\\"name\\\":\\\"$(fname)\\\",\\\"hash\\\":\\\"$(etag)\\\"}\"}";
  // No key is given here, so the object is stored under its content hash, and $(fname) takes the
  // part's filename.
  Reply named = ToReply(client.Post("/", Form(UploadToken(acct_, policy), nullptr, "other")));
  ASSERT_EQ(named.status, 200) << named;
  EXPECT_EQ(named.Str("name"), "photo.png");
  EXPECT_EQ(named.Str("hash"), ContentHash("other"));
  EXPECT_EQ(Download(S(), "/" + ContentHash("other")).body, "other") << "no key: stored under its hash";

  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    int status;
    const char* error;
  } cases[] = {
      {"no_token", Form("", &key, "x"), 401, "bad token"},
      {"token_after_file", Form(BucketToken(), &key, "x", false), 401, "bad token"},
      {"expired_token", Form(Token(acct_, acct_.bucket, -10), &key, "x"), 401, "token out of date"},
      {"no_file", {{"token", BucketToken(), "", ""}}, 400, "file is missing"},
      {"exists", Form(BucketToken(), &key, "different"), 614, "file exists"},
      {"scope_other_key", Form(Token(acct_, acct_.bucket + ":k"), &key, "x"), 403, "key doesn't match with scope"},
  };
  for (auto& c : cases) {
    Reply e = ToReply(client.Post("/", c.items));
    EXPECT_EQ(e.status, c.status) << c.name << " " << e;
    EXPECT_EQ(e.Error(), c.error) << c.name;
  }
  // None of the refused forms, including "exists" with the same key, changed the stored object.
  EXPECT_EQ(Download(S(), "/form/one.png").body, content);
  Reply notForm = Post(S().UploadHost(), "/", UpAuth(BucketToken()), "x", "text/plain");
  EXPECT_EQ(notForm.status, 400);
  // An oversized form is refused from its declared length, without waiting
  // for a body that is never sent.
  RawConnection c(S().UploadHost());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                     "Content-Length: 900000000\r\n\r\n--b\r\n"));
  std::string reply = c.ReadUntil("}");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
}

TEST_F(EmulatorTest, UnknownPathsAndWrongMethods) {
  auto up = Client(S().UploadHost());
  struct Case {
    const char* name;
    httplib::Result res;
    int status;
  };
  std::vector<Case> cases;
  // Each request runs as soon as its case is pushed, so the results are gathered in order before
  // any are checked.
  cases.push_back({"upload_unknown", up.Post("/mkdir/3", UpAuth(BucketToken()), "abc", "text/plain"), 404});
  cases.push_back({"upload_bput_without_offset", up.Post("/bput/abc", UpAuth(BucketToken()), "abc", "text/plain"),
                   404});
  cases.push_back({"upload_get_mkblk", up.Get("/mkblk/3", UpAuth(BucketToken())), 405});
  cases.push_back({"upload_put_mkfile", up.Put("/mkfile/3", UpAuth(BucketToken()), "", "text/plain"), 405});
  auto manage = Client(S().ManageHost());
  cases.push_back({"manage_unknown", manage.Post("/stat/x", "", "text/plain"), 404});
  cases.push_back({"manage_get_delete", manage.Get("/delete/x"), 405});
  auto list = Client(S().ListHost());
  cases.push_back({"list_unknown", list.Get("/lists?bucket=x"), 404});
  cases.push_back({"list_put", list.Put("/list?bucket=x", "", "text/plain"), 405});
  auto down = Client(S().DownloadDomain());
  cases.push_back({"download_post", down.Post("/x", "", "text/plain"), 405});
  for (auto& c : cases) {
    Reply r = ToReply(c.res);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r;
    // Unknown paths get 404 and known paths with the wrong method get 405; on every host, each
    // error comes back as a JSON object with a non-empty error.
    EXPECT_EQ(r.doc.type, json::Value::Type::Object) << c.name << ": errors are JSON objects";
    EXPECT_FALSE(r.Error().empty()) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::test
