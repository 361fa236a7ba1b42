/*
 * Collects edge degrees into a histogram and converts per-kind SST statistics to and from JSON.
 * The stored form is an object whose "kind" names the variant and whose other members are that
 * variant's fields. Reading accepts an object or an array, finds the tag, keeps the remaining
 * values aside, and then replays them through the field table of the chosen variant. Writing goes
 * the other way, from the variant's index to its tag and table. The order of kTags, the cases in
 * read_variant and the alternatives of the variant must therefore agree.
 */
#include "korvel/storage/manifest/kind_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "korvel/core/json_value.h"

namespace korvel {

void DegreeHistogram::record_key(uint64_t degree) {
  // Zero has no bucket: bit_width(0) - 1 is -1, which would index far outside counts.
  if (degree == 0) return;
  // bit_width is one more than floor(log2), so degree 5 has width 3 and lands in bucket 2, which
  // covers 4 to 7. The largest uint64_t has width 64 and lands in bucket 63, the last one.
  const size_t bucket = static_cast<size_t>(std::bit_width(degree) - 1);
  if (counts[bucket] != std::numeric_limits<uint32_t>::max()) ++counts[bucket];
  if (degree > max_degree) max_degree = degree;
  // Comparing with the room left finds an overflow before the addition could wrap.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - sum_degree;
  sum_degree = degree > room ? std::numeric_limits<uint64_t>::max() : sum_degree + degree;
}

}  // namespace korvel

