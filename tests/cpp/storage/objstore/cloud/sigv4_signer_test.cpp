// SigV4 against the examples AWS publishes: the S3 "GET Object" example and
// the signature test suite's query-ordering case.
#include "korvel/storage/objstore/cloud/sigv4_signer.h"

#include <gtest/gtest.h>

namespace korvel::cloud {
namespace {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4Signer, S3GetObjectExample) {
  const SigV4Signer signer({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3");
  const HeaderList headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                              {"Range", "bytes=0-9"},
                              {"x-amz-content-sha256", std::string(kEmptyHash)},
                              {"x-amz-date", "20130524T000000Z"}};
  const QueryParams query;
  const SigV4Input in{"GET", "/test.txt", &query, &headers, kEmptyHash};
  std::string signed_headers;
  const std::string creq = SigV4Signer::canonical_request(in, &signed_headers);
  EXPECT_EQ(creq,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string sts = signer.string_to_sign(creq, "20130524T000000Z");
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signer.signature(sts, "20130524T000000Z"),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(signer.authorization(in, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Signer, TestSuiteQueryOrderKeyCase) {
  const SigV4Signer signer({"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "service");
  const HeaderList headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  const QueryParams query = {{"Param2", "value2"}, {"Param1", "value1"}};
  const SigV4Input in{"GET", "/", &query, &headers, kEmptyHash};
  EXPECT_EQ(SigV4Signer::canonical_query(query), "Param1=value1&Param2=value2");
  const std::string creq = SigV4Signer::canonical_request(in, nullptr);
  EXPECT_EQ(signer.signature(signer.string_to_sign(creq, "20150830T123600Z"), "20150830T123600Z"),
            "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(SigV4Signer, CanonicalFormsOfQueryAndHeaders) {
  // Values are encoded once, "/" included; blanks inside header values fold.
  EXPECT_EQ(SigV4Signer::canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"uploads", ""}}),
            "list-type=2&prefix=a%20b%2Fc&uploads=");
  const HeaderList headers = {{"Host", "h"}, {"X-Amz-Meta-A", "  one   two  "}};
  const QueryParams none;
  std::string signed_headers;
  const std::string creq =
      SigV4Signer::canonical_request({"PUT", "/b/k%20x", &none, &headers, "UNSIGNED-PAYLOAD"}, &signed_headers);
  EXPECT_EQ(creq, "PUT\n/b/k%20x\n\nhost:h\nx-amz-meta-a:one two\n\nhost;x-amz-meta-a\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(signed_headers, "host;x-amz-meta-a");
}

TEST(SigV4Signer, SignAddsDateHashTokenAndAuthorization) {
  const SigV4Signer signer({"AKID", "secret-key-value", "session-token-value"}, "eu-west-1", "s3");
  HttpRequest req{"GET", "https://s3.eu-west-1.amazonaws.com/b/k", {{"Host", "s3.eu-west-1.amazonaws.com"}}, Bytes()};
  signer.sign(req, "/b/k", {}, kEmptyHash, 1369353600);  // 2013-05-24T00:00:00Z
  EXPECT_EQ(*req.header("x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(*req.header("x-amz-content-sha256"), kEmptyHash);
  EXPECT_EQ(*req.header("x-amz-security-token"), "session-token-value");
  const std::string auth = *req.header("authorization");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20130524/eu-west-1/s3/aws4_request,"
                               "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,Signature="))
      << auth;
  EXPECT_EQ(auth.find("secret-key-value"), std::string::npos);
}

}  // namespace
}  // namespace korvel::cloud
