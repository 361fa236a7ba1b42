// What each store sends for the put modes, listings and deletes, and how the
// services' answers map to error kinds, checked on a scripted transport.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/objstore/cloud/azure_store.h"
#include "korvel/storage/objstore/cloud/gcs_store.h"
#include "korvel/storage/objstore/cloud/s3_store.h"
#include "storage/objstore/cloud/store_fixtures.h"

namespace korvel::cloud {
namespace {

std::string s3_error(std::string code, std::string message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error>";
}

TEST(CloudRequestMapping, S3PutModes) {
  S3Fixture f;
  f.t->answer(200, "", {{"etag", "\"e1\""}});
  auto ok = f.store->put("k", Bytes::copy_of(std::string_view("v")), PutMode::create());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->e_tag, "\"e1\"");
  const HttpRequest& create = f.t->sent.back();
  EXPECT_EQ(create.method, "PUT");
  EXPECT_EQ(create.url, "http://127.0.0.1:9000/bkt/pre/k");
  EXPECT_EQ(*create.header("if-none-match"), "*");
  EXPECT_EQ(create.header("if-match"), nullptr);
  EXPECT_TRUE(create.header("authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));

  f.t->answer(412, s3_error("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
  auto taken = f.store->put("k", Bytes(), PutMode::create());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string(),
            "Object at location k already exists: PreconditionFailed: At least one of the pre-conditions you "
            "specified did not hold");

  f.t->answer(409, s3_error("ConditionalRequestConflict", "busy"));
  f.t->answer(412, s3_error("PreconditionFailed", "taken"));
  const size_t before = f.t->sent.size();
  auto raced = f.store->put("k", Bytes(), PutMode::create());
  EXPECT_EQ(f.t->sent.size(), before + 2) << "a conflicting write in flight is retried";
  ASSERT_FALSE(raced.has_value());
  EXPECT_TRUE(raced.error().is_already_exists());

  f.t->answer(412, s3_error("PreconditionFailed", "changed"));
  auto stale = f.store->put("k", Bytes(), PutMode::update("\"e1\"", std::nullopt));
  EXPECT_EQ(*f.t->sent.back().header("if-match"), "\"e1\"");
  EXPECT_EQ(f.t->sent.back().header("if-none-match"), nullptr);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().to_string(), "Request precondition failure for path k: PreconditionFailed: changed");

  auto no_etag = f.store->put("k", Bytes(), PutMode::update(std::nullopt, "v1"));
  ASSERT_FALSE(no_etag.has_value());
  EXPECT_EQ(no_etag.error().to_string(), "Generic S3 error: put k: a conditional update needs the object's e_tag");

  f.t->answer(200);
  ASSERT_TRUE(f.store->put("k", Bytes(), PutMode::overwrite()).has_value());
  EXPECT_EQ(f.t->sent.back().header("if-match"), nullptr);
  EXPECT_EQ(f.t->sent.back().header("if-none-match"), nullptr);
}

TEST(CloudRequestMapping, S3ReadsDeletesAndSecretScrubbing) {
  S3Fixture f;
  f.t->answer(404, s3_error("NoSuchKey", "The specified key does not exist."));
  EXPECT_EQ(f.store->get("a b").error().to_string(),
            "Object at location a b not found: NoSuchKey: The specified key does not exist.");
  EXPECT_EQ(f.t->sent.back().url, "http://127.0.0.1:9000/bkt/pre/a%20b");

  f.t->answer(404);
  EXPECT_TRUE(f.store->del("gone").has_value());
  EXPECT_EQ(f.t->sent.back().method, "DELETE");

  f.t->answer(403, s3_error("SignatureDoesNotMatch", std::string("key ") + kSecret + " was wrong"));
  auto denied = f.store->get("k");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().to_string(),
            "Generic S3 error: get k: HTTP 403 SignatureDoesNotMatch: key [redacted] was wrong");

  for (int i = 0; i < 3; ++i) f.t->answer(503, s3_error("SlowDown", "reduce"));
  EXPECT_EQ(f.store->get("k").error().to_string(), "Generic S3 error: get k: HTTP 503 SlowDown: reduce");

  f.t->fail(HttpError::Kind::Setup, "bad URL");
  EXPECT_EQ(f.store->head("k").error().to_string(), "Generic S3 error: head k: bad URL");
}

TEST(CloudRequestMapping, S3ListingFollowsContinuationTokens) {
  S3Fixture f;
  f.t->answer(200,
              "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/1+</NextContinuationToken>"
              "<Contents><Key>pre/d/b</Key><Size>2</Size><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
              "<ETag>&quot;x&quot;</ETag></Contents></ListBucketResult>");
  f.t->answer(200,
              "<ListBucketResult><IsTruncated>false</IsTruncated>"
              "<Contents><Key>pre/d/a</Key><Size>1</Size></Contents></ListBucketResult>");
  auto listed = f.store->list("d");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].location, "d/a");
  EXPECT_EQ((*listed)[1].location, "d/b");
  EXPECT_EQ((*listed)[1].size, 2u);
  EXPECT_EQ((*listed)[1].e_tag, "\"x\"");
  EXPECT_EQ((*listed)[1].last_modified_ms, 1704164645000);
  ASSERT_EQ(f.t->sent.size(), 2u);
  EXPECT_EQ(f.t->sent[0].url, "http://127.0.0.1:9000/bkt?list-type=2&max-keys=1000&prefix=pre%2Fd%2F");
  EXPECT_EQ(f.t->sent[1].url,
            "http://127.0.0.1:9000/bkt?list-type=2&max-keys=1000&prefix=pre%2Fd%2F&continuation-token=t%2F1%2B");

