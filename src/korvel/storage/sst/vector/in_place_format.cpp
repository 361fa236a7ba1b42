/*
 * Lays a vector graph out as one contiguous byte string and opens such bytes again as pointers
 * into them. The encoder derives the searched rows, sizes and places the sections, copies the data
 * in, then writes the group digests and last the table digest, which covers them. The reader works
 * in the opposite direction: it bounds the section table, compares the table digest, and only then
 * interprets header fields and derives the sizes the sections must have. Both directions share
 * has_aux, row_bytes and InPlaceLayout::group_digest, so changing one of these changes the stored
 * format.
 */
#include "korvel/storage/sst/vector/in_place_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "korvel/ann/space.h"
#include "korvel/core/hash.h"
#include "korvel/core/saturating.h"

namespace korvel {

namespace {

// Rows, lists and digests are read where they lie, as the host's numbers.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Seven entries of 16 bytes fill 40 to 152, where the table digest begins, and its 8 bytes end at
// 160, the header size. A new section or header field moves all of these.
constexpr size_t kTableAt = 40;
constexpr size_t kTableDigestAt = 152;

// The values index the stored table and the positional size arrays below, so their order is part
// of the format.
enum Section : size_t { kMetric, kIds, kRows, kAux, kLists, kFilters, kDigests };

struct Span {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// memcpy lets `at` be unaligned for T; the caller keeps at + sizeof(T) within `out`.
template <class T>
void put_at(std::string& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof(T));
}

template <class T>
T get_at(std::span<const uint8_t> in, size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

// Rounds up to the next multiple of 64: 160 gives 223 / 64 = 3, so 192, and 192 stays 192. The
// saturating steps keep an oversized total large instead of letting it wrap to a small offset.
uint64_t align_up(uint64_t x) {
  return sat_mul((sat_add(x, kInPlaceSectionAlign - 1)) / kInPlaceSectionAlign, kInPlaceSectionAlign);
}

// Int8 points always carry a scale; f32 points carry a norm unless the metric is euclidean.
// Encoder and reader must agree on this, or the expected aux size differs.
bool has_aux(InPlaceStorage storage, std::string_view metric) {
  return storage == InPlaceStorage::Int8 || metric != kMetricEuclidean;
}

uint64_t row_bytes(InPlaceStorage storage, uint64_t row_dim) {
  return sat_mul(row_dim, storage == InPlaceStorage::F32 ? 4 : 1);
}

uint64_t digest_of(const uint8_t* p, uint64_t n) { return xxh3_64(std::span<const uint8_t>(p, n)); }

// The digest over [0, kTableDigestAt) and the sections that a search reads
// whole when it opens the object.
uint64_t table_digest(std::span<const uint8_t> bytes, const Span (&s)[kInPlaceSectionCount]) {
  // Hashing stops before the digest's own eight bytes. One running hash takes the sections in this
  // order, so reordering them changes the result.
  Xxh3 h;
  h.update(bytes.first(kTableDigestAt));
  for (Section k : {kMetric, kFilters, kDigests}) h.update(bytes.subspan(s[k].offset, s[k].size));
  return h.digest();
}

bool known_metric(std::string_view m) {
  return m == kMetricCosine || m == kMetricDot || m == kMetricDotMips || m == kMetricEuclidean;
}

}  // namespace

// Needs g < groups(), or `last - first` wraps. The last group may be short: with count 10 and
// group_shift 2, group 2 covers points 8 and 9, because min(10, 12) is 10.
uint64_t InPlaceLayout::group_digest(uint64_t g) const {
  const uint64_t first = g << group_shift;
  const uint64_t last = std::min(count, (g + 1) << group_shift);
  const uint64_t points = last - first;
  const uint64_t rb = row_bytes(storage, row_dim);
  uint64_t parts[4];
  parts[0] = digest_of(ids + first * 16, points * 16);
  parts[1] = digest_of(rows + first * rb, points * rb);
  // Without an aux section the digest of zero bytes stands in, so the outer hash always runs over
  // four words.
  parts[2] = aux == nullptr ? digest_of(nullptr, 0)
                            : digest_of(reinterpret_cast<const uint8_t*>(aux + first), points * 4);
  parts[3] = digest_of(reinterpret_cast<const uint8_t*>(lists + first * slots), points * slots * 4);
  return digest_of(reinterpret_cast<const uint8_t*>(parts), sizeof(parts));
}

// Needs `digests` to be set, as the reader does; the layout built inside the encoder leaves it
// null.
uint64_t InPlaceLayout::stored_digest(uint64_t g) const {
  uint64_t v;
  std::memcpy(&v, digests + g * 8, 8);
  return v;
}

Result<std::string, std::string> encode_in_place_vector_graph(const VectorGraphBody& body) {
  if constexpr (!kLittleEndian) return unexpected(std::string("in-place vector graphs need a little-endian host"));
  const uint64_t n = body.node_ids.size();
  // Counts and row widths are checked before anything is laid out, because the copies further down
  // take n rows of rb bytes without looking at the lengths again.
  if (body.storage.row_count() != n || body.adjacency.size() != n)
    return unexpected(std::string("vector graph body length mismatch"));
  const bool int8 = std::holds_alternative<VectorStorage::Int8>(body.storage.v);
  const InPlaceStorage storage = int8 ? InPlaceStorage::Int8 : InPlaceStorage::F32;

  // The searched rows and their norms, as a decoder of the stored body makes them.
  FloatRows searched;
  if (!int8) {
    const auto& f = std::get<VectorStorage::F32>(body.storage.v).vectors;
    for (size_t i = 0; i < n; ++i)
      if (f[i].size() != body.dim) return unexpected("vector graph row " + std::to_string(i) + " has the wrong width");
    searched = FloatRows::from_rows(body.dim, f);
    // The extension comes before the norms, since aux holds the norm of the searched row with its
    // extra component.
    if (body.metric == kMetricDotMips) searched = vector_graph::extend_for_mips(searched);
    if (body.metric != kMetricEuclidean) searched.fill_norms();
  } else {
    const auto& q = std::get<VectorStorage::Int8>(body.storage.v);
    if (q.scales.size() != n) return unexpected(std::string("vector graph int8 codes/scales mismatch"));
    for (size_t i = 0; i < n; ++i)
      if (q.codes[i].size() != body.dim) return unexpected("vector graph row " + std::to_string(i) + " has the wrong width");
  }
  const uint32_t row_dim = int8 ? body.dim : static_cast<uint32_t>(searched.dim);
  size_t longest = 0;
  for (const auto& list : body.adjacency) longest = std::max(longest, list.size());
  // Leaves room for the length word: longest + 1 must still fit in a u32.
  if (longest >= UINT32_MAX) return unexpected(std::string("vector graph adjacency list too long"));
  // Each row is as wide as the longest list plus its length word. Lists of 2, 5 and 3 neighbours
  // give 6 slots, 24 bytes per point; an empty graph gets 1, as the reader refuses 0.
  const uint32_t slots = static_cast<uint32_t>(longest + 1);

  const bool aux = has_aux(storage, body.metric);
  const uint64_t rb = row_bytes(storage, row_dim);
  const uint64_t per_point = sat_add(sat_add(16, rb), sat_add(aux ? 4 : 0, sat_mul(slots, 4)));
  // Rounds down to a power of two so that a point's group is a shift away. An int8 graph of width
  // 128 with 33 slots takes 16 + 128 + 4 + 132 = 280 bytes per point; 8192 / 280 = 29, and
  // bit_width(29) - 1 = 4 gives groups of 16. A point larger than the target gets a group of its
  // own.
  const uint64_t group_points = std::max<uint64_t>(1, kInPlaceGroupBytes / std::max<uint64_t>(per_point, 1));
  const uint32_t group_shift = static_cast<uint32_t>(std::bit_width(group_points) - 1);
  const uint64_t groups = (n + (uint64_t{1} << group_shift) - 1) >> group_shift;

  const std::string filters = encode_filter_postings(body.filters);
  Span s[kInPlaceSectionCount];
  const uint64_t sizes[kInPlaceSectionCount] = {
      body.metric.size(), sat_mul(n, 16), sat_mul(n, rb), aux ? sat_mul(n, 4) : 0,
      sat_mul(sat_mul(n, slots), 4), filters.size(), sat_mul(groups, 8)};
  uint64_t at = kInPlaceHeaderSize;
  for (size_t k = 0; k < kInPlaceSectionCount; ++k) {
    // A 6-byte metric occupies 192 to 198, so the ids start at 256.
    s[k] = {align_up(at), sizes[k]};
    at = sat_add(s[k].offset, s[k].size);
  }
  // A saturated total counts as too large, and the max_size test keeps the string constructor
  // below from throwing on length.
  if (at == kU64Max || at >= std::string().max_size())
    return unexpected("object of " + std::to_string(at) + " bytes exceeds the addressable size");

  // The zero fill settles the gaps between sections and the unused neighbour slots; those slots
  // are hashed with their group.
  std::string out(static_cast<size_t>(at), '\0');
  std::memcpy(out.data(), kInPlaceVectorGraphMagic.data(), kInPlaceVectorGraphMagic.size());
  put_at<uint32_t>(out, 8, body.dim);
  put_at<uint32_t>(out, 12, row_dim);
  put_at<uint32_t>(out, 16, static_cast<uint32_t>(storage));
  put_at<uint32_t>(out, 20, body.entry);
  put_at<uint64_t>(out, 24, n);
  put_at<uint32_t>(out, 32, slots);
  put_at<uint32_t>(out, 36, group_shift);
  for (size_t k = 0; k < kInPlaceSectionCount; ++k) {
    put_at<uint64_t>(out, kTableAt + 16 * k, s[k].offset);
    put_at<uint64_t>(out, kTableAt + 16 * k + 8, s[k].size);
  }

  char* base = out.data();
  std::memcpy(base + s[kMetric].offset, body.metric.data(), body.metric.size());
  for (uint64_t i = 0; i < n; ++i)
    std::memcpy(base + s[kIds].offset + 16 * i, body.node_ids[i].bytes.data(), 16);
  if (!int8) {
    // Skipped when empty, as the source pointer may then be null, which memcpy does not allow even
    // for zero bytes.
    if (n != 0) std::memcpy(base + s[kRows].offset, searched.values.data(), n * rb);
    if (aux && n != 0) std::memcpy(base + s[kAux].offset, searched.norms.data(), n * 4);
  } else {
    const auto& q = std::get<VectorStorage::Int8>(body.storage.v);
    for (uint64_t i = 0; i < n; ++i) std::memcpy(base + s[kRows].offset + rb * i, q.codes[i].data(), rb);
    if (n != 0) std::memcpy(base + s[kAux].offset, q.scales.data(), n * 4);
  }
  for (uint64_t i = 0; i < n; ++i) {
    const auto& list = body.adjacency[i];
    char* row = base + s[kLists].offset + uint64_t{4} * slots * i;
    const uint32_t len = static_cast<uint32_t>(list.size());
    std::memcpy(row, &len, 4);
    // With 6 slots, the list {7, 9} is stored as 2, 7, 9, 0, 0, 0.
    if (!list.empty()) std::memcpy(row + 4, list.data(), 4 * list.size());
  }
  std::memcpy(base + s[kFilters].offset, filters.data(), filters.size());

  // This view and the layout's pointers refer to out's buffer, so `out` must not be resized from
  // here on.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  // Only the fields that group_digest reads are filled in, so writing and checking go through the
  // same function.
  InPlaceLayout layout;
  layout.row_dim = row_dim;
  layout.storage = storage;
  layout.count = n;
  layout.slots = slots;
  layout.group_shift = group_shift;
  layout.ids = bytes.data() + s[kIds].offset;
  layout.rows = bytes.data() + s[kRows].offset;
  layout.aux = aux ? reinterpret_cast<const float*>(bytes.data() + s[kAux].offset) : nullptr;
  layout.lists = reinterpret_cast<const uint32_t*>(bytes.data() + s[kLists].offset);
  for (uint64_t g = 0; g < groups; ++g)
    put_at<uint64_t>(out, s[kDigests].offset + 8 * g, layout.group_digest(g));
  // Must come after the loop above, because it hashes the digests section.
  put_at<uint64_t>(out, kTableDigestAt, table_digest(bytes, s));
  return out;
}

Result<InPlaceLayout, std::string> read_in_place_layout(std::span<const uint8_t> bytes) {
  using Error = std::string;
  if constexpr (!kLittleEndian) return unexpected(Error("in-place vector graphs need a little-endian host"));
  if (bytes.size() < kInPlaceHeaderSize) return unexpected(Error("in-place vector graph header truncated"));
  if (std::memcmp(bytes.data(), kInPlaceVectorGraphMagic.data(), kInPlaceVectorGraphMagic.size()) != 0)
    return unexpected(Error("in-place vector graph magic mismatch"));
  // An 8-aligned start plus section offsets that are multiples of 8 makes the float and u32
  // pointers below properly aligned.
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0)
    return unexpected(Error("in-place vector graph bytes are not aligned"));

