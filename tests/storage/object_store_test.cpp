// The storage client through the ObjectStore interface against the emulator:
// each outcome arrives as its Result code, never to be read from a message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "article/addresses.h"

namespace pelorin {
namespace {

using test::EmulatorTest;

// The fixture's SetUp resets the emulator, so the listing in the first test sees exactly the three
// keys put here and nothing left over from another test.
class ClientStoreTest : public EmulatorTest {};

TEST_F(ClientStoreTest, OutcomesArriveAsCodes) {
  StorageClient client = test::EmulatorClient();
  // Every call goes through the ObjectStore reference, so what is checked is the client as seen
  // through that interface.
  ObjectStore& store = client;
  // Ten bytes past kBlockSize make the content two blocks, one full and one of 10 bytes.
  const std::string big = test::Content(StorageClient::kBlockSize + 10, 3);

  EXPECT_TRUE(store.Put("a.png", "first").ok());
  EXPECT_TRUE(store.Put("a.png", "first").ok()) << "the same content again is no conflict";
  // Other content under a taken key is refused with the service's 614, not retryable, and the
  // Result carries both the raw reply and the message read from it.
  const Result taken = store.Put("a.png", "other");
  EXPECT_EQ(taken.code, ResultCode::kKeyExists);
  EXPECT_EQ(taken.status, 614);
  EXPECT_FALSE(taken.retryable);
  EXPECT_EQ(taken.message, "file exists");
  EXPECT_EQ(taken.reply, "{\"error\":\"file exists\"}");

  // Bytes in memory go in blocks like a file does.
  ASSERT_TRUE(store.Put("big.bin", big).ok());
  EXPECT_EQ(test::DownloadKey("big.bin").body, big);
  EXPECT_TRUE(store.Put("empty.bin", "").ok());

  ListPage page;
  // With a limit of 2 the three keys take two pages: the first two in key order plus a marker,
  // then the last key with an empty marker that ends the paging.
  ASSERT_TRUE(store.List(ListRequest{"", "", "", 2}, page).ok());
  EXPECT_EQ(page.keys, (std::vector<std::string>{"a.png", "big.bin"}));
  EXPECT_FALSE(page.nextMarker.empty());
  ASSERT_TRUE(store.List(ListRequest{"", "", page.nextMarker, 2}, page).ok());
  EXPECT_EQ(page.keys, std::vector<std::string>{"empty.bin"});
  EXPECT_TRUE(page.nextMarker.empty());

  EXPECT_TRUE(store.Remove("a.png").ok());
  EXPECT_EQ(store.Remove("a.png").code, ResultCode::kNotFound);
  // Clearing the log here lets the check after the loop see only what PutFile sent.
  test::Servers::Get().ClearRequests();
  for (Transfer transfer : {Transfer::kAny, Transfer::kOneRequest}) {
    EXPECT_EQ(store.PutFile("/nonexistent/x.png", "x.png", transfer).code, ResultCode::kLocalFile);
  }
  EXPECT_TRUE(test::Servers::Get().Requests().empty()) << "an unreadable file sends nothing";
}

TEST_F(ClientStoreTest, RefusalsAndSilenceAreTold) {
  StorageClient stranger = test::EmulatorClient();
  // The access key stays the same and only the secret is random, so the emulator refuses the
  // signature with 401.
  stranger.SetAccount(stranger.accessKey(), test::RandomKey(), stranger.bucket());
  const Result refused = stranger.Put("x.png", "x");
  EXPECT_EQ(refused.code, ResultCode::kAuthorization);
  EXPECT_EQ(refused.status, 401);

  StorageClient nobody = test::EmulatorClient();
  nobody.SetHosts(StorageHosts{"127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1"});
  // SetAccount with no upload host takes it from the hosts set at that time, so it is called again
  // after SetHosts to move the upload host to the dead address too.
  nobody.SetAccount(nobody.accessKey(), nobody.secretKey(), nobody.bucket());
  const Result silent = nobody.Remove("x.png");
  EXPECT_EQ(silent.code, ResultCode::kTransport);
  EXPECT_EQ(silent.transportError, platform::TransportError::kConnect);
  EXPECT_TRUE(silent.retryable);
  // A failed connect carries no HTTP status and, unlike the refusal above, is retryable.
  EXPECT_EQ(silent.status, 0);
}

TEST(ClientStoreAddress, PercentEncodesTheKeyOnThePublicDomain) {
  StorageClient client;
  EXPECT_EQ(client.PublicAddress("a.png"), "") << "no public domain";
  client.SetPublicDomain("cdn.test:81");
  // Each UTF-8 byte of the Chinese characters and of the blank is escaped, while the slash between
  // folder and name is kept.
  EXPECT_EQ(client.PublicAddress(Utf8ToText("目录/图 1.png")),
            "http://cdn.test:81/%E7%9B%AE%E5%BD%95/%E5%9B%BE%201.png");
}

}  // namespace
}  // namespace pelorin
