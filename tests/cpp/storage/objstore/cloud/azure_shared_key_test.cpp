// Shared Key string-to-sign of the Blob service, and signatures checked
// against values computed independently (Python's hmac) for the emulator key.
#include "korvel/storage/objstore/cloud/azure_shared_key.h"

#include <gtest/gtest.h>

#include "korvel/storage/objstore/cloud/cloud_config.h"

namespace korvel::cloud {
namespace {

// Midnight UTC in Unix seconds; passing the time in keeps x-ms-date and the signatures constant.
constexpr int64_t k2013May24 = 1369353600;

TEST(AzureSharedKey, PutBlockStringToSignAndSignature) {
  auto signer = AzureSharedKeySigner::create("devstoreaccount1", kAzuriteAccountKey);
  ASSERT_TRUE(signer.has_value());
  HttpRequest req{"PUT", "http://127.0.0.1:10000/devstoreaccount1/ctr/dir/a%20b?comp=block&blockid=AAAA",
                  {{"x-ms-version", "2021-12-02"}, {"Content-Type", "application/octet-stream"}, {"If-None-Match", "*"}},
                  Bytes::copy_of(std::string_view("hello"))};
  const QueryParams query{{"comp", "block"}, {"blockid", "AAAA"}};
  // Signing adds x-ms-date and authorization to the request. string_to_sign reads the headers, so
  // it gives the signed text only when called after this.
  signer->sign(req, "/devstoreaccount1/ctr/dir/a%20b", query, k2013May24);
  EXPECT_EQ(*req.header("x-ms-date"), "Fri, 24 May 2013 00:00:00 GMT");
  // The 5 is the length of "hello". The account appears twice in the resource because the signer
  // puts it before a path that, in the emulator's form, already starts with it.
  EXPECT_EQ(signer->string_to_sign(req, "/devstoreaccount1/ctr/dir/a%20b", query),
            "PUT\n\n\n5\n\napplication/octet-stream\n\n\n\n*\n\n\n"
            "x-ms-date:Fri, 24 May 2013 00:00:00 GMT\nx-ms-version:2021-12-02\n"
            "/devstoreaccount1/devstoreaccount1/ctr/dir/a%20b\nblockid:AAAA\ncomp:block");
  EXPECT_EQ(*req.header("authorization"), "SharedKey devstoreaccount1:mp+2cOjDIroPMlDKiDbkBXtgx2Q+9r/foOvCdSjPQX8=");
}

TEST(AzureSharedKey, EmptyBodySignsAnEmptyLengthAndTheRange) {
  auto signer = AzureSharedKeySigner::create("acct", kAzuriteAccountKey);
  ASSERT_TRUE(signer.has_value());
  HttpRequest req{"GET", "https://acct.blob.core.windows.net/ctr/k", {{"x-ms-version", "2021-12-02"}, {"Range", "bytes=0-9"}},
                  Bytes()};
  signer->sign(req, "/ctr/k", {}, k2013May24);
  // An empty body leaves the length line blank instead of writing 0, and Range fills the last line
  // before the x-ms headers.
  EXPECT_EQ(signer->string_to_sign(req, "/ctr/k", {}),
            "GET\n\n\n\n\n\n\n\n\n\n\nbytes=0-9\n"
            "x-ms-date:Fri, 24 May 2013 00:00:00 GMT\nx-ms-version:2021-12-02\n/acct/ctr/k");
  EXPECT_EQ(*req.header("authorization"), "SharedKey acct:5/hnwEP5l7PL/M6TOCD3S7ag2cxK/pWrz2JzW2TG9uM=");
}

TEST(AzureSharedKey, RepeatedQueryValuesAreSortedAndJoined) {
  auto signer = AzureSharedKeySigner::create("acct", kAzuriteAccountKey);
  ASSERT_TRUE(signer.has_value());
  const HttpRequest req{"GET", "u", {{"X-MS-Version", " v "}}, Bytes()};
  // Query names are lowercased before grouping, so Include=b and include=a merge into include:a,b
  // with sorted values. The header name is lowercased too and its value " v " trimmed. No date
  // line appears because sign was not called.
  EXPECT_EQ(signer->string_to_sign(req, "/ctr", {{"restype", "container"}, {"Include", "b"}, {"include", "a"}}),
            "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-version:v\n/acct/ctr\ninclude:a,b\nrestype:container");
}

TEST(AzureSharedKey, MalformedKeyIsRefusedWithoutQuotingIt) {
  auto bad = AzureSharedKeySigner::create("acct", "not*base64!");
  ASSERT_FALSE(bad.has_value());
  // The whole message is compared, so adding the rejected key to it, from where it could reach a
  // log, fails the test.
  EXPECT_EQ(bad.error(), "the Azure storage account key is not valid base64");
}

}  // namespace
}  // namespace korvel::cloud
