// read::memtable_vectors over hand-built memtable and staged maps, so that
// equal LSNs and undecodable payloads can be placed.
#include <gtest/gtest.h>

#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/read/search/memtable_vectors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;

// Label ids: 0 "Doc", 1 "Other".
Bytes payload(std::vector<uint32_t> labels, PropertyMap props) {
  // Labels are written as numeric ids, which mean something only through the dictionary that
  // snapshot_of puts in the manifest, where an id is the position of the name.
  NodeWriteRecord r;
  r.labels = std::move(labels);
  r.properties = std::move(props);
  return r.to_json();
}

// One node version to place in a map; an entry without a payload is a tombstone.
struct Entry {
  uint64_t n;
  uint64_t lsn;
  std::optional<Bytes> payload;
};

MemMap map_of(const std::vector<Entry>& entries) {
  MemMap m;
  // A node number given twice keeps the last entry, so two versions of one node must be split
  // between the committed and the staged map.
  for (const Entry& e : entries) m.insert_or_assign(MemKey::node(node_n(e.n)), MemValue{e.payload, e.lsn});
  // An edge entry shares the map and is no node.
  m.insert_or_assign(MemKey::edge("E", node_n(1), node_n(2)), MemValue{Bytes(std::string("{}")), 1});
  return m;
}

// Passing nullopt for `staged` skips set_staged altogether, which is not the same as passing an
// empty list.
Snapshot snapshot_of(const std::vector<Entry>& committed, std::optional<std::vector<Entry>> staged) {
  Manifest m;
  m.label_dict = LabelDict::from_names({"Doc", "Other"});
  auto view = std::make_shared<const MemtableView>(MemtableView{map_of(committed), committed.size()});
  Snapshot s = Snapshot::make(ManifestState::make({}, std::nullopt, std::nullopt, std::move(m)),
                              std::move(view), std::make_shared<InMemoryObjectStore>(),
                              NamespacePaths{"", "ns"});
  if (staged) s.set_staged(map_of(*staged), staged->size());
  return s;
}

using Listed = std::vector<std::pair<uint64_t, std::optional<std::vector<float>>>>;

Listed listed(const Snapshot& s) {
  // Label and property are fixed, so each test that uses this helper must write its vectors to "v"
  // under label id 0.
  auto r = read::memtable_vectors(s, "Doc", "v");
  EXPECT_TRUE(r) << r.error().to_string();
  Listed out;
  // The ASSERT macros need a void function, so after a failed EXPECT this returns early by hand
  // instead of reading a result that is not there.
  if (!r) return out;
  // The last id byte is enough to tell the small node numbers of these tests apart.
  for (const auto& e : *r) out.emplace_back(e.id.bytes[15], e.vector);
  return out;
}

TEST(MemtableVectors, NewestVersionPerNode) {
  const std::vector<float> a = {1.0f, 2.0f};
  const std::vector<float> b = {3.0f, 4.0f};
  // The map is not quite empty: map_of added its edge entry, which must not be listed.
  EXPECT_TRUE(listed(snapshot_of({}, std::nullopt)).empty());

  const std::vector<Entry> committed = {
      {1, 5, payload({0}, {{"v", a}})},
      {2, 5, payload({1}, {{"v", a}})},                     // no label
      {3, 5, payload({0}, {{"v", "text"}})},                // not a vector
      {4, 5, std::nullopt},                                 // tombstone
      {5, 5, payload({0, 1}, {{"v", VecI8{{2, -3}, 0.5f}}})},
      {6, 5, payload({0}, {{"v", a}})},
      {7, 5, payload({0}, {{"v", a}})},
      {8, 5, payload({0}, {})},                             // no property
  };
  const std::vector<Entry> staged = {
      {6, 6, payload({0}, {{"v", b}})},  // newer: wins
      {7, 5, payload({0}, {{"v", b}})},  // equal LSN: the memtable's stays
      {9, 9, payload({0}, {{"v", b}})},
  };
  // Each node in either map is listed once, in id order, and one with no usable vector stays in
  // the list with nullopt. Node 5 decodes its codes by the scale: 2 * 0.5 = 1.0 and -3 * 0.5 =
  // -1.5. Node 9 exists only in the staged map.
  const Listed want = {{1, a},
                       {2, std::nullopt},
                       {3, std::nullopt},
                       {4, std::nullopt},
                       {5, std::vector<float>{1.0f, -1.5f}},
                       {6, b},
                       {7, a},
                       {8, std::nullopt},
                       {9, b}};
  EXPECT_EQ(listed(snapshot_of(committed, staged)), want);
}

TEST(MemtableVectors, UnknownLabelListsEveryNodeWithoutVector) {
  Snapshot s = snapshot_of({{1, 1, payload({0}, {{"v", std::vector<float>{1.0f}}})}}, std::nullopt);
  // The label is not in the dictionary. That is no error, and node 1 is still listed, but its
  // vector is not given because it cannot carry the label.
  auto r = read::memtable_vectors(s, "Nowhere", "v");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].vector);
}

TEST(MemtableVectors, OneUndecodablePayloadFailsTheCall) {
  // The bad node does not even carry the label.
  Snapshot s = snapshot_of({{1, 1, payload({0}, {})}}, std::vector<Entry>{{2, 2, Bytes(std::string("{\"labels\":"))}});
  // Node 1 decodes well, but no partial list comes back: the cut-off JSON of node 2 turns the
  // whole result into an error.
  auto r = read::memtable_vectors(s, "Doc", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<JsonError>()) << r.error().to_string();
}

}  // namespace
}  // namespace korvel
