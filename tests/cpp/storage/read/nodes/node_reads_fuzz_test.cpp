// Randomised damage to what node and property reads decode from stored
// bytes: whole-map sidecar bodies, and node-locator sidecars (locator and
// exact-record routes). Damage must give an error or the right answer,
// never a crash or a wrong node.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/read/index/property_sidecars.h"
#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Two seeded loops hold decoding to its error contract at two levels. The first builds small
// length-prefixed bodies, applies up to three edits and gives the same span to both sidecar
// decoders, accepting either a value or an Invariant error. The second flushes 60 nodes, then in
// each round overwrites the stored locator with a damaged copy and looks up five ids through a new
// snapshot, where an error is not accepted. The fixed seeds make a failing round repeatable.
std::string valid_equality_body(std::mt19937& rng) {
  std::string out;
  const uint64_t n = rng() % 4;
  le::append_u64(out, n);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string key(rng() % 6, static_cast<char>('a' + i));
    le::append_u64(out, key.size());
    out += key;
    const uint64_t ids = rng() % 3;
    le::append_u64(out, ids);
    out.append(16 * ids, static_cast<char>(i));
  }
  return out;
}

TEST(NodeReadsFuzz, RandomSidecarBodiesNeverCrash) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 4000; ++iter) {
    std::string body = valid_equality_body(rng);
    const int edits = static_cast<int>(rng() % 4);
    // A cut can leave the body empty, and the modulo by its size in the next edit would then
    // divide by zero, so the loop ends there.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      switch (rng() % 3) {
        case 0: body[rng() % body.size()] = static_cast<char>(rng()); break;
        case 1: body.resize(rng() % body.size()); break;
        default: body.insert(rng() % (body.size() + 1), 1, static_cast<char>(rng())); break;
      }
    }
    const auto span = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto eq = read::decode_equality_sidecar(span);
    auto un = read::decode_unique_sidecar(span);
    EXPECT_TRUE(eq || eq.error().is<StorageError::Invariant>());
    EXPECT_TRUE(un || un.error().is<StorageError::Invariant>());
  }
}

TEST(NodeReadsFuzz, RandomLocatorDamageFallsBackToTheSst) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  for (uint64_t n = 0; n < 60; ++n) {
    ASSERT_TRUE(s->upsert_node("P", node_n(n * 3), node_record({{"v", int64_t(n)}})));
  }
  ASSERT_TRUE(s->commit_batch());
  ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "P", {false, true, 8})));
  const SstDescriptor d = s->manifest_state().manifest.ssts[0];
  const std::string key = store.paths().resolve_descriptor_path(d.node_locator->path);
  const Bytes original = *store.inner().get(key);

  std::mt19937 rng(11);
  for (int iter = 0; iter < 150; ++iter) {
    std::string body(reinterpret_cast<const char*>(original.data()), original.size());
    const int flips = 1 + static_cast<int>(rng() % 3);
    // The mask is 1 to 255, never 0, so each flip changes its byte. Every round starts from the
    // original bytes, so damage does not add up across rounds.
    for (int f = 0; f < flips; ++f) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
    ASSERT_TRUE(store.inner().put(key, Bytes::copy_of(body), PutMode::overwrite()));

    Snapshot snap = s->snapshot();
    snap.set_cache_set(nullptr);
    snap.set_node_cache(nullptr);
    std::vector<NodeId> ids;
    for (int k = 0; k < 5; ++k) ids.push_back(node_n(rng() % 180));
    auto got = snap.batch_lookup_nodes("P", ids);
    ASSERT_TRUE(got) << got.error().to_string();
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t n = ids[i].bytes[15];
      // Stored ids are the multiples of 3 from 0 to 177, and all ids asked for are below 180, so
      // the last byte holds the whole number. Id 177 must be found with v 59, and 178 must be
      // absent.
      ASSERT_EQ((*got)[i].has_value(), n % 3 == 0) << iter;
      if ((*got)[i]) {
        EXPECT_EQ(std::get<int64_t>((*got)[i]->properties.at("v").v), int64_t(n / 3));
      }
    }
  }
}

}  // namespace
}  // namespace korvel