  f.t->answer(200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>");
  EXPECT_EQ(f.store->list("d").error().to_string(),
            "Generic S3 error: list d: truncated listing without a new continuation token");
  f.t->answer(200, "<NotAListing/>");
  EXPECT_EQ(f.store->list("d").error().to_string(),
            "Generic S3 error: list d: malformed listing: unexpected root <NotAListing>");
}

TEST(CloudRequestMapping, S3PendingUploadsFollowTheMarkers) {
  S3Fixture f;
  f.t->answer(200,
              "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>pre/d/b</NextKeyMarker>"
              "<NextUploadIdMarker>u/2</NextUploadIdMarker>"
              "<Upload><Key>pre/d/a</Key><UploadId>u1</UploadId><Initiated>2024-01-02T03:04:05.000Z</Initiated></Upload>"
              "<Upload><Key>elsewhere/x</Key><UploadId>u9</UploadId></Upload>"
              "<Upload><Key>pre/d/b</Key><UploadId>u/2</UploadId></Upload></ListMultipartUploadsResult>");
  f.t->answer(200,
              "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
              "<Upload><Key>pre/d/c</Key><UploadId></UploadId></Upload></ListMultipartUploadsResult>");
  auto listed = f.store->list_pending_uploads("d");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);  // the foreign key and the one without an id are left out
  EXPECT_EQ((*listed)[0].key, "d/a");
  EXPECT_EQ((*listed)[0].upload_id, "u1");
  EXPECT_EQ((*listed)[0].started_ms, 1704164645000);
  EXPECT_EQ((*listed)[1].key, "d/b");
  EXPECT_EQ((*listed)[1].started_ms, 0);
  ASSERT_EQ(f.t->sent.size(), 2u);
  EXPECT_EQ(f.t->sent[0].method, "GET");
  EXPECT_EQ(f.t->sent[0].url, "http://127.0.0.1:9000/bkt?uploads=&max-uploads=1000&prefix=pre%2Fd%2F");
  EXPECT_EQ(f.t->sent[1].url,
            "http://127.0.0.1:9000/bkt?uploads=&max-uploads=1000&prefix=pre%2Fd%2F&key-marker=pre%2Fd%2Fb"
            "&upload-id-marker=u%2F2");

  f.t->answer(204);
  ASSERT_TRUE(f.store->abort_pending_upload((*listed)[1]).has_value());
  EXPECT_EQ(f.t->sent.back().method, "DELETE");
  EXPECT_EQ(f.t->sent.back().url, "http://127.0.0.1:9000/bkt/pre/d/b?uploadId=u%2F2");
  f.t->answer(404, s3_error("NoSuchUpload", "gone"));
  EXPECT_TRUE(f.store->abort_pending_upload((*listed)[1]).has_value()) << "an upload already gone";
  f.t->answer(403, s3_error("AccessDenied", "no"));
  EXPECT_FALSE(f.store->abort_pending_upload((*listed)[1]).has_value());

  f.t->answer(200, "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>");
  EXPECT_EQ(f.store->list_pending_uploads("d").error().to_string(),
            "Generic S3 error: list_uploads d: truncated listing of uploads without new markers");
  f.t->answer(200, "<ListBucketResult/>");
  EXPECT_EQ(f.store->list_pending_uploads("d").error().to_string(),
            "Generic S3 error: list_uploads d: malformed listing: unexpected root <ListBucketResult>");
  f.t->answer(403, s3_error("AccessDenied", "no"));
  EXPECT_FALSE(f.store->list_pending_uploads("d").has_value());
}

