// The vector-graph object laid out to be searched where it lies (a map of the
// store's file, or the fetched bytes): a fixed header, then sections at
// 64-byte aligned offsets holding fixed-width rows, so that point p's id, row
// and neighbour list are found by arithmetic alone and a search touches only
// the points it reaches.
//
//   "KORVVG05" header sections...
//
// Header, little-endian, kInPlaceHeaderSize bytes:
//    0  magic
//    8  u32 dim            stored vector width
//   12  u32 row_dim        width of a searched row (dim + 1 for "dot-mips")
//   16  u32 storage        0 = f32 rows, 1 = int8 codes
//   20  u32 entry
//   24  u64 count          points
//   32  u32 slots          u32 per adjacency row: its length, then neighbours
//   36  u32 group_shift    points per digest group = 1 << group_shift
//   40  7 x (u64 offset, u64 size): metric, ids, rows, aux, lists, filters,
//       digests
//  152  u64 table digest   XXH3-64 of bytes [0, 152), then the metric,
//                          filters and digests sections
//
// Sections: metric (the word, as in "KORVVG04"); ids (16 bytes per point);
// rows (row_dim f32 per point, the stored vector first, or dim int8 codes);
// aux (per point one f32: the searched row's norm for f32 rows under a
// cosine-ordered metric, the scale for int8 codes; empty for euclidean);
// lists (slots u32 per point); filters (the postings, encoded as the
// "KORVVG04" body's last element); digests (per group one u64: XXH3-64 of the
// four XXH3-64 digests of the group's ids, rows, aux and lists slices, as
// little-endian u64). Points whose group digest was not checked are never
// trusted; a group is checked when a search first reaches one of its points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/storage/sst/vector/format.h"

namespace korvel {

inline constexpr std::string_view kInPlaceVectorGraphMagic = "KORVVG05";
inline constexpr size_t kInPlaceHeaderSize = 160;
inline constexpr size_t kInPlaceSectionAlign = 64;
inline constexpr size_t kInPlaceSectionCount = 7;
// Groups of about this many bytes: a search's first visit to a point checks
// little more than the point itself.
inline constexpr uint64_t kInPlaceGroupBytes = 8192;

enum class InPlaceStorage : uint32_t { F32 = 0, Int8 = 1 };

// A checked view of an object's header and sections. The pointers point into
// the bytes it was read from; the object's sections are in bounds, sized for
// its count and aligned for their element types, and its table digest holds.
// Rows, ids and lists are not checked here: see group_digest.
struct InPlaceLayout {
  uint32_t dim = 0;
  uint32_t row_dim = 0;
  InPlaceStorage storage = InPlaceStorage::F32;
  uint32_t entry = 0;
  uint64_t count = 0;
  uint32_t slots = 1;
  uint32_t group_shift = 0;
  std::string metric;
  const uint8_t* ids = nullptr;
  const uint8_t* rows = nullptr;    // f32 or int8 by `storage`
  const float* aux = nullptr;       // null when the section is empty
  const uint32_t* lists = nullptr;
  const uint8_t* digests = nullptr;
  FilterPostings filters;

  uint64_t groups() const { return (count + (uint64_t{1} << group_shift) - 1) >> group_shift; }
  // The digest of group g (< groups()) computed from its slices, and the one
  // the object stores for it.
  uint64_t group_digest(uint64_t g) const;
  uint64_t stored_digest(uint64_t g) const;
};

// "KORVVG05" and the sections of a body whose rows all have `dim`
// components (f32) or codes (int8), with its searched rows and norms derived
// as a decoder of "KORVVG04" derives them. Fails only when the size cannot be
// addressed.
Result<std::string, std::string> encode_in_place_vector_graph(const VectorGraphBody& body);

// The layout of an object that starts with kInPlaceVectorGraphMagic. `bytes`
// must start at an address aligned to 8. Errors name the fault.
Result<InPlaceLayout, std::string> read_in_place_layout(std::span<const uint8_t> bytes);

}  // namespace korvel