namespace korvel {

namespace {

using json::JsonReader;
using json::JsonValue;
using Nodes = KindSpecificStats::Nodes;
using Edges = KindSpecificStats::Edges;
using VectorGraph = KindSpecificStats::VectorGraph;
using TextIndex = KindSpecificStats::TextIndex;

// Indexed by the variant's index() when writing and searched for the same index when reading.
// These spellings are stored, so renaming one makes existing documents unreadable.
constexpr std::string_view kTags[] = {"Nodes", "Edges", "VectorGraph", "TextIndex"};

struct CountsCodec {
  static Result<void, JsonError> read(JsonReader& r, std::array<uint32_t, 64>& v) {
    v = KORVEL_TRY(manifest::decode_degree_counts(r));
    return {};
  }
  // Writes all 64 entries, zeros included, because decode_degree_counts refuses a list of another
  // length.
  static void write(std::string& out, const std::array<uint32_t, 64>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      json::append_u64(out, v[i]);
    }
    out += ']';
  }
};

constexpr json::Field<DegreeHistogram> kHistogramFields[] = {
    json::field<&DegreeHistogram::counts, CountsCodec>("counts"),
    json::field<&DegreeHistogram::max_degree>("max_degree"),
    json::field<&DegreeHistogram::sum_degree>("sum_degree"),
};
constexpr json::Record<DegreeHistogram> kHistogramRecord{"struct DegreeHistogram",
                                                         kHistogramFields};

struct HistogramCodec {
  static Result<void, JsonError> read(JsonReader& r, DegreeHistogram& v) {
    return json::read_record_into(r, v, kHistogramRecord);
  }
  static void write(std::string& out, const DegreeHistogram& v) {
    json::write_record(out, v, kHistogramRecord);
  }
};

constexpr json::Field<Nodes> kNodesFields[] = {
    json::field<&Nodes::tombstone_count>("tombstone_count"),
};
constexpr json::Field<Edges> kEdgesFields[] = {
    json::field<&Edges::key_count>("key_count"),
    json::field<&Edges::tombstone_count>("tombstone_count"),
    json::field<&Edges::degree_histogram, HistogramCodec>("degree_histogram"),
};
// Here metric is free text, not an enumeration as in VectorIndexDescriptor, so this table does not
// limit its spelling.
constexpr json::Field<VectorGraph> kVectorGraphFields[] = {
    json::field<&VectorGraph::dim>("dim"),
    json::field<&VectorGraph::metric>("metric"),
    json::field<&VectorGraph::point_count>("point_count"),
    json::field<&VectorGraph::r>("r"),
    json::field<&VectorGraph::l_build>("l_build"),
    json::field<&VectorGraph::alpha>("alpha"),
    json::field<&VectorGraph::entry_medoid>("entry_medoid"),
};
constexpr json::Field<TextIndex> kTextIndexFields[] = {
    json::field<&TextIndex::doc_count>("doc_count"),
    json::field<&TextIndex::term_count>("term_count"),
    json::field<&TextIndex::total_len>("total_len"),
};

constexpr json::Record<Nodes> kNodesRecord{"struct variant KindSpecificStats::Nodes", kNodesFields};
constexpr json::Record<Edges> kEdgesRecord{"struct variant KindSpecificStats::Edges", kEdgesFields};
constexpr json::Record<VectorGraph> kVectorGraphRecord{
    "struct variant KindSpecificStats::VectorGraph", kVectorGraphFields};
constexpr json::Record<TextIndex> kTextIndexRecord{"struct variant KindSpecificStats::TextIndex",
                                                   kTextIndexFields};

template <class V>
const json::Record<V>& record_of() {
  if constexpr (std::is_same_v<V, Nodes>) return kNodesRecord;
  else if constexpr (std::is_same_v<V, Edges>) return kEdgesRecord;
  else if constexpr (std::is_same_v<V, VectorGraph>) return kVectorGraphRecord;
  else return kTextIndexRecord;
}

// The variant named by `tag`, read from the entries (or values) kept aside
// while the tag was looked for.
Result<KindSpecificStats, JsonError> read_variant(size_t tag, const JsonValue& kept) {
  // The variant type appears only in the result and cannot be deduced from an argument, hence the
  // explicit template operator() calls below.
  auto read = [&]<class V>() -> Result<KindSpecificStats, JsonError> {
    auto v = json::read_buffered(kept, [&](JsonReader& br) -> Result<V, JsonError> {
      return json::read_record(br, record_of<V>());
    });
    if (!v) return unexpected(std::move(v.error()));
    return KindSpecificStats{std::move(*v)};
  };
  // read_tag returns only 0 to 3, so the default case stands for 3, TextIndex.
  switch (tag) {
    case 0: return read.template operator()<Nodes>();
    case 1: return read.template operator()<Edges>();
    case 2: return read.template operator()<VectorGraph>();
    default: return read.template operator()<TextIndex>();
  }
}

Result<size_t, JsonError> read_tag(JsonReader& r) {
  if (r.peek() != '"') return unexpected(r.invalid_type("variant identifier"));
  std::string name;
  KORVEL_TRY(r.read_string_into(name));
  for (size_t i = 0; i < std::size(kTags); ++i) {
    if (kTags[i] == name) return i;
  }
  return unexpected(r.error_here(json::unknown_variant_error(name, kTags).message));
}

// The tag may come after the fields it governs, as in {"tombstone_count":3,"kind":"Nodes"}, so
// other members are buffered until the object has been read.
Result<KindSpecificStats, JsonError> read_object_form(JsonReader& r) {
  std::optional<size_t> tag;
  JsonValue kept{JsonValue::Object{}};
  auto& entries = std::get<JsonValue::Object>(kept.v);
  auto member = [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    KORVEL_TRY(r.read_colon());
    if (key == "kind") {
      if (tag) return unexpected(json::duplicate_field_error("kind"));
      tag = KORVEL_TRY(read_tag(r));
    } else {
      // The key is only a view, so it is copied before the reader moves on to the value.
      std::string name(key);
      entries.emplace_back(std::move(name), KORVEL_TRY(JsonValue::read(r)));
    }
    return {};
  };
  std::optional<KindSpecificStats> stats;
  // The final callback needs the complete set of members. It either fails, for example on an
  // object without "kind", or sets stats, which is why stats can be dereferenced after success.
  KORVEL_TRY(r.read_object("a map", member, [&]() -> Result<void, JsonError> {
    if (!tag) return unexpected(json::missing_field_error("kind"));
    stats = KORVEL_TRY(read_variant(*tag, kept));
    return {};
  }));
  return std::move(*stats);
}

// The tag must be the first element here. ["Nodes",3] yields tag 0 and keeps [3] for the record
// reader; an empty array fails with the missing "kind" error.
Result<KindSpecificStats, JsonError> read_array_form(JsonReader& r) {
  KORVEL_TRY(r.begin_array());
  JsonValue kept{JsonValue::Array{}};
  auto& values = std::get<JsonValue::Array>(kept.v);
  // Wrapped in a lambda so that every early error return inside it passes through the single
  // settle call below.
  auto body = [&]() -> Result<KindSpecificStats, JsonError> {
    bool first = true;
    if (!KORVEL_TRY(r.next_element(first))) return unexpected(json::missing_field_error("kind"));
    size_t tag = KORVEL_TRY(read_tag(r));
    while (KORVEL_TRY(r.next_element(first))) values.push_back(KORVEL_TRY(JsonValue::read(r)));
    return read_variant(tag, kept);
  };
  auto v = body();
  if (!v) return unexpected(r.settle(std::move(v.error()), ']'));
  KORVEL_TRY(r.end_array());
  return std::move(*v);
}

}  // namespace

