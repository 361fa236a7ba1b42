// The ObjectStore contract run against each cloud backend whose emulator is
// up (scripts/with-emulators.sh exports KORVEL_TEST_{S3,GCS,AZURE}_ENDPOINT).
// Every test works under a fresh key prefix, so runs never see each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "korvel/storage/objstore/cloud/azure_shared_key.h"
#include "korvel/storage/objstore/cloud/azure_store.h"
#include "korvel/storage/objstore/cloud/cloud_config.h"
#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "korvel/storage/objstore/cloud/gcs_store.h"
#include "korvel/storage/objstore/cloud/http_time.h"
#include "korvel/storage/objstore/cloud/s3_store.h"
#include "korvel/storage/objstore/cloud/sigv4_signer.h"
#include "korvel/storage/session/space.h"
#include "storage/objstore/streamed_body.h"

namespace korvel::cloud {
namespace {

constexpr const char* kBucket = "korvel-contract";

enum class Backend { S3, Gcs, Azure };

const char* endpoint_variable(Backend b) {
  switch (b) {
    case Backend::S3: return "KORVEL_TEST_S3_ENDPOINT";
    case Backend::Gcs: return "KORVEL_TEST_GCS_ENDPOINT";
    case Backend::Azure: return "KORVEL_TEST_AZURE_ENDPOINT";
  }
  return "";
}

std::string backend_name(Backend b) {
  switch (b) {
    case Backend::S3: return "S3";
    case Backend::Gcs: return "Gcs";
    case Backend::Azure: return "Azure";
  }
  return "";
}

std::string random_tag() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kHex[rd() & 15]);
  return s;
}

RetryPolicy quick_retry() {
  RetryPolicy r;
  r.max_retries = 3;
  r.base_delay = std::chrono::milliseconds(5);
  r.max_delay = std::chrono::milliseconds(50);
  return r;
}

// Creates the bucket or container once per process; "exists" is fine.
std::string ensure_bucket(Backend backend, const std::string& endpoint) {
  static std::mutex mu;
  static std::map<Backend, std::string> done;
  std::lock_guard lock(mu);
  if (auto it = done.find(backend); it != done.end()) return it->second;
  auto transport = make_curl_transport();
  auto ep = parse_endpoint(endpoint);
  if (!ep) return "bad endpoint " + endpoint;
  HttpRequest req;
  long ok_status = 200;
  if (backend == Backend::S3) {
    const std::string path = "/" + std::string(kBucket);
    req = HttpRequest{"PUT", endpoint + path, {{"Host", ep->authority}}, Bytes(), 1 << 20};
    SigV4Signer signer({"test", "test", ""}, "us-east-1", "s3");
    signer.sign(req, path, {}, hex_lower(sha256("")), unix_now_seconds());
  } else if (backend == Backend::Gcs) {
    req = HttpRequest{"POST", endpoint + "/storage/v1/b?project=test",
                      {{"Content-Type", "application/json"}},
                      Bytes::copy_of(std::string("{\"name\":\"") + kBucket + "\"}"), 1 << 20};
  } else {
    const std::string path = "/" + std::string(kAzuriteAccount) + "/" + kBucket;
    req = HttpRequest{"PUT", endpoint + path + "?restype=container", {{"x-ms-version", std::string(kAzureApiVersion)}},
                      Bytes(), 1 << 20};
    ok_status = 201;
    auto signer = AzureSharedKeySigner::create(std::string(kAzuriteAccount), kAzuriteAccountKey);
    if (!signer) return signer.error();
    signer->sign(req, path, {{"restype", "container"}}, unix_now_seconds());
  }
  auto r = transport->send(req);
  std::string problem;
  if (!r) problem = "cannot create the bucket: " + r.error().message;
  else if (r->status != ok_status && r->status != 409)
    problem = "cannot create the bucket: HTTP " + std::to_string(r->status) + " " + r->body.to_string();
  done[backend] = problem;
  return problem;
}

struct StoreOptions {
  std::string prefix;
  uint32_t page_size = 3;
};

