// The edge SST object: a 64-byte header, the section bodies end to end, a
// section table, an 85-byte fixed tail and a 20-byte trailer (footer
// checksum, footer length, trailing magic). Everything after the header is
// found through the trailer. All integers are little-endian.
//
// The structs here only lay out and read back fields; EdgeSst::open does the
// validation and EdgeSstWriter::finish the assembly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/core/node_id.h"

namespace korvel::edges {

// "QZEDGE" names the format; the two bytes after it tell the header
// (zeros) from the trailer (0xFE 0xEF), so a reader that finds one where it
// expects the other fails on the magic.
inline constexpr std::string_view kHeaderMagic{"QZEDGE\0\0", 8};
inline constexpr std::string_view kTrailerMagic{"QZEDGE\xFE\xEF", 8};
inline constexpr size_t kMagicSize = 8;

inline constexpr uint8_t kFormatMajor = 1;
inline constexpr uint8_t kFormatMinor = 0;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kFixedTailSize = 85;
inline constexpr size_t kTrailerSize = 20;
// Kind, offset, length, codec, reserved, checksum and the name-length byte.
inline constexpr size_t kSectionEntryFixedSize = 29;
inline constexpr size_t kMaxSectionNameBytes = 255;

// Header flag bits.
inline constexpr uint32_t kFlagHasProperties = 0x1;
inline constexpr uint32_t kFlagHasTombstones = 0x2;
inline constexpr uint32_t kFlagWideKey = 0x4;
inline constexpr uint32_t kFlagInverse = 0x8;
inline constexpr uint32_t kMaxFlags = 0xF;

enum class SectionKind : uint16_t {
  KeyIds = 0x0001,
  Offsets = 0x0002,
  Partners = 0x0003,
  PerEdgeLsn = 0x0004,
  PerEdgeTombstones = 0x0005,
  FenceIndex = 0x0006,
  PropertyStream = 0x0100,
};

inline constexpr uint8_t kCodecRaw = 0;
inline constexpr uint8_t kCodecZstd = 1;

// Partner block tags.
inline constexpr uint8_t kDenseTag = 0x10;
inline constexpr uint8_t kSplitTag = 0x01;

inline constexpr size_t kNodeIdSize = 16;
inline constexpr size_t kLsnSize = 8;

// Writer defaults.
inline constexpr uint64_t kDefaultSplitLimit = 1024;
inline constexpr uint64_t kDefaultFenceMinKeys = 65536;
inline constexpr uint32_t kDefaultFenceStride = 256;
inline constexpr size_t kPropertyBatchRows = 1024;
inline constexpr int kStreamZstdLevel = 3;
inline constexpr uint8_t kDefaultBloomBitsPerKey = 10;
// Smaller SSTs are cheap enough to open that a bloom sidecar is not worth
// its object.
inline constexpr uint64_t kBloomMinSstBytes = 262144;
inline constexpr std::string_view kOverflowColumn = "__overflow_json";

// A fence entry: key id and its byte position in key_ids.
inline constexpr size_t kFenceHeaderSize = 8;
inline constexpr size_t kFenceEntrySize = 24;

using Digest16 = std::array<uint8_t, 16>;

struct EdgeSstHeader {
  uint8_t format_major = kFormatMajor;
  uint8_t format_minor = kFormatMinor;
  uint16_t header_size = kHeaderSize;
  uint32_t flags = 0;
  Digest16 edge_type_digest{};
  Digest16 src_label_digest{};
  Digest16 dst_label_digest{};

  // Appends the 64 header bytes, magic first.
  void encode_to(std::string& out) const;
  // Reads the fields after the magic from 64 bytes, unchecked.
  static EdgeSstHeader read(const uint8_t* p);
};

// One section-table entry; `reserved` is always written as 0.
struct SectionEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t xxh3 = 0;
  uint16_t kind = 0;
  uint8_t codec = kCodecRaw;

  size_t encoded_size() const { return kSectionEntryFixedSize + name.size(); }
  // The caller has checked that the name fits in 255 bytes.
  void encode_to(std::string& out) const;
};

struct FixedTail {
  uint32_t section_count = 0;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint8_t offsets_bits = 24;
  NodeId min_key{};
  NodeId max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;

  void encode_to(std::string& out) const;
  static FixedTail read(const uint8_t* p);
};

struct Trailer {
  uint64_t footer_checksum = 0;
  uint32_t footer_len = 0;

  void encode_to(std::string& out) const;
};

}  // namespace korvel::edges
