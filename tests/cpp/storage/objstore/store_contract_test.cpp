// The behaviour every in-house object store shares, run against each of them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "korvel/storage/objstore/fault_store.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "storage/objstore/streamed_body.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

struct StoreKind {
  std::string name;
  std::function<ObjectStorePtr(const std::string& dir)> make;
};

std::vector<StoreKind> store_kinds() {
  return {
      {"Memory", [](const std::string&) -> ObjectStorePtr { return std::make_shared<InMemoryObjectStore>(); }},
      {"Local",
       [](const std::string& dir) -> ObjectStorePtr { return LocalFileObjectStore::open(dir + "/root").value(); }},
      {"FaultFree", [](const std::string&) -> ObjectStorePtr {
         return std::make_shared<FaultInjectingStore>(std::make_shared<InMemoryObjectStore>());
       }},
  };
}

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { store_ = GetParam().make(tmp_.path()); }

  PutResult put(const std::string& key, std::string_view body, PutMode mode = PutMode::overwrite()) {
    auto r = store_->put(key, Bytes::copy_of(body), mode);
    EXPECT_TRUE(r.has_value()) << key << ": " << r.error().to_string();
    return r.value_or(PutResult{});
  }
  std::string body(const std::string& key) {
    auto r = store_->get(key);
    return r ? r->to_string() : "<" + r.error().to_string() + ">";
  }
  std::vector<std::string> keys(const std::string& prefix) {
    std::vector<std::string> out;
    auto metas = store_->list(prefix);
    EXPECT_TRUE(metas) << metas.error().to_string();
    for (auto& m : metas.value_or(std::vector<ObjectMeta>{})) out.push_back(m.location);
    return out;
  }

  testing::TempDir tmp_;
  ObjectStorePtr store_;
};

TEST_P(StoreContract, PutGetHead) {
  PutResult p = put("ns/a/b.bin", "hello");
  ASSERT_TRUE(p.e_tag.has_value());
  EXPECT_EQ(body("ns/a/b.bin"), "hello");
  auto meta = store_->head("ns/a/b.bin");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->location, "ns/a/b.bin");
  EXPECT_EQ(meta->size, 5u);
  EXPECT_EQ(meta->e_tag, p.e_tag);
  EXPECT_GT(meta->last_modified_ms, 0);
  put("ns/empty", "");
  EXPECT_EQ(body("ns/empty"), "");
}

TEST_P(StoreContract, EveryRewriteChangesTheEntityTag) {
  std::set<std::string> tags;
  for (int i = 0; i < 20; ++i) {
    PutResult p = put("ns/k", "same");
    ASSERT_TRUE(p.e_tag);
    EXPECT_TRUE(tags.insert(*p.e_tag).second) << *p.e_tag;
    EXPECT_EQ(store_->head("ns/k")->e_tag, p.e_tag);
  }
}

TEST_P(StoreContract, MissingObjects) {
  EXPECT_TRUE(store_->get("ns/none").error().is_not_found());
  EXPECT_TRUE(store_->head("ns/none").error().is_not_found());
  EXPECT_TRUE(store_->get_range("ns/none", {0, 1}).error().is_not_found());
  EXPECT_TRUE(store_->copy("ns/none", "ns/x").error().is_not_found());
  EXPECT_TRUE(store_->del("ns/none").has_value());
  put("ns/dir/x", "1");
  // A key that is only a prefix of other keys holds no object.
  EXPECT_TRUE(store_->get("ns/dir").error().is_not_found());
  EXPECT_TRUE(store_->head("ns/dir").error().is_not_found());
  EXPECT_TRUE(store_->get("ns/dir/x/y").error().is_not_found());
}

TEST_P(StoreContract, CreateOnly) {
  PutResult first = put("ns/wal/1", "one", PutMode::create());
  auto again = store_->put("ns/wal/1", Bytes::copy_of("two"), PutMode::create());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists());
  EXPECT_EQ(body("ns/wal/1"), "one");
  EXPECT_EQ(store_->head("ns/wal/1")->e_tag, first.e_tag);
}

// A body given chunk by chunk, failing at chunk `fail_at` when set.
class ChunkedBody : public ByteStream {
 public:
  ChunkedBody(std::vector<std::string> chunks, std::optional<size_t> fail_at = std::nullopt)
      : chunks_(std::move(chunks)), fail_at_(fail_at) {}
  StoreResult<std::optional<Bytes>> next() override {
    if (fail_at_ && next_ == *fail_at_) return unexpected(ObjectStoreError::generic("Test", "source failed"));
    if (next_ == chunks_.size()) return std::optional<Bytes>{};
    return std::optional<Bytes>(Bytes::copy_of(chunks_[next_++]));
  }