Result<ObjectStorePtr, std::string> build(Backend backend, const std::string& endpoint, const StoreOptions& o) {
  CloudClientOptions options;
  options.list_page_size = o.page_size;
  options.retry = quick_retry();
  switch (backend) {
    case Backend::S3: {
      S3StoreConfig c;
      c.bucket = kBucket;
      c.prefix = o.prefix;
      c.endpoint = endpoint;
      c.allow_http = true;
      c.credentials = {"test", "test", ""};
      c.options = options;
      return make_s3_store(c);
    }
    case Backend::Gcs: {
      GcsStoreConfig c;
      c.bucket = kBucket;
      c.prefix = o.prefix;
      c.endpoint = endpoint;
      c.emulator = true;
      c.multipart_chunk_size = 256 << 10;
      c.options = options;
      return make_gcs_store(c);
    }
    case Backend::Azure: {
      AzureStoreConfig c;
      c.account = std::string(kAzuriteAccount);
      c.container = kBucket;
      c.prefix = o.prefix;
      c.use_emulator = true;
      c.emulator_url = endpoint;
      c.options = options;
      return make_azure_store(c);
    }
  }
  return unexpected(std::string("unknown backend"));
}

Bytes text(std::string s) { return Bytes(std::move(s)); }

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 11)) % 251);
  return s;
}

class CloudStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const char* var = endpoint_variable(GetParam());
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0')
      GTEST_SKIP() << backend_name(GetParam()) << " contract skipped: " << var
                   << " is not set (run under scripts/with-emulators.sh)";
    endpoint_ = value;
    const std::string problem = ensure_bucket(GetParam(), endpoint_);
    ASSERT_EQ(problem, "");
    prefix_ = "run-" + random_tag();
    auto store = build(GetParam(), endpoint_, {prefix_});
    ASSERT_TRUE(store.has_value()) << store.error();
    store_ = *store;
  }

  // gcp-storage-emulator accepts every upload whatever its ifGenerationMatch
  // says, so races cannot be judged against it.
  bool enforces_preconditions() {
    const std::string key = "probe/precondition";
    if (!store_->put(key, text("x"), PutMode::overwrite())) return false;
    auto again = store_->put(key, text("y"), PutMode::create());
    return !again.has_value() && again.error().is_already_exists();
  }

  std::string endpoint_;
  std::string prefix_;
  ObjectStorePtr store_;
};

TEST_P(CloudStoreContract, PutGetHeadDeleteAndErrorKinds) {
  auto missing = store_->get("nope/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().to_string();
  EXPECT_EQ(missing.error().path, "nope/missing");
  auto missing_head = store_->head("nope/missing");
  ASSERT_FALSE(missing_head.has_value());
  EXPECT_TRUE(missing_head.error().is_not_found());
  auto missing_range = store_->get_range("nope/missing", {0, 4});
  ASSERT_FALSE(missing_range.has_value());
  EXPECT_TRUE(missing_range.error().is_not_found());

  const int64_t before_ms = (unix_now_seconds() - 300) * 1000;
  auto first = store_->put("a/b.txt", text("hello world"), PutMode::overwrite());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->e_tag.has_value());
  EXPECT_EQ(store_->get("a/b.txt")->to_string(), "hello world");
  auto meta = store_->head("a/b.txt");
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->location, "a/b.txt");
  EXPECT_EQ(meta->size, 11u);
  EXPECT_EQ(meta->e_tag, first->e_tag);
  EXPECT_GT(meta->last_modified_ms, before_ms);

  auto second = store_->put("a/b.txt", text("bye"), PutMode::overwrite());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->e_tag, first->e_tag);
  EXPECT_EQ(store_->get("a/b.txt")->to_string(), "bye");

  ASSERT_TRUE(store_->del("a/b.txt").has_value());
  EXPECT_TRUE(store_->get("a/b.txt").error().is_not_found());
  EXPECT_TRUE(store_->del("a/b.txt").has_value()) << "deleting a missing key succeeds";
}

TEST_P(CloudStoreContract, CreateOnlyRaceHasExactlyOneWinner) {
  if (!enforces_preconditions()) GTEST_SKIP() << "the emulator ignores create-only preconditions (gcp-storage-emulator "
                                                "drops ifGenerationMatch); CloudRequestMapping covers the request";
  constexpr int kWriters = 8;
  std::atomic<int> wins{0}, lost{0}, other{0};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto r = store_->put("race/create", text("writer-" + std::to_string(i)), PutMode::create());
      if (r) ++wins;
      else if (r.error().is_already_exists()) ++lost;
      else ++other, errors[i] = r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(lost.load(), kWriters - 1);
  EXPECT_EQ(other.load(), 0) << errors[0] << errors[1];
  const std::string winner = store_->get("race/create")->to_string();
  EXPECT_TRUE(winner.starts_with("writer-")) << winner;

  auto again = store_->put("race/create", text("late"), PutMode::create());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_already_exists());
  EXPECT_EQ(again.error().path, "race/create");
  EXPECT_EQ(store_->get("race/create")->to_string(), winner);
}