TEST(CloudRequestMapping, S3ErrorsInsideSuccessfulAnswers) {
  S3Fixture f;
  f.t->answer(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>");
  auto upload = f.store->put_multipart("k");
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  EXPECT_EQ((*upload)->debug_string(), "S3Multipart { key: \"k\" }");
  f.t->answer(200, "", {{"etag", "\"p1\""}});
  ASSERT_TRUE((*upload)->put_part(Bytes(std::string(5 << 20, 'x'))).has_value());
  // A completion can fail after the 200; a passing failure is tried again.
  f.t->answer(200, s3_error("InternalError", "try again"));
  f.t->answer(200, "<CompleteMultipartUploadResult><ETag>&quot;m-1&quot;</ETag></CompleteMultipartUploadResult>",
              {{"x-amz-version-id", "v7"}});
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(done->e_tag, "\"m-1\"");
  EXPECT_EQ(done->version, "v7");
  EXPECT_EQ(f.t->sent.back().url, "http://127.0.0.1:9000/bkt/pre/k?uploadId=u1");
  EXPECT_EQ(f.t->sent.back().body.to_string(),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;p1&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
  EXPECT_EQ((*upload)->put_part(Bytes()).error().to_string(),
            "Generic S3 error: put_part k: the upload is already finished");
  EXPECT_EQ((*upload)->abort().error().to_string(), "Generic S3 error: abort k: the upload is already finished");

  f.t->answer(200, s3_error("AccessDenied", "no"));
  EXPECT_EQ(f.store->copy("a", "b").error().to_string(), "Generic S3 error: copy a: HTTP 500 AccessDenied: no");
  EXPECT_EQ(*f.t->sent.back().header("x-amz-copy-source"), "/bkt/pre/a");
  f.t->answer(200, "<CopyObjectResult><ETag>&quot;c&quot;</ETag></CopyObjectResult>");
  EXPECT_TRUE(f.store->copy("a", "b").has_value());
}

std::string gcs_error(long code, std::string reason, std::string message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"(","errors":[{"reason":")" +
         reason + R"("}]}})";
}

TEST(CloudRequestMapping, GcsPutModesUseGenerationPreconditions) {
  GcsFixture f;
  f.t->answer(200, R"({"name":"pre/k","etag":"CAE=","generation":"17"})");
  auto ok = f.store->put("k/x", Bytes::copy_of(std::string_view("v")), PutMode::create());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->e_tag, "CAE=");
  EXPECT_EQ(ok->version, "17");
  EXPECT_EQ(f.t->sent.back().url,
            "http://localhost:4443/upload/storage/v1/b/bkt/o?uploadType=media&name=pre%2Fk%2Fx&ifGenerationMatch=0");
  EXPECT_EQ(f.t->sent.back().header("authorization"), nullptr) << "the emulator gets no credentials";

  f.t->answer(412, gcs_error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold."));
  EXPECT_EQ(f.store->put("k", Bytes(), PutMode::create()).error().to_string(),
            "Object at location k already exists: conditionNotMet: At least one of the pre-conditions you specified "
            "did not hold.");

  f.t->answer(412, gcs_error(412, "conditionNotMet", "stale"));
  auto stale = f.store->put("k", Bytes(), PutMode::update("CAE=", "17"));
  EXPECT_TRUE(f.t->sent.back().url.ends_with("&ifGenerationMatch=17"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is_precondition());

  EXPECT_EQ(f.store->put("k", Bytes(), PutMode::update("CAE=", std::nullopt)).error().to_string(),
            "Generic GCS error: put k: a conditional update needs the object's generation (version)");

  f.t->answer(200, R"({"name":"pre/k","generation":"18"})");
  ASSERT_TRUE(f.store->put("k", Bytes(), PutMode::overwrite()).has_value());
  EXPECT_EQ(f.t->sent.back().url.find("ifGenerationMatch"), std::string::npos);
}

TEST(CloudRequestMapping, GcsListingFollowsPageTokensAndBearerIsScrubbed) {
  GcsFixture f("ya29.secret-bearer-token");
  f.t->answer(200, R"({"items":[{"name":"pre/d/b","size":"3","generation":"5","etag":"E"}],"prefixes":["pre/d/s/"],
                       "nextPageToken":"p2"})");
  f.t->answer(200, R"({"items":[{"name":"pre/d/a","size":"1","updated":"2024-01-02T03:04:05.5Z"}]})");
  auto listed = f.store->list_with_delimiter("d");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->objects.size(), 2u);
  EXPECT_EQ(listed->objects[0].location, "d/a");
  EXPECT_EQ(listed->objects[0].last_modified_ms, 1704164645500);
  EXPECT_EQ(listed->objects[1].version, "5");
  EXPECT_EQ(listed->common_prefixes, std::vector<std::string>{"d/s"});
  EXPECT_EQ(f.t->sent[0].url,
            "https://storage.googleapis.com/storage/v1/b/bkt/o?maxResults=1000&prefix=pre%2Fd%2F&delimiter=%2F");
  EXPECT_TRUE(f.t->sent[1].url.ends_with("&pageToken=p2"));
  EXPECT_EQ(*f.t->sent[0].header("authorization"), "Bearer ya29.secret-bearer-token");

  f.t->answer(401, gcs_error(401, "authError", "Invalid Credentials: ya29.secret-bearer-token"));
  EXPECT_EQ(f.store->get("k").error().to_string(),
            "Generic GCS error: get k: HTTP 401 authError: Invalid Credentials: [redacted]");
  f.t->answer(404, gcs_error(404, "notFound", "No such object: bkt/pre/k"));
  EXPECT_TRUE(f.store->head("k").error().is_not_found());
  f.t->answer(404);
  EXPECT_TRUE(f.store->del("k").has_value());
}

