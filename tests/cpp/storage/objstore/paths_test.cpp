#include "korvel/storage/objstore/paths.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvel {
namespace {

const NamespacePaths kAcme{"", "acme"};

Uuid fixed_id() { return *parse_uuid("01890a5d-ac96-774b-bcce-b302099a8057"); }
constexpr const char* kId = "01890a5d-ac96-774b-bcce-b302099a8057";

TEST(NamespacePaths, ObjectPathTable) {
  struct Case {
    std::string prefix;
    std::vector<std::string_view> segments;
    std::string want;
  } cases[] = {
      {"", {}, "acme"},
      {"tenants", {}, "tenants/acme"},
      {"a/b", {}, "a/b/acme"},
      {"/team/x/", {}, "team/x/acme"},
      {"", {"manifest", "current.json"}, "acme/manifest/current.json"},
      {"", {"memtable_snapshot.bin"}, "acme/memtable_snapshot.bin"},
      {"", {"."}, "acme/%2E"},
      {"", {".."}, "acme/%2E%2E"},
      {"", {"..."}, "acme/..."},
      {"", {".x"}, "acme/.x"},
      {"", {"", "x//y"}, "acme/x/y"},
      {"", {"/x/", "/"}, "acme/x"},
      {"", {"sst/level0/x"}, "acme/sst/level0/x"},
      {"", {"Café"}, "acme/Caf%C3%A9"},
      {"", {"a#b", "c%d"}, "acme/a%23b/c%25d"},
      {"a%20b", {"x"}, "a%2520b/acme/x"},
      {"", {"../../etc"}, "acme/%2E%2E/%2E%2E/etc"},
      {"", {"a b!$&'()+,-.:;=@_"}, "acme/a b!$&'()+,-.:;=@_"},
      {"", {std::string_view("\x00\x1f\x7f\x80\xff", 5)}, "acme/%00%1F%7F%80%FF"},
      {"", {"\"#%*<>?[\\]^`{|}~"}, "acme/%22%23%25%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%7E"},
  };
  for (const auto& c : cases) {
    NamespacePaths p{c.prefix, "acme"};
    EXPECT_EQ(p.object_path(std::span<const std::string_view>(c.segments)), c.want) << c.want;
  }
}

TEST(NamespacePaths, EveryByteEncodedOrKept) {
  const std::string kept =
      " !$&'()+,-.0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  int escaped = 0;
  for (int b = 0; b < 256; ++b) {
    if (b == '/') continue;
    std::string seg = "x" + std::string(1, static_cast<char>(b));
    std::string key = kAcme.object_path({seg});
    if (kept.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(key, "acme/" + seg) << b;
    } else {
      char want[8];
      snprintf(want, sizeof want, "x%%%02X", b);
      EXPECT_EQ(key, std::string("acme/") + want) << b;
      ++escaped;
    }
  }
  // 32 controls, DEL, 128 high bytes and 16 listed bytes ("/" splits instead).
  EXPECT_EQ(escaped, 32 + 1 + 128 + 16);
}

TEST(NamespacePaths, NumberedKeys) {
  EXPECT_EQ(kAcme.wal_segment(0), "acme/wal/0000000000000000.wal");
  EXPECT_EQ(kAcme.wal_segment(255), "acme/wal/00000000000000ff.wal");
  EXPECT_EQ(kAcme.wal_segment(UINT64_MAX), "acme/wal/ffffffffffffffff.wal");
  EXPECT_EQ(kAcme.manifest_pointer(0), "acme/manifest/pointer/p0000000000000000.json");
  EXPECT_EQ(kAcme.manifest_body(1), "acme/manifest/v0000000000000001.json");
  NamespacePaths t{"tenants", "acme"};
  EXPECT_EQ(t.manifest_body(0x1234abcd), "tenants/acme/manifest/v000000001234abcd.json");
  // Byte order equals numeric order.
  EXPECT_LT(kAcme.wal_segment(9), kAcme.wal_segment(10));
  EXPECT_LT(kAcme.wal_segment(0xff), kAcme.wal_segment(0x100));
}

TEST(NamespacePaths, SstFileNames) {
  using namespace sst_file;
  const Uuid id = fixed_id();
  const std::string s = kId;
  struct Case { std::string got, want; } cases[] = {
      {nodes(id, ""), s + "-nodes.parquet"},
      {nodes(id, "Person"), s + "-nodes-Person.parquet"},
      {bloom(id, BloomOwner::Nodes, ""), s + "-nodes-.bloom"},
      {bloom(id, BloomOwner::Nodes, "Person"), s + "-nodes-Person.bloom"},
      {bloom(id, BloomOwner::EdgesFwd, "KNOWS"), s + "-edges-fwd-KNOWS.bloom"},
      {bloom(id, BloomOwner::EdgesInv, "KNOWS"), s + "-edges-inv-KNOWS.bloom"},
      {label_index(id), s + "-nodes.labelidx.bin"},
      {node_locator(id), s + "-nodes.nloc2"},
      {unique_index(id, "", "email", false), s + "-nodes-.idx_email.bin"},
      {unique_index(id, "Person", "email", true), s + "-nodes-Person.idx_email.pidx"},
      {equality_index(id, "Person", "age", false), s + "-nodes-Person.eqidx_age.bin"},
      {equality_index(id, "", "age", true), s + "-nodes-.eqidx_age.pidx"},
      {edges(id, EdgeDir::Fwd, "KNOWS", false), s + "-edges-fwd-KNOWS.csr"},
      {edges(id, EdgeDir::Inv, "KNOWS", false), s + "-edges-inv-KNOWS.csr"},
      {edges(id, EdgeDir::Fwd, "KNOWS", true), s + "-edges-fwd-KNOWS.ep.csr"},
      {*edge_point_index(edges(id, EdgeDir::Inv, "KNOWS", true)), s + "-edges-inv-KNOWS.epidx"},
      {*edge_point_index("sst/level2/" + s + "-edges-fwd-A.ep.csr"),
       "sst/level2/" + s + "-edges-fwd-A.epidx"},
      {text_index(id, "docs"), s + "-text-index-docs.ft"},
      {vector_graph(id, "emb"), s + "-vector-graph-emb.vg"},
      {sst_descriptor_path(0, "f.parquet"), "sst/level0/f.parquet"},
      {sst_descriptor_path(12, "f.bloom"), "sst/level12/f.bloom"},
      {kAcme.sst_object(1, "f.csr"), "acme/sst/level1/f.csr"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_FALSE(edge_point_index(edges(id, EdgeDir::Fwd, "KNOWS", false)).has_value());
  EXPECT_NE(new_object_id(), new_object_id());
}

TEST(NamespacePaths, DescriptorPathResolvesToTheWrittenKey) {
  const Uuid id = fixed_id();
  struct Case { NamespacePaths paths; std::string file; std::string want; } cases[] = {
      {kAcme, sst_file::nodes(id, "Café"), std::string("acme/sst/level3/") + kId + "-nodes-Caf%C3%A9.parquet"},
      {{"a%20b", "acme"}, sst_file::unique_index(id, "L", "p#1", false),
       std::string("a%2520b/acme/sst/level3/") + kId + "-nodes-L.idx_p%231.bin"},
      {{"t", "acme"}, sst_file::edges(id, sst_file::EdgeDir::Fwd, "a/b", false),
       std::string("t/acme/sst/level3/") + kId + "-edges-fwd-a/b.csr"},
  };
  for (const auto& c : cases) {
    std::string written = c.paths.sst_object(3, c.file);
    std::string desc = sst_descriptor_path(3, c.file);
    EXPECT_EQ(written, c.want);
    EXPECT_EQ(c.paths.resolve_descriptor_path(desc), written);
    // Against the encoded root that snapshots keep: encoded exactly once.
    EXPECT_EQ(resolve_descriptor_path(c.paths.root(), desc), written);
  }
}

// Only SST and sidecar keys are write-once; every other key of the layout,
// and look-alikes, must fail, also under prefixes and namespaces that borrow
// the SST directory names.
TEST(NamespacePaths, SstObjectKeysAreTold) {
  const Uuid id = fixed_id();
  const std::string s = kId;
  const NamespacePaths odd{"sst", "level0"};
  struct Case { std::string key; bool want; } cases[] = {
      {kAcme.sst_object(0, sst_file::nodes(id, "Person")), true},
      {kAcme.sst_object(12, sst_file::node_locator(id)), true},
      {NamespacePaths{"a/b", "acme"}.sst_object(1, sst_file::equality_index(id, "P", "age", true)), true},
      {"sst/level0/" + s + "-x", true},
      {kAcme.sst_object(0, "f.parquet"), false},
      {kAcme.wal_segment(7), false},
      {kAcme.manifest_pointer(3), false},
      {kAcme.manifest_body(3), false},
      {kAcme.object_path({"manifest", "current.json"}), false},
      {kAcme.object_path({"memtable_snapshot.bin"}), false},
      {odd.object_path({"memtable_snapshot.bin"}), false},
      {odd.wal_segment(1), false},
      {"acme/sst/level/" + s + "-x", false},
      {"acme/sst/levelx/" + s + "-x", false},
      {"acme/sst/level1a/" + s + "-x", false},
      {"acme/xsst/level1/" + s + "-x", false},
      {"acme/sst/level1/" + s, false},
      {"acme/sst/level1/" + s + ".x", false},
      {"acme/sst/level1/01890A5D-ac96-774b-bcce-b302099a8057-x", false},
      {"acme/sst/level1/01890a5d_ac96-774b-bcce-b302099a8057-x", false},
      {"acme/sst/level1/" + s + "-x/y", false},
      {"level1/" + s + "-x", false},
      {s + "-x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sst_object_key(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace korvel
