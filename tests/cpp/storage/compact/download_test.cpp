// Compaction inputs are fetched whole without being held in memory: a
// local-directory store's own file is mapped, any other store's body is
// streamed in bounded ranged reads into an unnamed spool file that is synced
// and mapped. What the store answers is checked, and no spool file outlives
// its body, whether the download or the pass succeeds or fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "korvel/storage/compact/download.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "storage/scoped_env.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::ScopedEnv;
using testing::SessionStore;
using testing::TempDir;
using AnswerFault = FaultInjectingStore::AnswerFault;

constexpr const char* kSpoolMismatch =
    "invariant violation: compaction SST spool length disagrees with object metadata";

// Files under `dir` that the process holds open or mapped. Unnamed spool
// files still show the directory they were made in.
struct Held {
  size_t fds = 0;
  size_t maps = 0;
  friend bool operator==(const Held&, const Held&) = default;
};

Held held_under(const std::string& dir) {
  const std::string prefix = fs::canonical(dir).string() + "/";
  Held h;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(prefix)) ++h.fds;
  }
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> mapped;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.compare(slash, prefix.size(), prefix) == 0) mapped.insert(line.substr(slash));
  }
  h.maps = mapped.size();
  return h;
}

std::string pseudo_random(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// A memory store that logs every ranged read.
class RangeLog : public InMemoryObjectStore {
 public:
  std::vector<ByteRange> ranges;
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override {
    ranges.push_back(range);
    return InMemoryObjectStore::get_range(key, range);
  }
};

class DownloadInput : public ::testing::TestWithParam<Backend> {
 protected:
  TempDir spool_;
  ScopedEnv env_{"KORVEL_SPOOL_DIR", spool_.path()};
  SessionStore store_{GetParam()};

  // Stores `body` and returns a descriptor that claims `size_bytes`.
  SstDescriptor put_input(const std::string& body, uint64_t size_bytes) {
    SstDescriptor d;
    d.path = sst_descriptor_path(0, "input.parquet");
    d.size_bytes = size_bytes;
    EXPECT_TRUE(store_.inner().put(store_.paths().resolve_descriptor_path(d.path), Bytes::copy_of(body),
                                   PutMode::overwrite()));
    return d;
  }
};

TEST_P(DownloadInput, RoundTripsTheObject) {
  const std::string body = pseudo_random(2 * kStreamChunkBytes + 12345);
  const SstDescriptor d = put_input(body, body.size());
  {
    auto got = compact::download_input(store_.handle(), d);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->view(), body);
    // A streamed body lives in one mapped spool file whose descriptor is
    // already closed; a local store's own file needs no spool.
    EXPECT_EQ(held_under(spool_.path()), (Held{0, GetParam() == Backend::Memory ? 1u : 0u}));
  }
  EXPECT_EQ(held_under(spool_.path()), Held{});
}

struct AnswerCase {
  const char* name;
  std::function<void(FaultInjectingStore&)> arm;
  int64_t claimed_minus_real;  // the descriptor's size against the object's
  std::string error;           // "{path}" stands for the descriptor's path
};

TEST_P(DownloadInput, ChecksWhatTheStoreAnswered) {
  const std::vector<AnswerCase> cases = {
      {"inverted range", [](auto& f) { f.misanswer_reads("input", AnswerFault::InvertedRange); }, 0,
       "invariant violation: compaction GET returned an inverted range"},
      {"partial range", [](auto& f) { f.misanswer_reads("input", AnswerFault::PartialRange); }, 0,
       "invariant violation: full compaction GET unexpectedly returned a partial range"},
      {"body shorter than its metadata", [](auto& f) { f.misanswer_reads("input", AnswerFault::Overstated); }, 1,
       kSpoolMismatch},
      {"stream cut short", [](auto& f) { f.cut_reads("input", 10); }, 0, kSpoolMismatch},
      {"metadata disagrees with the manifest", [](auto& f) { f.misanswer_reads("input", AnswerFault::Overstated); },
       0, "corrupted artefact at {path}: SST object size 1001 disagrees with manifest size 1000"},
      {"manifest disagrees with the object", [](auto&) {}, 20,
       "corrupted artefact at {path}: SST object size 1000 disagrees with manifest size 1020"},
      {"failed read", [](auto& f) { f.fail_get(1, "input"); }, 0,
       "object store error: Generic FaultInjectingStore error: injected read failure for {key}"},
  };
  const std::string body = pseudo_random(1000);
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SstDescriptor d = put_input(body, body.size() + c.claimed_minus_real);
    c.arm(store_.faults());
    auto got = compact::download_input(store_.handle(), d);
    store_.faults().clear_faults();
    ASSERT_FALSE(got);
    std::string expected = c.error;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, d.path);
    if (auto at = expected.find("{key}"); at != std::string::npos)
      expected.replace(at, 5, store_.paths().resolve_descriptor_path(d.path));
    EXPECT_EQ(got.error().to_string(), expected);
    EXPECT_EQ(held_under(spool_.path()), Held{});
  }

  const SstDescriptor empty = put_input("", 0);
  auto got = compact::download_input(store_.handle(), empty);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "corrupted artefact at " + empty.path + ": SST body is empty");
}

