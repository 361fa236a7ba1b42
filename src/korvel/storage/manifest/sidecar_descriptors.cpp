/*
 * Converts the descriptors of bloom filters, property indexes, label indexes and node locators to
 * and from JSON, and checks a label index's per-label counts against its totals. Each descriptor
 * has a field table and a record that its encoder and decoder share. Small codecs handle the
 * shapes a plain record does not cover: enum spellings, a nullable nested record and lists of
 * number pairs. Decoding does not run the count check, so a caller that relies on per_label_counts
 * has to call label_counts_consistent itself, with the row count and dictionary size that the
 * descriptor does not hold.
 */
#include "korvel/storage/manifest/sidecar_descriptors.h"

namespace korvel {

namespace {

using json::JsonReader;
using json::Presence;

// The position of a name is the value of its enumerator, since property_index_format_name indexes
// this table with the enum. New spellings must follow the enum's order, and changing an existing
// one changes what stored documents have to contain.
struct PropertyIndexFormatSpellings {
  static constexpr std::string_view names[] = {"compact_v0", "paged_v1"};
  static constexpr std::string_view expecting = "enum PropertyIndexFormat";
};
// Follows the same rule as the table above: equality_key_encoding_name uses the enumerator's value
// as the index.
struct EqualityKeyEncodingSpellings {
  static constexpr std::string_view names[] = {"string_v0", "scalar_v1"};
  static constexpr std::string_view expecting = "enum EqualityKeyEncoding";
};
using FormatCodec = json::EnumCodec<PropertyIndexFormat, PropertyIndexFormatSpellings>;
using KeyEncodingCodec = json::EnumCodec<EqualityKeyEncoding, EqualityKeyEncodingSpellings>;

// The quoted keys are the stored names and do not depend on the member names. Renaming a member is
// harmless to existing documents, while editing a key string is a change of format.
constexpr json::Field<BloomDescriptor> kBloomFields[] = {
    json::field<&BloomDescriptor::path>("path"),
    json::field<&BloomDescriptor::size_bytes>("size_bytes"),
    json::field<&BloomDescriptor::key_count>("key_count"),
    json::field<&BloomDescriptor::bits_per_key>("bits_per_key"),
    json::field<&BloomDescriptor::block_count>("block_count"),
    json::field<&BloomDescriptor::xxhash3_64>("xxhash3_64"),
};
constexpr json::Record<BloomDescriptor> kBloomRecord{"struct BloomDescriptor", kBloomFields};

constexpr json::Field<PagedPropertyIndexDescriptor> kPagedFields[] = {
    json::field<&PagedPropertyIndexDescriptor::path>("path"),
    json::field<&PagedPropertyIndexDescriptor::size_bytes>("size_bytes"),
};
constexpr json::Record<PagedPropertyIndexDescriptor> kPagedRecord{
    "struct PagedPropertyIndexDescriptor", kPagedFields};

// `paged`: null when there is no paged companion.
struct PagedCodec {
  static Result<void, JsonError> read(JsonReader& r,
                                      std::optional<PagedPropertyIndexDescriptor>& v) {
    // An explicit null clears the target, so a companion left from an earlier value cannot survive
    // the read. Otherwise the value must be a full record, and a failed read leaves the target
    // untouched.
    if (KORVEL_TRY(r.take_null())) {
      v.reset();
      return {};
    }
    v = KORVEL_TRY(json::read_record(r, kPagedRecord));
    return {};
  }
  static void write(std::string& out, const std::optional<PagedPropertyIndexDescriptor>& v) {
    // A missing companion is written as null, the same form that read turns back into an empty
    // optional.
    if (v) json::write_record(out, *v, kPagedRecord);
    else json::append_null(out);
  }
};

// The paged companion is a nested record with its own path and size, separate from the path and
// size_bytes of the index itself. PagedCodec is named explicitly because the companion can be
// null.
constexpr json::Field<UniquePropertyIndexDescriptor> kUniqueFields[] = {
    json::field<&UniquePropertyIndexDescriptor::property>("property"),
    json::field<&UniquePropertyIndexDescriptor::path>("path"),
    json::field<&UniquePropertyIndexDescriptor::size_bytes>("size_bytes"),
    json::field<&UniquePropertyIndexDescriptor::entry_count>("entry_count"),
    json::field<&UniquePropertyIndexDescriptor::format, FormatCodec>("format", Presence::Defaulted),
    json::field<&UniquePropertyIndexDescriptor::paged, PagedCodec>("paged", Presence::Defaulted),
    json::field<&UniquePropertyIndexDescriptor::paged_build_unsupported>("paged_build_unsupported",
                                                                         Presence::Defaulted),
    json::omittable_field<&UniquePropertyIndexDescriptor::xxh3>("xxh3", Presence::Keyed),
};
constexpr json::Record<UniquePropertyIndexDescriptor> kUniqueRecord{
    "struct UniquePropertyIndexDescriptor", kUniqueFields};

// Uses the same FormatCodec and PagedCodec as the unique index, so a change to either codec alters
// the stored form of both descriptors.
constexpr json::Field<EqualityIndexDescriptor> kEqualityFields[] = {
    json::field<&EqualityIndexDescriptor::property>("property"),
    json::field<&EqualityIndexDescriptor::path>("path"),
    json::field<&EqualityIndexDescriptor::size_bytes>("size_bytes"),
    json::field<&EqualityIndexDescriptor::distinct_values>("distinct_values"),
    json::field<&EqualityIndexDescriptor::key_encoding, KeyEncodingCodec>("key_encoding",
                                                                          Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::mixed_type_complete>("mixed_type_complete",
                                                               Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::format, FormatCodec>("format", Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::paged, PagedCodec>("paged", Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::paged_build_unsupported>("paged_build_unsupported",
                                                                   Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::scalar_keys_complete>("scalar_keys_complete",
                                                                Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::sole_label>("sole_label", Presence::Defaulted),
    json::field<&EqualityIndexDescriptor::typed_keys_exact>("typed_keys_exact", Presence::Defaulted),
    json::omittable_field<&EqualityIndexDescriptor::xxh3>("xxh3", Presence::Keyed),
    json::omittable_field<&EqualityIndexDescriptor::keys_every_value>("keys_every_value", Presence::Keyed),
};
constexpr json::Record<EqualityIndexDescriptor> kEqualityRecord{"struct EqualityIndexDescriptor",
                                                                kEqualityFields};

// One per_label_counts entry: the pair [label id, postings].
struct LabelCountCodec {
  // Reads one pair by position: [7,42] gives label id 7 with 42 postings. An empty array is
  // reported as length 0 and [7] as length 1, both against the expected size of 2. The id must fit
  // 32 bits, while the count may use 64.
  static Result<void, JsonError> read(JsonReader& r, std::pair<uint32_t, uint64_t>& v) {
    if (r.peek() != '[') return unexpected(r.invalid_type("a tuple of size 2"));
    KORVEL_TRY(r.begin_array());
    // The elements are read inside a lambda so that its error returns meet in one place, where
    // settle handles them together with the closing bracket. A plain early return from read would
    // bypass that step.
    auto body = [&]() -> Result<void, JsonError> {
      // Both next_element calls share this flag, which is how the second call can tell that it is
      // no longer at the start of the array.
      bool first = true;
      if (!KORVEL_TRY(r.next_element(first))) {
        return unexpected(json::invalid_length_error(0, "a tuple of size 2"));
      }
      v.first = KORVEL_TRY(r.read_u32());
      if (!KORVEL_TRY(r.next_element(first))) {
        return unexpected(json::invalid_length_error(1, "a tuple of size 2"));
      }
      v.second = KORVEL_TRY(r.read_u64());
      return {};
    };
    // From here on the opening bracket has been consumed, so an error inside the pair goes through
    // settle before it is returned.
    if (auto e = body(); !e) return unexpected(r.settle(std::move(e.error()), ']'));
    return r.end_fixed_array(2);
  }
  static void write(std::string& out, const std::pair<uint32_t, uint64_t>& v) {
    out += '[';
    json::append_u64(out, v.first);
    out += ',';
    json::append_u64(out, v.second);
    out += ']';
  }
};

struct LabelCountsCodec {
  static Result<void, JsonError> read(JsonReader& r,
                                      std::vector<std::pair<uint32_t, uint64_t>>& v) {
    // The list is replaced, not extended. Entries are appended as they are read, so after a
    // failure the target holds those that came before the bad one.
    v.clear();
    return r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
      std::pair<uint32_t, uint64_t> entry;
      KORVEL_TRY(LabelCountCodec::read(r, entry));
      v.push_back(entry);
      return {};
    });
  }
  // Writes an array of arrays, for example [[1,10],[4,3]], and [] when there are no counts. The
  // order of the vector is kept, and label_counts_consistent depends on that order being ascending
  // by id.
  static void write(std::string& out, const std::vector<std::pair<uint32_t, uint64_t>>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      LabelCountCodec::write(out, v[i]);
    }
    out += ']';
  }
};

// The per-label counts need LabelCountsCodec because their entries are stored as bare pairs, not
// as objects with keys. The label_count and posting_count fields are the totals that
// label_counts_consistent compares them with.
constexpr json::Field<LabelIndexDescriptor> kLabelIndexFields[] = {
    json::field<&LabelIndexDescriptor::path>("path"),
    json::field<&LabelIndexDescriptor::size_bytes>("size_bytes"),
    json::field<&LabelIndexDescriptor::label_count>("label_count"),
    json::field<&LabelIndexDescriptor::posting_count>("posting_count"),
    json::field<&LabelIndexDescriptor::per_label_counts, LabelCountsCodec>("per_label_counts",
                                                                           Presence::Defaulted),
};
constexpr json::Record<LabelIndexDescriptor> kLabelIndexRecord{"struct LabelIndexDescriptor",
                                                               kLabelIndexFields};

constexpr json::Field<NodeLocatorDescriptor> kNodeLocatorFields[] = {
    json::field<&NodeLocatorDescriptor::path>("path"),
    json::field<&NodeLocatorDescriptor::size_bytes>("size_bytes"),
    json::field<&NodeLocatorDescriptor::entry_count>("entry_count"),
};
constexpr json::Record<NodeLocatorDescriptor> kNodeLocatorRecord{"struct NodeLocatorDescriptor",
                                                                 kNodeLocatorFields};

// Separates a stored null, which is a successful read with no descriptor, from a malformed record,
// which is an error. Callers must therefore test the result first and the optional second.
template <class R>
Result<std::optional<R>, JsonError> read_optional(JsonReader& r, const json::Record<R>& spec) {
  if (KORVEL_TRY(r.take_null())) return std::optional<R>();
  return std::optional<R>(KORVEL_TRY(json::read_record(r, spec)));
}

// Takes the element's codec from json::Codec instead of a record argument, unlike read_optional.
// The element type therefore has to be given at the call, as it cannot be deduced from the reader.
template <class R>
Result<std::vector<R>, JsonError> read_list(JsonReader& r) {
  std::vector<R> v;
  KORVEL_TRY(json::Codec<std::vector<R>>::read(r, v));
  return v;
}

}  // namespace

const char* property_index_format_name(PropertyIndexFormat f) {
  // Returning data() of the view is enough for a C string, because the names view whole literals
  // with a terminating zero.
  return PropertyIndexFormatSpellings::names[static_cast<size_t>(f)].data();
}

const char* equality_key_encoding_name(EqualityKeyEncoding e) {
  return EqualityKeyEncodingSpellings::names[static_cast<size_t>(e)].data();
}

namespace manifest {

// Takes a descriptor that is present. The matching decoder also accepts null, so a caller with no
// bloom filter has to write that null itself.
void encode_bloom_descriptor(std::string& out, const BloomDescriptor& d) {
  json::write_record(out, d, kBloomRecord);
}
void encode_unique_property_index(std::string& out, const UniquePropertyIndexDescriptor& d) {
  json::write_record(out, d, kUniqueRecord);
}
void encode_equality_index(std::string& out, const EqualityIndexDescriptor& d) {
  json::write_record(out, d, kEqualityRecord);
}
// Writes the counts as they are, without checking them against the totals.
void encode_label_index_descriptor(std::string& out, const LabelIndexDescriptor& d) {
  json::write_record(out, d, kLabelIndexRecord);
}
void encode_node_locator_descriptor(std::string& out, const NodeLocatorDescriptor& d) {
  json::write_record(out, d, kNodeLocatorRecord);
}

Result<std::optional<BloomDescriptor>, JsonError> decode_bloom_descriptor(JsonReader& r) {
  return read_optional(r, kBloomRecord);
}
Result<std::vector<UniquePropertyIndexDescriptor>, JsonError> decode_unique_property_indices(
    JsonReader& r) {
  return read_list<UniquePropertyIndexDescriptor>(r);
}
Result<std::vector<EqualityIndexDescriptor>, JsonError> decode_equality_property_indices(
    JsonReader& r) {
  return read_list<EqualityIndexDescriptor>(r);
}
Result<std::optional<LabelIndexDescriptor>, JsonError> decode_label_index_descriptor(
    JsonReader& r) {
  return read_optional(r, kLabelIndexRecord);
}
Result<std::optional<NodeLocatorDescriptor>, JsonError> decode_node_locator_descriptor(
    JsonReader& r) {
  return read_optional(r, kNodeLocatorRecord);
}

}  // namespace manifest

namespace json {

KORVEL_CATALOG_RECORD_CODEC(BloomDescriptor, kBloomRecord)
KORVEL_CATALOG_RECORD_CODEC(UniquePropertyIndexDescriptor, kUniqueRecord)
KORVEL_CATALOG_RECORD_CODEC(EqualityIndexDescriptor, kEqualityRecord)
KORVEL_CATALOG_RECORD_CODEC(LabelIndexDescriptor, kLabelIndexRecord)
KORVEL_CATALOG_RECORD_CODEC(NodeLocatorDescriptor, kNodeLocatorRecord)

}  // namespace json

// An empty per-label list is consistent and says nothing about labels.
bool label_counts_consistent(const LabelIndexDescriptor& index, uint64_t rows, size_t dictionary_size) {
  // With 10 rows and a dictionary of 5 labels, the counts [[0,10],[3,4]] pass when label_count is
  // 2 and posting_count is 14. The total may exceed the rows, since only the single counts are
  // bounded by them.
  const auto& counts = index.per_label_counts;
  if (counts.empty()) return true;
  // Once counts are present they must cover the whole index: a list shorter or longer than
  // label_count is refused, so a partial list is not mistaken for a full one.
  if (counts.size() != index.label_count) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const auto [id, n] = counts[i];
    // Ids must rise strictly, which rules out duplicates as well as disorder: [[3,4],[0,10]] and
    // [[3,4],[3,1]] both fail. The first entry has no predecessor and skips this test.
    if (i > 0 && counts[i - 1].first >= id) return false;
    // An id is a position in the dictionary, so with 5 labels the highest valid id is 4. A count
    // equal to the number of rows is still allowed.
    if (id >= dictionary_size || n > rows) return false;
    // Without the overflow test a wrapped sum could match by chance: two counts of 2^63 would add
    // up to 0 and agree with a posting_count of 0.
    if (__builtin_add_overflow(sum, n, &sum)) return false;
  }
  return sum == index.posting_count;
}

}  // namespace korvel