TEST_P(CloudStoreContract, ConditionalUpdatesLoseNoUpdate) {
  if (!enforces_preconditions()) GTEST_SKIP() << "the emulator ignores conditional-update preconditions (gcp-storage-emulator "
                                                "drops ifGenerationMatch); CloudRequestMapping covers the request";
  const std::string key = "cas/counter";
  ASSERT_TRUE(store_->put(key, text("0"), PutMode::create()).has_value());

  // A stale e_tag fails with Precondition and leaves the object alone.
  const ObjectMeta old = *store_->head(key);
  // (S3's e_tag is the content's MD5: the update must change the bytes.)
  ASSERT_TRUE(store_->put(key, text("00"), PutMode::update(old.e_tag, old.version)).has_value());
  auto stale = store_->put(key, text("stale"), PutMode::update(old.e_tag, old.version));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is_precondition()) << stale.error().to_string();
  EXPECT_EQ(stale.error().path, key);
  EXPECT_EQ(store_->get(key)->to_string(), "00");

  constexpr int kThreads = 4, kIncrements = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0, attempts = 0; done < kIncrements && attempts < 500; ++attempts) {
        auto meta = store_->head(key);
        auto body = store_->get(key);
        if (!meta || !body) {
          ++failures;
          return;
        }
        const int value = std::stoi(body->to_string());
        auto r = store_->put(key, text(std::to_string(value + 1)), PutMode::update(meta->e_tag, meta->version));
        if (r) ++done;
        else if (!r.error().is_precondition()) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->get(key)->to_string(), std::to_string(kThreads * kIncrements));
}

TEST_P(CloudStoreContract, RangedAndMultiRangeReads) {
  const std::string body = pattern(1000, 1);
  ASSERT_TRUE(store_->put("ranges/obj", text(body), PutMode::overwrite()).has_value());

  struct Case {
    ByteRange range;
    std::string expected;
  };
  const Case cases[] = {
      {{10, 20}, body.substr(10, 10)},
      {{0, 1000}, body},
      {{990, 5000}, body.substr(990)},  // clamped to the size
      {{1000, 1010}, ""},               // starts exactly at the end
      {{7, 7}, ""},
  };
  for (const auto& c : cases) {
    auto r = store_->get_range("ranges/obj", c.range);
    ASSERT_TRUE(r.has_value()) << c.range.start << ".." << c.range.end << ": " << r.error().to_string();
    EXPECT_EQ(r->to_string(), c.expected) << c.range.start << ".." << c.range.end;
  }
  auto beyond = store_->get_range("ranges/obj", {1001, 1010});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind, ObjectStoreErrorKind::Other);
  EXPECT_NE(beyond.error().message.find("beyond the end of the object (1000 bytes)"), std::string::npos)
      << beyond.error().message;

  const std::vector<ByteRange> ranges = {{500, 510}, {0, 10}, {995, 1200}, {3, 7}, {5, 5}, {100, 100}};
  auto many = store_->get_ranges("ranges/obj", ranges);
  ASSERT_TRUE(many.has_value()) << many.error().to_string();
  ASSERT_EQ(many->size(), ranges.size());
  EXPECT_EQ((*many)[0].to_string(), body.substr(500, 10));
  EXPECT_EQ((*many)[1].to_string(), body.substr(0, 10));
  EXPECT_EQ((*many)[2].to_string(), body.substr(995));
  EXPECT_EQ((*many)[3].to_string(), body.substr(3, 4));
  EXPECT_EQ((*many)[4].to_string(), "");
  EXPECT_EQ((*many)[5].to_string(), "");
  auto bad = store_->get_ranges("ranges/obj", {{0, 4}, {1500, 1600}});
  ASSERT_FALSE(bad.has_value());
}

