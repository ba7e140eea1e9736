// The S3 signer over CNG: the digests against published vectors, and one
// request signed as botocore signs it (the Linux tests compare a whole table
// with botocore; this answer was made by tests/s3/botocore_signer.py).
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "storage/s3/s3_client.h"

namespace pelorin::s3 {
namespace {

TEST(S3SigningTest, CngDigestsMatchPublishedVectors) {
  EXPECT_EQ(platform::HexLower(platform::Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::HexLower(platform::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(platform::HexLower(platform::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(
      platform::HexLower(platform::HmacSha256(
          std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(S3SigningTest, SignsAsBotocoreDoes) {
  Settings settings;
  settings.endpoint = "https://s3.eu-west-1.example.test";
  settings.region = "eu-west-1";
  settings.bucket = "pelorin-pics";
  settings.virtualHost = true;
  settings.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token+/="};
  platform::FixedClock clock(1704164645000);  // 2024-01-02 03:04:05 UTC
  S3Client client(settings, clock);
  SignedRequest steps;
  platform::HttpRequest request =
      client.Make("PUT", "\xe5\x9b\xbe\xe7\x89\x87/a b+c=d~e%.png", {},
                  {{"Content-Type", "image/png"}}, "\x89PNG\r\n\x1a\n", false, &steps);
  EXPECT_EQ(request.url,
            "https://pelorin-pics.s3.eu-west-1.example.test/%E5%9B%BE%E7%89%87/"
            "a%20b%2Bc%3Dd~e%25.png");
  EXPECT_EQ(steps.signature, "fdee393c08f135478401178b98e61fd7645fc3299eba16499fdac874b0e79cc2");
}

}  // namespace
}  // namespace pelorin::s3