 private:
  std::vector<std::string> chunks_;
  std::optional<size_t> fail_at_;
  size_t next_ = 0;
};

// A streamed put lands whole or not at all: a body of another size than
// announced, or one whose source fails, leaves the key as it was (and no
// staging file behind); create-only and conditional modes hold as for put.
TEST_P(StoreContract, StreamedPutsLandWholeOrNotAtAll) {
  put("ns/taken", "old");
  const std::string old_tag = *store_->head("ns/taken")->e_tag;
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> chunks;
    uint64_t size;
    PutMode mode;
    std::optional<size_t> fail_at;
    std::string after;  // the key's body afterwards; "" for absent
    bool ok;
  };
  const std::vector<Case> cases = {
      {"chunks", "ns/a", {"ab", "", "cde"}, 5, PutMode::overwrite(), std::nullopt, "abcde", true},
      {"empty", "ns/e", {}, 0, PutMode::create(), std::nullopt, "", true},
      {"deferred create", "ns/d", {"x", "yz"}, 3, PutMode::create().deferred_flush(), std::nullopt, "xyz", true},
      {"unflushed", "ns/u", {"q"}, 1, PutMode::overwrite().unflushed(), std::nullopt, "q", true},
      {"short", "ns/s", {"ab"}, 5, PutMode::create(), std::nullopt, "", false},
      {"long", "ns/l", {"abc", "def"}, 5, PutMode::create(), std::nullopt, "", false},
      {"source fails", "ns/f", {"abc", "de"}, 5, PutMode::create(), 1, "", false},
      {"create on taken", "ns/taken", {"n", "ew"}, 3, PutMode::create(), std::nullopt, "old", false},
      {"stale update", "ns/taken", {"new"}, 3, PutMode::update(std::string("x"), std::nullopt), std::nullopt, "old",
       false},
      {"overwrite fails short", "ns/taken", {"ne"}, 3, PutMode::overwrite(), std::nullopt, "old", false},
      {"update", "ns/taken", {"ne", "w"}, 3, PutMode::update(old_tag, std::nullopt), std::nullopt, "new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedBody body(c.chunks, c.fail_at);
    auto r = store_->put_streamed(c.key, body, c.size, c.mode);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
    auto got = store_->get(c.key);
    if (c.after.empty() && !c.ok) {
      EXPECT_TRUE(!got && got.error().is_not_found()) << (got ? got->to_string() : "");
    } else {
      EXPECT_EQ(got ? got->to_string() : got.error().to_string(), c.after);
    }
    if (!r && c.name == std::string("create on taken")) {
      EXPECT_TRUE(r.error().is_already_exists());
    }
    if (!r && c.name == std::string("source fails")) {
      EXPECT_NE(r.error().to_string().find("source failed"), std::string::npos);
    }
  }
  EXPECT_EQ(keys(""), (std::vector<std::string>{"ns/a", "ns/d", "ns/e", "ns/taken", "ns/u"}));
  if (GetParam().name == "Local") {
    size_t staged = 0;
    if (DIR* d = ::opendir((tmp_.path() + "/root/.korvel/tmp").c_str())) {
      while (dirent* e = ::readdir(d)) staged += e->d_name[0] != '.';
      ::closedir(d);
    }
    EXPECT_EQ(staged, 0u) << "no staging file stays behind";
  }
}

TEST_P(StoreContract, ConditionalUpdate) {
  PutResult p = put("ns/c", "1");
  PutResult q = put("ns/c", "2", PutMode::update(p.e_tag, std::nullopt));
  EXPECT_EQ(body("ns/c"), "2");
  auto stale = store_->put("ns/c", Bytes::copy_of("3"), PutMode::update(p.e_tag, std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_precondition());
  EXPECT_EQ(body("ns/c"), "2");
  put("ns/c", "4", PutMode::update(q.e_tag, std::nullopt));
  EXPECT_EQ(body("ns/c"), "4");
  auto missing = store_->put("ns/none", Bytes::copy_of("x"), PutMode::update(std::string("1"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_precondition());
}

TEST_P(StoreContract, Multipart) {
  auto up = store_->put_multipart("ns/sst/level0/f.parquet");
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("abc")));
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("")));
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("defg")));
  EXPECT_TRUE(store_->head("ns/sst/level0/f.parquet").error().is_not_found());
  EXPECT_TRUE(keys("").empty());
  auto done = (*up)->complete();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(body("ns/sst/level0/f.parquet"), "abcdefg");
  EXPECT_EQ(store_->head("ns/sst/level0/f.parquet")->e_tag, done->e_tag);
  EXPECT_FALSE((*up)->put_part(Bytes::copy_of("late")));

  auto aborted = store_->put_multipart("ns/gone");
  ASSERT_TRUE(aborted);
  ASSERT_TRUE((*aborted)->put_part(Bytes::copy_of("abc")));
  ASSERT_TRUE((*aborted)->abort());
  EXPECT_TRUE(store_->head("ns/gone").error().is_not_found());

  {
    auto dropped = store_->put_multipart("ns/dropped");
    ASSERT_TRUE((*dropped)->put_part(Bytes::copy_of("abc")));
  }
  EXPECT_TRUE(store_->head("ns/dropped").error().is_not_found());

  auto empty = store_->put_multipart("ns/empty");
  ASSERT_TRUE((*empty)->complete());
  EXPECT_EQ(body("ns/empty"), "");
  EXPECT_EQ(keys(""), (std::vector<std::string>{"ns/empty", "ns/sst/level0/f.parquet"}));
}