TEST_P(CloudStoreContract, StreamedReadCoversTheObject) {
  const std::string body = pattern(kStreamChunkBytes + 1000, 3);
  ASSERT_TRUE(store_->put("streamed/obj", text(body), PutMode::overwrite()).has_value());
  auto got = store_->get_streamed("streamed/obj");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->meta.size, body.size());
  EXPECT_EQ(got->range.end, body.size());
  EXPECT_TRUE(testing::streamed_body(*got) == body);
  auto missing = store_->get_streamed("streamed/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_P(CloudStoreContract, ListingFollowsPagesAndDelimiters) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("dir/a" + std::to_string(i));
  keys.push_back("dir/sub/x");
  keys.push_back("dir/sub/y");
  for (const auto& k : keys) ASSERT_TRUE(store_->put(k, text(k + "!"), PutMode::overwrite()).has_value());
  ASSERT_TRUE(store_->put("dirx", text("sibling"), PutMode::overwrite()).has_value());
  ASSERT_TRUE(store_->put("other/z", text("z"), PutMode::overwrite()).has_value());

  auto listed = store_->list("dir");  // page size 3: several pages
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& m : *listed) {
    names.push_back(m.location);
    EXPECT_EQ(m.size, m.location.size() + 1) << m.location;
    EXPECT_TRUE(m.e_tag.has_value());
  }
  EXPECT_EQ(names, keys);

  auto one_level = store_->list_with_delimiter("dir");
  ASSERT_TRUE(one_level.has_value()) << one_level.error().to_string();
  std::vector<std::string> direct;
  for (const auto& m : one_level->objects) direct.push_back(m.location);
  EXPECT_EQ(direct, std::vector<std::string>(keys.begin(), keys.begin() + 10));
  EXPECT_EQ(one_level->common_prefixes, std::vector<std::string>{"dir/sub"});

  auto top = store_->list_with_delimiter("");
  ASSERT_TRUE(top.has_value());
  std::vector<std::string> top_objects;
  for (const auto& m : top->objects) top_objects.push_back(m.location);
  EXPECT_EQ(top_objects, std::vector<std::string>{"dirx"});
  EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{"dir", "other"}));

  auto everything = store_->list("");
  ASSERT_TRUE(everything.has_value());
  EXPECT_EQ(everything->size(), keys.size() + 2);
  EXPECT_TRUE(store_->list("nothing")->empty());
}

TEST_P(CloudStoreContract, MultipartUploadAppearsOnlyOnComplete) {
  const std::string part = pattern(3 << 20, 2);  // parts below S3's 5 MiB minimum are gathered
  auto upload = store_->put_multipart("mp/big");
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*upload)->put_part(text(part)).has_value()) << i;
  EXPECT_TRUE(store_->head("mp/big").error().is_not_found());
  EXPECT_TRUE(store_->list("mp")->empty());
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto got = store_->get("mp/big");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3 * part.size());
  EXPECT_TRUE(got->to_string() == part + part + part);
  EXPECT_EQ(store_->head("mp/big")->size, 3 * part.size());
  EXPECT_FALSE((*upload)->put_part(text("late")).has_value());

  auto small = store_->put_multipart("mp/small");
  ASSERT_TRUE(small.has_value());
  for (const char* chunk : {"ab", "cd", "ef"}) ASSERT_TRUE((*small)->put_part(text(chunk)).has_value());
  ASSERT_TRUE((*small)->complete().has_value());
  EXPECT_EQ(store_->get("mp/small")->to_string(), "abcdef");

  auto aborted = store_->put_multipart("mp/aborted");
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE((*aborted)->put_part(text(part)).has_value());
  ASSERT_TRUE((*aborted)->abort().has_value());
  EXPECT_TRUE(store_->head("mp/aborted").error().is_not_found());
}