// The emulator writes sizes as numbers where the service writes strings;
// members the store does not use are passed over whatever their shape.
TEST(CloudRequestMapping, GcsAnswersAreReadLeniently) {
  GcsFixture f;
  f.t->answer(200, R"({"kind":"storage#objects","items":[
      {"kind":"storage#object","name":"pre\/d\/a\u00e9","size":12,"generation":"1700000000000001",
       "metadata":{"k":[1,{"x":null}]},"etag":"CAE=","etag":"CAI=","updated":"2024-01-02T03:04:05.678Z"},
      {"name":"other/x","size":"1"},
      7],
    "prefixes":["pre/d/s/",3],"nextPageToken":""})");
  auto listed = f.store->list_with_delimiter("d");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->objects.size(), 1u) << "names outside the prefix are passed over";
  const ObjectMeta& a = listed->objects[0];
  EXPECT_EQ(a.location, "d/a\xC3\xA9");
  EXPECT_EQ(a.size, 12u);
  EXPECT_EQ(a.version, "1700000000000001");
  EXPECT_EQ(a.e_tag, "CAI=") << "a repeated key gives its last value";
  EXPECT_EQ(a.last_modified_ms, 1704164645678);
  EXPECT_EQ(listed->common_prefixes, std::vector<std::string>{"d/s"});

  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "Generic GCS error: head k: malformed answer: EOF while parsing a value at line 1 column 0"},
      {"[1]", "Generic GCS error: head k: malformed answer"},
      {R"({"size":"1"} x)", "Generic GCS error: head k: malformed answer: trailing characters at line 1 column 14"},
      {R"({"size":"1",})", "Generic GCS error: head k: malformed answer: trailing comma at line 1 column 13"},
  };
  for (const Case& c : cases) {
    f.t->answer(200, c.body);
    EXPECT_EQ(f.store->head("k").error().to_string(), c.error) << c.body;
  }

  f.t->answer(200, R"({"items":[],"nextPageToken":"p2"})");
  f.t->answer(200, R"({"items":[],"nextPageToken":"p2"})");
  EXPECT_EQ(f.store->list("d").error().to_string(), "Generic GCS error: list d: the page token did not advance");
}

// A listing answer may be 64 MiB; its parsed tree is held to 500000 values
// (two here for the object and the items array).
TEST(CloudRequestMapping, GcsAnswersHaveAValueBudget) {
  GcsFixture f;
  auto listing_of = [](size_t numbers) {
    std::string body = R"({"items":[)";
    for (size_t i = 0; i < numbers; ++i) body += i ? ",1" : "1";
    return body + "]}";
  };
  f.t->answer(200, listing_of(499998));
  auto within = f.store->list("d");
  ASSERT_TRUE(within.has_value()) << within.error().to_string();
  EXPECT_TRUE(within->empty());
  // The 499999th number starts at byte 10 + 2 * 499998.
  f.t->answer(200, listing_of(499999));
  EXPECT_EQ(f.store->list("d").error().to_string(),
            "Generic GCS error: list d: malformed answer: too many values at line 1 column 1000007");
}