TEST_P(StoreContract, Listing) {
  for (auto k : {"ns/wal/0000000000000002.wal", "ns/wal/0000000000000001.wal", "ns/manifest/current.json",
                 "ns/manifest/pointer/p0000000000000000.json", "ns/manifest/v0000000000000000.json",
                 "ns/x!/a", "ns/x", "nsb/y", "other"})
    put(k, "data");
  EXPECT_EQ(keys("ns/wal"), (std::vector<std::string>{"ns/wal/0000000000000001.wal", "ns/wal/0000000000000002.wal"}));
  EXPECT_EQ(keys("ns/manifest/pointer"), (std::vector<std::string>{"ns/manifest/pointer/p0000000000000000.json"}));
  EXPECT_EQ(keys("ns").size(), 7u);
  EXPECT_EQ(keys("").size(), 9u);
  EXPECT_TRUE(keys("ns/none").empty());
  EXPECT_TRUE(keys("ns/x").empty());  // an object named like the prefix is not under it
  EXPECT_EQ(store_->list("ns/wal")->at(0).size, 4u);

  auto level = store_->list_with_delimiter("ns");
  ASSERT_TRUE(level);
  std::vector<std::string> objects;
  for (auto& m : level->objects) objects.push_back(m.location);
  EXPECT_EQ(objects, (std::vector<std::string>{"ns/x"}));
  EXPECT_EQ(level->common_prefixes, (std::vector<std::string>{"ns/manifest", "ns/wal", "ns/x!"}));
  auto top = store_->list_with_delimiter("");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->objects.size(), 1u);
  EXPECT_EQ(top->objects[0].location, "other");
  EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{"ns", "nsb"}));
  EXPECT_TRUE(store_->list_with_delimiter("ns/none")->common_prefixes.empty());
}

TEST_P(StoreContract, DeleteCopyRename) {
  put("ns/a/1", "one");
  put("ns/b", "bee");
  ASSERT_TRUE(store_->del("ns/a/1"));
  EXPECT_TRUE(store_->get("ns/a/1").error().is_not_found());
  EXPECT_EQ(store_->list_with_delimiter("ns")->common_prefixes, std::vector<std::string>{});

  ASSERT_TRUE(store_->copy("ns/b", "ns/c/d"));
  EXPECT_EQ(body("ns/c/d"), "bee");
  EXPECT_EQ(body("ns/b"), "bee");
  put("ns/e", "old");
  ASSERT_TRUE(store_->copy("ns/b", "ns/e"));
  EXPECT_EQ(body("ns/e"), "bee");

  ASSERT_TRUE(store_->rename("ns/b", "ns/f"));
  EXPECT_EQ(body("ns/f"), "bee");
  EXPECT_TRUE(store_->head("ns/b").error().is_not_found());
}

TEST_P(StoreContract, Ranges) {
  put("ns/r", "0123456789");
  struct Case { ByteRange r; std::string want; } cases[] = {
      {{0, 10}, "0123456789"}, {{2, 5}, "234"}, {{8, 100}, "89"}, {{10, 10}, ""}, {{3, 3}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store_->get_range("ns/r", c.r)->to_string(), c.want);
  auto beyond = store_->get_range("ns/r", {11, 12});
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().message.find("wanted range starting at 11, but object was only 10 bytes long"),
            std::string::npos);
  auto backwards = store_->get_range("ns/r", {5, 4});
  ASSERT_FALSE(backwards);
  EXPECT_NE(backwards.error().message.find("range started at 5 and ended at 4"), std::string::npos);
  auto many = store_->get_ranges("ns/r", {{0, 1}, {9, 10}});
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)[0].to_string() + (*many)[1].to_string(), "09");
}

