/*
 * Checks the label index sidecar built for an SST: its exact bytes, its descriptor and its paths,
 * then the way back from descriptor to ids. The builder takes a map of label to node ids and
 * returns a body plus a descriptor. A reader uses the descriptor alone to find one label's byte
 * range, then decodes just that slice, passing the label and count it expects. The last test
 * covers only the naming of the node locator sidecar. Expected paths rest on a fixed id and its
 * text form, which must change together.
 */
#include "korvel/storage/sst/label_index.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

const NamespacePaths kPaths{"", "graph"};

// Sixteen distinct bytes, a0 to af, so a swapped or dropped byte would show in the path text.
Uuid sst_id() {
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return u;
}
const std::string kIdHex = "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf";

NodeId id_of(uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Reading each char as unsigned keeps bytes from 0x80 up from becoming negative indexes into the
  // digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(LabelIndexSidecar, EmptyMapGivesNothing) {
  auto r = sidecars::build_label_index({}, kPaths, 0, sst_id());
  ASSERT_TRUE(r.has_value());
  // Two layers: the outer result reports success, the inner optional is empty because there is no
  // object to write.
  EXPECT_FALSE(r->has_value());
}

TEST(LabelIndexSidecar, OneLabelOneNode) {
  auto r = sidecars::build_label_index({{5, {id_of(0x11)}}}, kPaths, 0, sst_id());
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& s = **r;
  // 8 bytes of label count, 4 of label id, 8 of node count and one 16-byte id.
  EXPECT_EQ(s.body.size(), 36u);
  EXPECT_EQ(hex_of(s.body.view()),
            "0100000000000000"  // label count
            "05000000"          // label id
            "0100000000000000"  // node count
            "11111111111111111111111111111111");
  EXPECT_EQ(s.descriptor.size_bytes, 36u);
  EXPECT_EQ(s.descriptor.label_count, 1u);
  EXPECT_EQ(s.descriptor.posting_count, 1u);
}

TEST(LabelIndexSidecar, LabelsAscendAndEmptyLabelsCount) {
  std::map<uint32_t, std::vector<NodeId>> labels;
  labels[7] = {id_of(0x77), id_of(0x01)};  // input order kept
  labels[3] = {id_of(0x33)};
  labels[9] = {};
  auto r = sidecars::build_label_index(labels, kPaths, 2, sst_id());
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& s = **r;
  EXPECT_EQ(s.descriptor.per_label_counts,
            (std::vector<std::pair<uint32_t, uint64_t>>{{3, 1}, {7, 2}, {9, 0}}));
  EXPECT_EQ(s.descriptor.label_count, 3u);
  EXPECT_EQ(s.descriptor.posting_count, 3u);
  EXPECT_EQ(s.descriptor.size_bytes, s.body.size());
  // Label 9 has no ids but still takes its 12-byte header: 8 + 36 + 48 = 92.
  EXPECT_EQ(s.body.size(), 8u + 12 * 3 + 16 * 3);
  EXPECT_EQ(hex_of(s.body.view()),
            "0300000000000000"
            "03000000" "0100000000000000" "33333333333333333333333333333333"
            "07000000" "0200000000000000" "77777777777777777777777777777777"
            "01010101010101010101010101010101"
            "09000000" "0000000000000000");
  EXPECT_EQ(s.descriptor.path, "sst/level2/" + kIdHex + "-nodes.labelidx.bin");
  // The first path part is empty here, and the joined path must not start with a slash.
  EXPECT_EQ(s.object_path, "graph/sst/level2/" + kIdHex + "-nodes.labelidx.bin");
}

TEST(LabelIndexSidecar, OneLabelsSectionIsFoundFromTheRecordAndReadBack) {
  std::map<uint32_t, std::vector<NodeId>> labels;
  labels[3] = {id_of(0x33)};
  labels[7] = {id_of(0x77), id_of(0x01)};
  labels[9] = {};
  auto r = sidecars::build_label_index(labels, kPaths, 0, sst_id());
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& s = **r;
  const std::span<const uint8_t> body = s.body.span();
  for (const auto& [label, ids] : labels) {
    auto range = sidecars::label_section_range(s.descriptor, label);
    ASSERT_TRUE(range.has_value()) << label;
    auto got = sidecars::decode_label_section(body.subspan(range->first, range->second - range->first), label,
                                              ids.size());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, ids) << label;
  }
  EXPECT_FALSE(sidecars::label_section_range(s.descriptor, 4).has_value());

  // A record whose counts do not add up to its size, or that lists a
  // count the object cannot hold, names no range.
  LabelIndexDescriptor bad = s.descriptor;
  bad.size_bytes += 1;
  EXPECT_FALSE(sidecars::label_section_range(bad, 7).has_value());
  bad = s.descriptor;
  // At 16 bytes an id, 2^62 ids need 2^66 bytes, which is 0 modulo 2^64: a plain 64-bit product
  // would see an empty section.
  bad.per_label_counts[1].second = uint64_t{1} << 62;
  EXPECT_FALSE(sidecars::label_section_range(bad, 7).has_value());
  bad = s.descriptor;
  // Label 3's own entry is intact; the total disagreeing with the three listed entries is enough
  // to refuse it.
  bad.label_count = 2;
  EXPECT_FALSE(sidecars::label_section_range(bad, 3).has_value());

  // A section naming another label or count, or cut short, is refused.
  auto range = *sidecars::label_section_range(s.descriptor, 7);
  const auto section = body.subspan(range.first, range.second - range.first);
  EXPECT_FALSE(sidecars::decode_label_section(section, 3, 2).has_value());
  EXPECT_FALSE(sidecars::decode_label_section(section, 7, 1).has_value());
  // The full section is 12 + 2 * 16 = 44 bytes, so 43 cuts into the last id.
  EXPECT_FALSE(sidecars::decode_label_section(section.first(section.size() - 1), 7, 2).has_value());
  // Four bytes hold the label id but no count; asking for zero ids shows that the header's length
  // is checked too.
  EXPECT_FALSE(sidecars::decode_label_section(section.first(4), 7, 0).has_value());
}

TEST(LabelIndexSidecar, NodeLocatorName) {
  NodeLocatorParts parts;
  parts.total_size = 4160;
  auto s = sidecars::node_locator_sidecar(NamespacePaths{"bucket/pre", "graph"}, 2, sst_id(),
                                          std::move(parts));
  EXPECT_EQ(s.relative_path, "sst/level2/" + kIdHex + "-nodes.nloc2");
  // Only the object path carries the bucket prefix and namespace; the relative path starts at the
  // SST directory.
  EXPECT_EQ(s.object_path, "bucket/pre/graph/sst/level2/" + kIdHex + "-nodes.nloc2");
  EXPECT_EQ(s.index.total_size, 4160u);
}

}  // namespace
}  // namespace korvel