std::string azure_error(std::string code) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + code +
         "</Code><Message>The thing failed.\nRequestId:abc\nTime:now</Message></Error>";
}

TEST(CloudRequestMapping, AzurePutModesAndConflicts) {
  AzureFixture f;
  f.t->answer(201, "", {{"etag", "\"0x8D\""}});
  ASSERT_TRUE(f.store->put("k", Bytes::copy_of(std::string_view("v")), PutMode::create()).has_value());
  const HttpRequest& create = f.t->sent.back();
  EXPECT_EQ(create.url, "http://127.0.0.1:10000/devstoreaccount1/ctr/k");
  EXPECT_EQ(*create.header("if-none-match"), "*");
  EXPECT_EQ(*create.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_TRUE(create.header("authorization")->starts_with("SharedKey devstoreaccount1:"));

  f.t->answer(409, azure_error("BlobAlreadyExists"), {{"x-ms-error-code", "BlobAlreadyExists"}});
  EXPECT_EQ(f.store->put("k", Bytes(), PutMode::create()).error().to_string(),
            "Object at location k already exists: BlobAlreadyExists: The thing failed.");
  f.t->answer(409, azure_error("LeaseIdMissing"));
  EXPECT_EQ(f.store->put("k", Bytes(), PutMode::create()).error().to_string(),
            "Generic MicrosoftAzure error: put k: HTTP 409 LeaseIdMissing: The thing failed.");

  f.t->answer(412, azure_error("ConditionNotMet"));
  auto stale = f.store->put("k", Bytes(), PutMode::update("0x8D", std::nullopt));
  EXPECT_EQ(*f.t->sent.back().header("if-match"), "\"0x8D\"") << "a bare listing e_tag is quoted";
  EXPECT_TRUE(stale.error().is_precondition());

  f.t->answer(404, "", {{"x-ms-error-code", "BlobNotFound"}});
  EXPECT_EQ(f.store->head("k").error().to_string(), "Object at location k not found: BlobNotFound");
  f.t->answer(404, azure_error("BlobNotFound"));
  EXPECT_TRUE(f.store->del("k").has_value());
}

TEST(CloudRequestMapping, AzureListingFollowsMarkers) {
  AzureFixture f;
  f.t->answer(200,
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs><Blob><Name>d/b</Name>"
              "<Properties><Last-Modified>Fri, 24 May 2013 00:00:00 GMT</Last-Modified><Etag>0x1</Etag>"
              "<Content-Length>4</Content-Length></Properties></Blob></Blobs><NextMarker>m2</NextMarker>"
              "</EnumerationResults>");
  f.t->answer(200, "<EnumerationResults><Blobs><Blob><Name>d/a</Name></Blob></Blobs><NextMarker/></EnumerationResults>");
  auto listed = f.store->list("d");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].location, "d/b");
  EXPECT_EQ((*listed)[1].size, 4u);
  EXPECT_EQ((*listed)[1].e_tag, "\"0x1\"");
  EXPECT_EQ((*listed)[1].last_modified_ms, 1369353600000);
  EXPECT_EQ(f.t->sent[0].url,
            "http://127.0.0.1:10000/devstoreaccount1/ctr?restype=container&comp=list&maxresults=1000&prefix=d%2F");
  EXPECT_TRUE(f.t->sent[1].url.ends_with("&marker=m2"));

  f.t->answer(200, "<EnumerationResults><NextMarker>m3</NextMarker></EnumerationResults>");
  f.t->answer(200, "<EnumerationResults><NextMarker>m3</NextMarker></EnumerationResults>");
  EXPECT_EQ(f.store->list("d").error().to_string(), "Generic MicrosoftAzure error: list d: the marker did not advance");
}

TEST(CloudRequestMapping, AzureBlockUploadEnds) {
  AzureFixture f;
  auto upload = f.store->put_multipart("k");
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ((*upload)->debug_string(), "AzureBlockUpload { key: \"k\" }");
  ASSERT_TRUE((*upload)->abort().has_value());
  EXPECT_TRUE(f.t->sent.empty()) << "uncommitted blocks need no request";
  EXPECT_EQ((*upload)->complete().error().to_string(),
            "Generic MicrosoftAzure error: complete k: the upload is already finished");
}