// Each buffer of a multi-range read equals the single read of its range,
// however the store groups the ranges: out of order, overlapping, repeated,
// empty, adjacent, far apart or past the end.
// A streamed read covers the whole object; a body longer than one chunk
// arrives complete.
TEST_P(StoreContract, StreamedReads) {
  std::string big(kStreamChunkBytes + 4097, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  for (const std::string& body : {big, std::string("short"), std::string()}) {
    put("ns/s", body);
    auto got = store_->get_streamed("ns/s");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->meta.size, body.size());
    EXPECT_EQ(got->range.start, 0u);
    EXPECT_EQ(got->range.end, body.size());
    EXPECT_TRUE(testing::streamed_body(*got) == body) << body.size() << " bytes";
  }
  EXPECT_TRUE(store_->get_streamed("ns/none").error().is_not_found());
}

TEST_P(StoreContract, MultiRangeReadsMatchSingleReads) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + (i * 7919) % 26);
  put("ns/m", text);
  std::mt19937_64 rng(0x6a11);
  for (int round = 0; round < 60; ++round) {
    std::vector<ByteRange> ranges;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const uint64_t start = rng() % 20001;
      ranges.push_back({start, start + rng() % (rng() % 2 ? 64 : 9000)});
    }
    auto many = store_->get_ranges("ns/m", ranges);
    ASSERT_TRUE(many) << many.error().message;
    ASSERT_EQ(many->size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ((*many)[i].to_string(), store_->get_range("ns/m", ranges[i])->to_string()) << i;
    }
  }
  EXPECT_TRUE(store_->get_ranges("ns/m", {})->empty());
  EXPECT_TRUE(store_->get_ranges("ns/none", {{0, 1}}).error().is_not_found());
  auto beyond = store_->get_ranges("ns/m", {{0, 4}, {20001, 20002}});
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().message.find("wanted range starting at 20001, but object was only 20000 bytes long"),
            std::string::npos);
}

TEST_P(StoreContract, InvalidKeysAreRefused) {
  for (std::string key : std::vector<std::string>{"", "/abs", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../x",
                                                  std::string("a\0b", 3)}) {
    auto p = store_->put(key, Bytes::copy_of("x"), PutMode::overwrite());
    ASSERT_FALSE(p) << key;
    EXPECT_EQ(p.error().kind, ObjectStoreErrorKind::Other);
    EXPECT_NE(p.error().message.find("invalid object key"), std::string::npos) << p.error().message;
    EXPECT_FALSE(store_->get(key)) << key;
    EXPECT_FALSE(store_->head(key)) << key;
    EXPECT_FALSE(store_->put_multipart(key)) << key;
    EXPECT_FALSE(store_->del(key)) << key;
    EXPECT_FALSE(store_->copy("ok", key)) << key;
  }
  EXPECT_FALSE(store_->list("a/"));
  EXPECT_FALSE(store_->list_with_delimiter("../x"));
  EXPECT_TRUE(keys("").empty());
}

TEST_P(StoreContract, UnusualKeyTextRoundTrips) {
  for (std::string key : {"ns/Caf\xC3\xA9", "ns/a b", "ns/%2E", "ns/...", "ns/.hidden", "ns/a%23b"}) {
    put(key, key);
    EXPECT_EQ(body(key), key);
  }
  EXPECT_EQ(keys("ns").size(), 6u);
}

TEST_P(StoreContract, ConcurrentCreateOnlyHasOneWinner) {
  for (int round = 0; round < 5; ++round) {
    std::string key = "ns/race/" + std::to_string(round);
    std::atomic<int> wins{0}, exists{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto r = store_->put(key, Bytes::copy_of(std::to_string(t)), PutMode::create());
        if (r) {
          ++wins;
        } else if (r.error().is_already_exists()) {
          ++exists;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(exists.load(), 7);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST_P(StoreContract, ConcurrentConditionalUpdatesLoseNothing) {
  put("ns/counter", "0");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < kEach;) {
        auto meta = store_->head("ns/counter");
        auto cur = store_->get("ns/counter");
        if (!meta || !cur) {
          ++failures;
          return;
        }
        int n = std::stoi(cur->to_string());
        auto r = store_->put("ns/counter", Bytes::copy_of(std::to_string(n + 1)),
                             PutMode::update(meta->e_tag, meta->version));
        if (r) {
          ++done;
        } else if (!r.error().is_precondition()) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(body("ns/counter"), std::to_string(kThreads * kEach));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(store_kinds()),
                         [](const ::testing::TestParamInfo<StoreKind>& i) { return i.param.name; });

}  // namespace
}  // namespace korvel