  Span s[kInPlaceSectionCount];
  for (size_t k = 0; k < kInPlaceSectionCount; ++k) {
    s[k] = {get_at<uint64_t>(bytes, kTableAt + 16 * k), get_at<uint64_t>(bytes, kTableAt + 16 * k + 8)};
    // Bounds come first because table_digest slices the sections by these values. The sum
    // saturates, so an offset and size that would wrap still fail the comparison.
    if (s[k].offset % 8 != 0 || s[k].offset < kInPlaceHeaderSize || sat_add(s[k].offset, s[k].size) > bytes.size())
      return unexpected(Error("in-place vector graph section " + std::to_string(k) + " out of bounds"));
  }
  if (table_digest(bytes, s) != get_at<uint64_t>(bytes, kTableDigestAt))
    return unexpected(Error("in-place vector graph header digest mismatch"));

  InPlaceLayout l;
  l.dim = get_at<uint32_t>(bytes, 8);
  l.row_dim = get_at<uint32_t>(bytes, 12);
  const uint32_t storage = get_at<uint32_t>(bytes, 16);
  l.entry = get_at<uint32_t>(bytes, 20);
  l.count = get_at<uint64_t>(bytes, 24);
  l.slots = get_at<uint32_t>(bytes, 32);
  l.group_shift = get_at<uint32_t>(bytes, 36);
  l.metric.assign(reinterpret_cast<const char*>(bytes.data() + s[kMetric].offset), s[kMetric].size);