TEST(CloudRequestMapping, RangedReadAnswers) {
  S3Fixture f;
  f.t->answer(206, "cdef", {{"content-range", "bytes 2-5/6"}});
  EXPECT_EQ(f.store->get_range("k", {2, 100})->to_string(), "cdef");
  EXPECT_EQ(*f.t->sent.back().header("range"), "bytes=2-99");

  f.t->answer(200, "abcdef");  // a service that ignores Range
  EXPECT_EQ(f.store->get_range("k", {1, 3})->to_string(), "bc");

  f.t->answer(206, "cd", {{"content-range", "bytes 3-4/6"}});
  EXPECT_EQ(f.store->get_range("k", {2, 4}).error().to_string(),
            "Generic S3 error: get_range k: the answer does not match the requested range");

  f.t->answer(416, s3_error("InvalidRange", "The requested range is not satisfiable"));
  f.t->answer(200, "", {{"content-length", "6"}});
  EXPECT_EQ(f.store->get_range("k", {6, 10})->to_string(), "");
  f.t->answer(416, s3_error("InvalidRange", "The requested range is not satisfiable"));
  f.t->answer(200, "", {{"content-length", "6"}});
  EXPECT_EQ(f.store->get_range("k", {7, 10}).error().to_string(),
            "Generic S3 error: get_range k: range start 7 is beyond the end of the object (6 bytes)");
  EXPECT_EQ(f.store->get_range("k", {5, 4}).error().to_string(), "Generic S3 error: get_range k: range end 4 before start 5");

  // Nearby ranges travel in one request and are cut apart again.
  f.t->sent.clear();
  f.t->answer(206, "0123456789", {{"content-range", "bytes 10-19/100"}});
  auto parts = f.store->get_ranges("k", {{15, 20}, {10, 12}});
  ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
  EXPECT_EQ((*parts)[0].to_string(), "56789");
  EXPECT_EQ((*parts)[1].to_string(), "01");
  ASSERT_EQ(f.t->sent.size(), 1u);
  EXPECT_EQ(*f.t->sent[0].header("range"), "bytes=10-19");
}

// A service that echoes the refused request into its message: the status,
// the code and the words stay; the credential, signature and tokens go.
TEST(CloudRequestMapping, EchoedRequestSecretsNeverReachTheError) {
  const std::string echoed =
      "Request GET /bkt/k?X-Amz-Credential=AKIAECHO1234%2F20240101&X-Amz-Signature=5e1f&"
      "X-Amz-Security-Token=FQoGtok&sig=c2FzLXNpZw%3D had Authorization: AWS4-HMAC-SHA256 "
      "Credential=AKIAECHO1234/20240101/us-east-1/s3/aws4_request, Signature=5e1f";
  const std::string kept =
      "Request GET /bkt/k?X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&"
      "X-Amz-Security-Token=[redacted]&sig=[redacted] had Authorization: [redacted]";
  std::string in_xml = echoed;
  for (size_t at = in_xml.find('&'); at != std::string::npos; at = in_xml.find('&', at + 1)) {
    in_xml.insert(at + 1, "amp;");
  }
  {
    S3Fixture f;
    f.t->answer(403, s3_error("SignatureDoesNotMatch", in_xml));
    EXPECT_EQ(f.store->get("k").error().to_string(),
              "Generic S3 error: get k: HTTP 403 SignatureDoesNotMatch: " + kept);
  }
  {
    GcsFixture f;
    f.t->answer(403, gcs_error(403, "forbidden", echoed));
    EXPECT_EQ(f.store->get("k").error().to_string(), "Generic GCS error: get k: HTTP 403 forbidden: " + kept);
  }
  {
    AzureFixture f;
    f.t->answer(403,
                "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code><Message>" + in_xml +
                    "\nRequestId:abc</Message><AuthenticationErrorDetail>The MAC signature found in the HTTP "
                    "request 'c2ln' is not the same</AuthenticationErrorDetail></Error>");
    EXPECT_EQ(f.store->get("k").error().to_string(),
              "Generic MicrosoftAzure error: get k: HTTP 403 AuthenticationFailed: " + kept);
  }
  {
    // A transport failure's text passes through the same cut.
    S3Fixture f;
    for (int i = 0; i < 3; ++i) f.t->fail(HttpError::Kind::Connect, "proxy http://user:hunter2@proxy:3128 refused");
    EXPECT_EQ(f.store->head("k").error().to_string(),
              "Generic S3 error: head k: proxy http://***@proxy:3128 refused");
  }
}

}  // namespace
}  // namespace korvel::cloud