namespace manifest {

// Of the four alternatives only VectorGraph holds a floating-point member, so the others pass
// without a test.
Result<void, JsonError> check_storable(const KindSpecificStats& s) {
  if (auto* g = std::get_if<VectorGraph>(&s.v); g && !std::isfinite(g->alpha)) {
    return unexpected(json::custom_error(
        "vector graph alpha is not finite; its statistics cannot be stored"));
  }
  return {};
}

Result<void, JsonError> encode_kind_specific_stats(std::string& out, const KindSpecificStats& s) {
  // The codec's write returns void and cannot refuse a value, so the check has to come first; on
  // failure out is unchanged.
  KORVEL_TRY(check_storable(s));
  json::Codec<KindSpecificStats>::write(out, s);
  return {};
}

Result<KindSpecificStats, JsonError> decode_kind_specific_stats(JsonReader& r) {
  switch (r.peek()) {
    case '{': return read_object_form(r);
    case '[': return read_array_form(r);
    default: return unexpected(r.invalid_type("internally tagged enum KindSpecificStats"));
  }
}

Result<DegreeHistogram, JsonError> decode_degree_histogram(JsonReader& r) {
  return json::read_record(r, kHistogramRecord);
}

// Gathers the numbers in a vector first, so that a list that is too short or too long is reported
// with its real length. Only an exact match reaches the copy into the fixed array.
Result<std::array<uint32_t, DegreeHistogram::kBuckets>, JsonError> decode_degree_counts(
    JsonReader& r) {
  std::vector<uint32_t> counts;
  KORVEL_TRY(r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
    counts.push_back(KORVEL_TRY(r.read_u32()));
    return {};
  }));
  if (counts.size() != DegreeHistogram::kBuckets) {
    return unexpected(r.error_here("DegreeHistogram counts must have 64 entries, got " +
                                   std::to_string(counts.size())));
  }
  std::array<uint32_t, DegreeHistogram::kBuckets> out{};
  std::copy(counts.begin(), counts.end(), out.begin());
  return out;
}

}  // namespace manifest

namespace json {

// Assigns v only once decoding has succeeded; on an error it keeps its old value.
Result<void, JsonError> Codec<KindSpecificStats>::read(JsonReader& r, KindSpecificStats& v) {
  v = KORVEL_TRY(manifest::decode_kind_specific_stats(r));
  return {};
}

void Codec<KindSpecificStats>::write(std::string& out, const KindSpecificStats& s) {
  std::visit(
      [&]<class V>(const V& v) {
        // The record is written complete into body, and its opening brace is then skipped:
        // {"tombstone_count":3} becomes {"kind":"Nodes","tombstone_count":3}. The comma written
        // after the tag relies on each record having at least one field, which holds for all four
        // tables.
        std::string body;
        json::write_record(body, v, record_of<V>());
        out += "{\"kind\":";
        json::append_string(out, kTags[s.v.index()]);
        out += ',';
        out.append(body, 1);  // the fields, then the closing brace
      },
      s.v);
}

}  // namespace json
}  // namespace korvel