  // Tested as a plain integer before the cast, so the enum holds only its two named values.
  if (storage > 1) return unexpected(Error("in-place vector graph storage " + std::to_string(storage) + " unknown"));
  l.storage = static_cast<InPlaceStorage>(storage);
  if (!known_metric(l.metric)) return unexpected("vector graph unknown metric: " + l.metric);
  if (l.storage == InPlaceStorage::Int8 && l.metric != kMetricCosine)
    return unexpected(Error("vector graph int8 storage requires the cosine metric"));
  const uint32_t want_row_dim = l.metric == kMetricDotMips && l.storage == InPlaceStorage::F32 ? l.dim + 1 : l.dim;
  // The second test catches a dim of UINT32_MAX, where dim + 1 wraps to 0.
  if (l.row_dim != want_row_dim || l.row_dim < l.dim) return unexpected(Error("in-place vector graph row width mismatch"));
  if (l.count > UINT32_MAX) return unexpected(Error("vector graph exceeds the u32 ordinal space"));
  // An empty graph must name entry 0; with 5 points the entry may be 0 to 4.
  if (l.count > 0 ? l.entry >= l.count : l.entry != 0) return unexpected(Error("vector graph entry out of range"));
  if (l.slots == 0) return unexpected(Error("in-place vector graph has no list slots"));
  // Has to precede groups(), whose shifts are defined only for amounts below 64.
  if (l.group_shift > 31) return unexpected(Error("in-place vector graph group size out of range"));

