/*
 * Checks when a manifest's search indexes count as out of date. Each index is matched to a build
 * record by kind, name and catalog signature, and the record must also reach the newest node SST's
 * LSN. The signature tests pin the exact JSON text, because a stored signature is compared with a
 * freshly computed one. The rules test changes one manifest step by step, so each expectation
 * depends on the state left by the steps before it.
 */
#include "korvel/storage/compact/search_index_staleness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../manifest/catalog_samples.h"

namespace korvel {
namespace {

VectorIndexDescriptor vector_index() {
  return {"doc_embedding", "Note", "embedding", 4, VectorMetric::Cosine, 32, 64, 1.2f,
          VectorQuantization::None};
}

Manifest base() {
  Manifest m;
  m.schema = testing::sample_schema();
  SstDescriptor n = testing::sample_node_sst();
  n.max_lsn = 40;
  SstDescriptor e = testing::sample_edge_sst();
  e.max_lsn = 900;  // edge SSTs do not count
  m.ssts = {n, e};
  return m;
}

TEST(CatalogSignature, VectorIndex) {
  Schema s = testing::sample_schema();
  // alpha is appended last but comes first in the signature, which lists filter properties by
  // name. zz carries flags too, yet its Int64 type keeps it out.
  s.labels["Note"].properties.push_back({"alpha", DataType::of(DataType::Kind::LargeUtf8), false, false, true});
  s.labels["Note"].properties.push_back({"zz", DataType::of(DataType::Kind::Int64), false, true, true});
  EXPECT_EQ(compact::vector_index_catalog_signature(vector_index(), s),
            R"([{"name":"doc_embedding","label":"Note","property":"embedding","dim":4,"metric":"cosine","r":32,"l_build":64,"alpha":1.2,"quantization":"none"},[["alpha","LargeUtf8",true,false],["tag","Bool",true,false],["title","Utf8",false,true]]])");
  VectorIndexDescriptor other = vector_index();
  other.label = "Missing";
  // JSON has no infinity, so alpha is written as null; the unknown label gives an empty property
  // list, not an error.
  other.alpha = INFINITY;
  EXPECT_EQ(compact::vector_index_catalog_signature(other, s),
            R"([{"name":"doc_embedding","label":"Missing","property":"embedding","dim":4,"metric":"cosine","r":32,"l_build":64,"alpha":null,"quantization":"none"},[]])");
}

TEST(CatalogSignature, TextIndex) {
  EXPECT_EQ(compact::text_index_catalog_signature({"t", "Note", {"title", "body"}}),
            R"({"name":"t","label":"Note","properties":["title","body"]})");
}

TEST(SearchIndexesStale, Rules) {
  Manifest m = base();
  EXPECT_FALSE(compact::search_indexes_stale(m));  // no index at all

  m.text_indexes = {TextIndexDescriptor::make("t", "Note", {"title"})};
  EXPECT_TRUE(compact::search_indexes_stale(m));  // no build records
  const std::string text_sig = compact::text_index_catalog_signature(m.text_indexes[0]);
  m.search_index_builds = {{SstKind::TextIndex, "t", text_sig, 40}};
  EXPECT_FALSE(compact::search_indexes_stale(m));
  m.search_index_builds[0].max_node_lsn = 39;
  EXPECT_TRUE(compact::search_indexes_stale(m));  // older than the newest node SST
  m.search_index_builds[0] = {SstKind::Nodes, "t", text_sig, 40};
  EXPECT_TRUE(compact::search_indexes_stale(m));  // a record of another kind never matches
  // One added space is enough, as signatures are compared as exact text.
  m.search_index_builds[0] = {SstKind::TextIndex, "t", text_sig + " ", 40};
  EXPECT_TRUE(compact::search_indexes_stale(m));

  m.search_index_builds = {{SstKind::TextIndex, "t", text_sig, 40}};
  m.vector_indexes = {vector_index()};
  // The text index is still current here; one index without a record makes the whole manifest
  // stale.
  EXPECT_TRUE(compact::search_indexes_stale(m));
  // LSN 41 is past the newest node SST's 40, which is accepted: a record may be ahead but not
  // behind.
  m.search_index_builds.push_back(
      {SstKind::VectorGraph, "doc_embedding", compact::vector_index_catalog_signature(vector_index(), m.schema), 41});
  EXPECT_FALSE(compact::search_indexes_stale(m));
  // A filter property gaining the indexed flag changes the signature.
  m.schema.labels["Note"].properties[0].indexed = true;
  // The record keeps the signature taken before the flag changed, while the check computes a new
  // one from the current schema.
  EXPECT_TRUE(compact::search_indexes_stale(m));

  // Without node SSTs there is no LSN to catch up with, so a record at 0 is current. text_sig can
  // be reused because a text signature does not depend on the schema.
  Manifest no_nodes;
  no_nodes.text_indexes = m.text_indexes;
  no_nodes.search_index_builds = {{SstKind::TextIndex, "t", text_sig, 0}};
  EXPECT_FALSE(compact::search_indexes_stale(no_nodes));
}

}  // namespace
}  // namespace korvel
