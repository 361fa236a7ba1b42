/*
 * Turns the small manifest records to and from JSON, and puts text index definitions into one
 * comparable form. A constexpr field table per record gives the JSON keys and the member behind
 * each; encoders, list decoders and Codec specialisations share those tables, so a key changed
 * there changes for both reading and writing. Encoders append one object to the caller's string,
 * while decoders read a whole array from the reader. Vector index definitions have one extra step:
 * their alpha must pass check_storable before anything is written.
 */
#include "korvel/storage/manifest/index_records.h"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// Sorting must come first because std::unique drops only adjacent repeats: {"title", "body",
// "title"} becomes {"body", "title"}. An empty list stays empty.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// The spellings match MetricSpellings below, which the JSON form uses; keep the two in step. A
// value outside the three enumerators falls through to "cosine".
const char* vector_metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return "cosine";
    case VectorMetric::Dot: return "dot";
    case VectorMetric::Euclidean: return "euclidean";
  }
  return "cosine";
}

const char* vector_quantization_name(VectorQuantization q) {
  return q == VectorQuantization::Int8 ? "int8" : "none";
}

TextIndexDescriptor TextIndexDescriptor::make(std::string name, std::string label,
                                              std::vector<std::string> properties) {
  return {std::move(name), std::move(label), sorted_unique(std::move(properties))};
}

// Only the argument is normalised; the member list is compared as it stands, so it must already
// have the sorted, duplicate-free form that make gives. The label is tested first, which spares
// the copy and sort on a mismatch.
bool TextIndexDescriptor::same_target(std::string_view label_,
                                      const std::vector<std::string>& properties_) const {
  if (label_ != label) return false;
  return sorted_unique(properties_) == properties;
}

}  // namespace korvel

namespace korvel {

namespace {

using json::JsonReader;
using json::Presence;

// EnumCodec uses the enumerator's numeric value as the index into names, so the order here must
// follow VectorMetric's values.
struct MetricSpellings {
  static constexpr std::string_view names[] = {"cosine", "dot", "euclidean"};
  static constexpr std::string_view expecting = "enum VectorMetric";
};
// Position is the stored enumerator's value: None is 0 and Int8 is 1.
struct QuantizationSpellings {
  static constexpr std::string_view names[] = {"none", "int8"};
  static constexpr std::string_view expecting = "enum VectorQuantization";
};

constexpr json::Field<WalSegmentDescriptor> kWalFields[] = {
    json::field<&WalSegmentDescriptor::seq>("seq"),
    json::field<&WalSegmentDescriptor::path>("path"),
    json::field<&WalSegmentDescriptor::last_lsn>("last_lsn"),
    json::omittable_field<&WalSegmentDescriptor::xxh3>("xxh3"),
};
constexpr json::Record<WalSegmentDescriptor> kWalRecord{"struct WalSegmentDescriptor", kWalFields};

using V = VectorIndexDescriptor;
constexpr json::Field<V> kVectorFields[] = {
    json::field<&V::name>("name"),
    json::field<&V::label>("label"),
    json::field<&V::property>("property"),
    json::field<&V::dim>("dim"),
    json::field<&V::metric, json::EnumCodec<VectorMetric, MetricSpellings>>("metric"),
    json::field<&V::r>("r"),
    json::field<&V::l_build>("l_build"),
    json::field<&V::alpha>("alpha"),
    json::field<&V::quantization, json::EnumCodec<VectorQuantization, QuantizationSpellings>>(
        "quantization", Presence::Defaulted),
};
constexpr json::Record<V> kVectorRecord{"struct VectorIndexDescriptor", kVectorFields};

constexpr json::Field<TextIndexDescriptor> kTextFields[] = {
    json::field<&TextIndexDescriptor::name>("name"),
    json::field<&TextIndexDescriptor::label>("label"),
    json::field<&TextIndexDescriptor::properties>("properties"),
};
constexpr json::Record<TextIndexDescriptor> kTextRecord{"struct TextIndexDescriptor", kTextFields};

constexpr json::Field<SearchIndexBuildState> kBuildFields[] = {
    json::field<&SearchIndexBuildState::kind>("kind"),
    json::field<&SearchIndexBuildState::name>("name"),
    json::field<&SearchIndexBuildState::catalog_signature>("catalog_signature"),
    json::field<&SearchIndexBuildState::max_node_lsn>("max_node_lsn"),
};
constexpr json::Record<SearchIndexBuildState> kBuildRecord{"struct SearchIndexBuildState",
                                                           kBuildFields};

// Reads into a local vector, so a failure in a later element returns the error and the caller gets
// no partial list.
template <class R>
Result<std::vector<R>, JsonError> read_list(JsonReader& r) {
  std::vector<R> v;
  KORVEL_TRY(json::Codec<std::vector<R>>::read(r, v));
  return v;
}

}  // namespace

namespace manifest {

// JSON numbers cannot express NaN or infinity, and alpha is the descriptor's only floating-point
// member, so it is the only one tested.
Result<void, JsonError> check_storable(const VectorIndexDescriptor& d) {
  if (std::isfinite(d.alpha)) return {};
  return unexpected(json::custom_error("vector index '" + d.name +
                                       "' has an alpha that is not finite; it cannot be stored"));
}

void encode_wal_segment_descriptor(std::string& out, const WalSegmentDescriptor& d) {
  json::write_record(out, d, kWalRecord);
}

Result<void, JsonError> encode_vector_index_descriptor(std::string& out,
                                                       const VectorIndexDescriptor& d) {
  // Checked before the write, so a refused descriptor leaves out unchanged.
  KORVEL_TRY(check_storable(d));
  json::write_record(out, d, kVectorRecord);
  return {};
}

void encode_text_index_descriptor(std::string& out, const TextIndexDescriptor& d) {
  json::write_record(out, d, kTextRecord);
}

void encode_search_index_build_state(std::string& out, const SearchIndexBuildState& s) {
  json::write_record(out, s, kBuildRecord);
}

Result<std::vector<WalSegmentDescriptor>, JsonError> decode_wal_segments(JsonReader& r) {
  return read_list<WalSegmentDescriptor>(r);
}
Result<std::vector<VectorIndexDescriptor>, JsonError> decode_vector_indexes(JsonReader& r) {
  return read_list<VectorIndexDescriptor>(r);
}
Result<std::vector<TextIndexDescriptor>, JsonError> decode_text_indexes(JsonReader& r) {
  return read_list<TextIndexDescriptor>(r);
}
Result<std::vector<SearchIndexBuildState>, JsonError> decode_search_index_builds(JsonReader& r) {
  return read_list<SearchIndexBuildState>(r);
}

}  // namespace manifest

namespace json {

// Defines the read and write members that the header declares for each record. The vector index
// codec writes without testing alpha, and its write returns void, so code that goes through it
// must call check_storable beforehand, as encode_manifest does.
KORVEL_CATALOG_RECORD_CODEC(WalSegmentDescriptor, kWalRecord)
KORVEL_CATALOG_RECORD_CODEC(VectorIndexDescriptor, kVectorRecord)
KORVEL_CATALOG_RECORD_CODEC(TextIndexDescriptor, kTextRecord)
KORVEL_CATALOG_RECORD_CODEC(SearchIndexBuildState, kBuildRecord)

}  // namespace json
}  // namespace korvel