  const bool aux = has_aux(l.storage, l.metric);
  // Metric and filters have no size derivable from the header, so they are compared with
  // themselves and pass. The others must match exactly: 10 points with 6 slots need 240 bytes of
  // lists.
  const uint64_t want[kInPlaceSectionCount] = {
      s[kMetric].size, sat_mul(l.count, 16), sat_mul(l.count, row_bytes(l.storage, l.row_dim)),
      aux ? sat_mul(l.count, 4) : 0, sat_mul(sat_mul(l.count, l.slots), 4), s[kFilters].size,
      sat_mul(l.groups(), 8)};
  for (size_t k = 0; k < kInPlaceSectionCount; ++k)
    if (s[k].size != want[k])
      return unexpected(Error("in-place vector graph section " + std::to_string(k) + " has the wrong size"));

  auto filters = decode_filter_postings(bytes.subspan(s[kFilters].offset, s[kFilters].size));
  if (!filters) return unexpected("vector graph filters decode failed: " + filters.error().message);
  l.filters = std::move(*filters);
  l.ids = bytes.data() + s[kIds].offset;
  l.rows = bytes.data() + s[kRows].offset;
  l.aux = aux ? reinterpret_cast<const float*>(bytes.data() + s[kAux].offset) : nullptr;
  l.lists = reinterpret_cast<const uint32_t*>(bytes.data() + s[kLists].offset);
  l.digests = bytes.data() + s[kDigests].offset;
  return l;
}

}  // namespace korvel
