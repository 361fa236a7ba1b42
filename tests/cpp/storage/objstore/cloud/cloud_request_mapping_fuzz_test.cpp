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

TEST(GcsAnswerFuzz, RandomMutationsFailCleanly) {
  GcsFixture f;
  const std::string seed =
      R"({"items":[{"name":"pre/a\u00e9","size":"5","etag":"E","generation":7},{"name":"pre/b"}],)"
      R"("prefixes":["pre/x/"],"error":{"errors":[{"reason":"r"}]},"done":true})";
  const std::string alphabet = "{}[]\",:\\u0123456789abcdef-+.eE tnf";
  std::mt19937 rng(777);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = mutated(seed, alphabet, rng);
    f.t->answers.clear();
    f.t->answer(200, doc);
    (void)f.store->list_with_delimiter("");
    f.t->answer(i % 2 ? 200 : 404, doc);
    (void)f.store->head("k");
  }
}

TEST(S3AnswerFuzz, RandomUploadListingsFailCleanly) {
  S3Fixture f;
  auto& t = f.t;
  ObjectStorePtr& store = f.store;
  const std::string seed =
      "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>pre/a</NextKeyMarker>"
      "<NextUploadIdMarker>u&amp;1</NextUploadIdMarker><Upload><Key>pre/a</Key><UploadId>u1</UploadId>"
      "<Initiated>2024-01-02T03:04:05.000Z</Initiated></Upload></ListMultipartUploadsResult>";
  const std::string alphabet = "<>/&;amp\"'=?! 0123456789:-.TZ";
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = mutated(seed, alphabet, rng);
    t->answers.clear();
    t->answer(200, doc);  // a second page, if asked for, is the script's end: an error
    auto listed = store->list_pending_uploads("");
    if (listed) {
      for (const PendingUpload& u : *listed) EXPECT_FALSE(u.upload_id.empty());
    }
  }
}

}  // namespace
}  // namespace korvel::cloud