// Uploads a killed writer left: S3 keeps and lists them until they are
// aborted, and the sweep aborts those past the grace period, a bounded
// number per run. GCS and Azure keep nothing to list (see their stores).
TEST_P(CloudStoreContract, SweepAbortsLeftoverUploadsPastTheGrace) {
  const bool keeps = GetParam() == Backend::S3;
  std::vector<std::unique_ptr<MultipartUpload>> left;  // never completed nor aborted
  for (const std::string key : {"ns/sst/a", "ns/sst/b", "ns/wal/c", "ns/sst/d", "other/e"}) {
    auto up = store_->put_multipart(key);
    ASSERT_TRUE(up.has_value()) << up.error().to_string();
    ASSERT_TRUE((*up)->put_part(text(pattern(1000, 1))).has_value());
    left.push_back(std::move(*up));
  }
  auto listed = store_->list_pending_uploads("ns");  // more than one page of 3
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), keeps ? 4u : 0u);
  // The sweep's clock is set from the listed start times (moto reports one
  // fixed date for every upload).
  int64_t started = 0;
  for (const PendingUpload& u : *listed) {
    EXPECT_TRUE(u.key.starts_with("ns/")) << u.key;
    EXPECT_FALSE(u.upload_id.empty());
    EXPECT_GT(u.started_ms, 0) << "start time of " << u.key;
    started = std::max(started, u.started_ms);
  }

  space::Counts c;
  uint64_t budget = 100;
  // A minute after the start, with an hour's grace, every upload stays.
  ASSERT_TRUE(space::sweep_uploads(*store_, "ns", started + 60'000 - 3'600'000, false, budget, c).has_value());
  EXPECT_EQ(c.uploads, 0u);
  EXPECT_EQ(store_->list_pending_uploads("ns")->size(), keeps ? 4u : 0u);

  // With no grace they go, two per run here.
  budget = 2;
  ASSERT_TRUE(space::sweep_uploads(*store_, "ns", started + 1, false, budget, c).has_value());
  EXPECT_EQ(c.uploads, keeps ? 2u : 0u);
  EXPECT_EQ(store_->list_pending_uploads("ns")->size(), keeps ? 2u : 0u);
  budget = 100;
  ASSERT_TRUE(space::sweep_uploads(*store_, "ns", started + 1, false, budget, c).has_value());
  EXPECT_EQ(c.uploads, keeps ? 4u : 0u);
  EXPECT_EQ(c.failed, 0u);
  EXPECT_TRUE(store_->list_pending_uploads("ns")->empty());
  EXPECT_TRUE(store_->list("ns")->empty());
  auto outside = store_->list_pending_uploads("other");
  ASSERT_TRUE(outside.has_value());
  ASSERT_EQ(outside->size(), keeps ? 1u : 0u);
  // Aborting twice succeeds.
  for (const PendingUpload& u : *outside) {
    ASSERT_TRUE(store_->abort_pending_upload(u).has_value());
    ASSERT_TRUE(store_->abort_pending_upload(u).has_value());
  }
}

TEST_P(CloudStoreContract, CopyAndRename) {
  ASSERT_TRUE(store_->put("c/src", text("payload"), PutMode::overwrite()).has_value());
  ASSERT_TRUE(store_->put("c/dst", text("old"), PutMode::overwrite()).has_value());
  auto copied = store_->copy("c/src", "c/dst");
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  EXPECT_EQ(store_->get("c/dst")->to_string(), "payload");
  EXPECT_EQ(store_->get("c/src")->to_string(), "payload");

  auto missing = store_->copy("c/none", "c/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().to_string();

  ASSERT_TRUE(store_->rename("c/dst", "c/moved").has_value());
  EXPECT_TRUE(store_->get("c/dst").error().is_not_found());
  EXPECT_EQ(store_->get("c/moved")->to_string(), "payload");
}

TEST_P(CloudStoreContract, DisplayAndIdentity) {
  const std::string display = store_->display();
  switch (GetParam()) {
    case Backend::S3: EXPECT_EQ(display, "AmazonS3(korvel-contract)"); break;
    case Backend::Gcs: EXPECT_EQ(display, "GoogleCloudStorage(korvel-contract)"); break;
    case Backend::Azure:
      EXPECT_EQ(display, "MicrosoftAzure { account: devstoreaccount1, container: korvel-contract }");
      break;
  }
  auto same = build(GetParam(), endpoint_, {prefix_, 50});
  auto other = build(GetParam(), endpoint_, {prefix_ + "-other"});
  ASSERT_TRUE(same.has_value() && other.has_value());
  EXPECT_EQ((*same)->identity(), store_->identity());
  EXPECT_NE((*other)->identity(), store_->identity());
  EXPECT_EQ(store_->identity().find(kAzuriteAccountKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudStoreContract, ::testing::Values(Backend::S3, Backend::Gcs, Backend::Azure),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
}  // namespace korvel::cloud