TEST_P(DownloadInput, SpoolDirectoryMustExist) {
  const SstDescriptor d = put_input("body", 4);
  ScopedEnv missing("KORVEL_SPOOL_DIR", "/nonexistent/korvel-spool");
  auto got = compact::download_input(store_.handle(), d);
  if (GetParam() == Backend::Local) {
    ASSERT_TRUE(got) << got.error().to_string();  // no spool file needed
    EXPECT_EQ(got->view(), "body");
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<IoError>());
  EXPECT_TRUE(got.error().to_string().starts_with("io error: create spool file in /nonexistent/korvel-spool: "))
      << got.error().to_string();
}

// A pass leaves no spool file behind (its inputs' nor its builders'),
// whether it fails after the downloads or succeeds. The memory store keeps
// the bodies it was given as they are: mapped spool files, one per stored
// node SST and one per node-locator sidecar (no id repeats across the
// inputs, so compaction too writes each in its spool), and nothing else.
TEST_P(DownloadInput, PassLeavesNoSpoolFile) {
  auto stored_spooled = [&] {
    if (GetParam() == Backend::Local) return Held{};
    const auto listed = store_.inner().list("ns/sst").value();
    size_t n = 0;
    for (const ObjectMeta& o : listed) n += o.location.ends_with(".parquet") || o.location.ends_with(".nloc2");
    return Held{0, n};
  };
  auto s = store_.open();
  TicketMutex writer, compaction;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
    ASSERT_TRUE(s->upsert_edge("E", node_n(i), node_n(i + 1), testing::edge_record({})));
    ASSERT_TRUE(s->commit_batch());
    ASSERT_TRUE(flush::flush_session(*s));
  }
  store_.faults().fail_put(FaultInjectingStore::PutFault::FailBefore, 1, "-edges-inv-E");
  auto failed = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(held_under(spool_.path()), stored_spooled());
  store_.faults().clear_faults();
  auto done = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(done->applied);
  EXPECT_EQ(held_under(spool_.path()), stored_spooled());
  EXPECT_EQ(s->snapshot().scan_label("P")->size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, DownloadInput, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

// The body travels in ranged reads of at most kStreamChunkBytes; no read
// of the whole object.
TEST(DownloadStream, ReadsInBoundedRanges) {
  TempDir spool;
  ScopedEnv env("KORVEL_SPOOL_DIR", spool.path());
  auto store = std::make_shared<RangeLog>();
  const NamespacePaths paths{"", "ns"};
  const std::string body = pseudo_random(2 * kStreamChunkBytes + 12345);
  SstDescriptor d;
  d.path = sst_descriptor_path(0, "input.parquet");
  d.size_bytes = body.size();
  ASSERT_TRUE(store->put(paths.resolve_descriptor_path(d.path), Bytes::copy_of(body), PutMode::overwrite()));
  auto got = compact::download_input(StoreHandle{store, paths}, d);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->view(), body);
  ASSERT_EQ(store->ranges.size(), 3u);
  EXPECT_EQ(store->ranges[0].start, 0u);
  EXPECT_EQ(store->ranges[0].end, kStreamChunkBytes);
  EXPECT_EQ(store->ranges[1].end, 2 * kStreamChunkBytes);
  EXPECT_EQ(store->ranges[2].end, body.size());
}

}  // namespace
}  // namespace korvel
