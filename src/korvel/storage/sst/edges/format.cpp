/*
 * Writes and reads the fixed-layout records one field at a time, so struct padding and host byte
 * order never reach the stored bytes. Where a record has both encode_to and read, the two must
 * agree on field order and widths, since one changed field shifts all that follow it.
 */
#include "korvel/storage/sst/edges/format.h"

#include <cstring>

#include "korvel/core/little_endian.h"

namespace korvel::edges {

namespace {

void append_raw(std::string& out, const uint8_t* p, size_t n) {
  out.append(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// 8 + 1 + 1 + 2 + 4 + 3 × 16 = 64 bytes, which must stay equal to kHeaderSize.
void EdgeSstHeader::encode_to(std::string& out) const {
  out.append(kHeaderMagic);
  out.push_back(static_cast<char>(format_major));
  out.push_back(static_cast<char>(format_minor));
  le::append_u16(out, header_size);
  le::append_u32(out, flags);
  append_raw(out, edge_type_digest.data(), 16);
  append_raw(out, src_label_digest.data(), 16);
  append_raw(out, dst_label_digest.data(), 16);
}

// `p` points at the magic, not past it, so these offsets count from the start of the header.
EdgeSstHeader EdgeSstHeader::read(const uint8_t* p) {
  EdgeSstHeader h;
  h.format_major = p[8];
  h.format_minor = p[9];
  h.header_size = le::load_u16(p + 10);
  h.flags = le::load_u32(p + 12);
  std::memcpy(h.edge_type_digest.data(), p + 16, 16);
  std::memcpy(h.src_label_digest.data(), p + 32, 16);
  std::memcpy(h.dst_label_digest.data(), p + 48, 16);
  return h;
}

void SectionEntry::encode_to(std::string& out) const {
  le::append_u16(out, kind);
  le::append_u64(out, offset);
  le::append_u64(out, length);
  out.push_back(static_cast<char>(codec));
  out.push_back('\0');
  le::append_u64(out, xxh3);
  // The length is a single byte: a name of 256 bytes would be recorded as 0 and misplace the
  // entries after it.
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
}

void FixedTail::encode_to(std::string& out) const {
  le::append_u32(out, section_count);
  le::append_u64(out, key_count);
  le::append_u64(out, edge_count);
  out.push_back(static_cast<char>(offsets_bits));
  append_raw(out, min_key.bytes.data(), 16);
  append_raw(out, max_key.bytes.data(), 16);
  le::append_u64(out, min_lsn);
  le::append_u64(out, max_lsn);
  le::append_u64(out, schema_version_min);
  le::append_u64(out, schema_version_max);
}

// The single byte at 20 puts the later fields at odd offsets, so they have to be read without
// assuming alignment.
FixedTail FixedTail::read(const uint8_t* p) {
  FixedTail t;
  t.section_count = le::load_u32(p);
  t.key_count = le::load_u64(p + 4);
  t.edge_count = le::load_u64(p + 12);
  t.offsets_bits = p[20];
  t.min_key = NodeId::from_bytes(p + 21);
  t.max_key = NodeId::from_bytes(p + 37);
  t.min_lsn = le::load_u64(p + 53);
  t.max_lsn = le::load_u64(p + 61);
  t.schema_version_min = le::load_u64(p + 69);
  t.schema_version_max = le::load_u64(p + 77);
  return t;
}

void Trailer::encode_to(std::string& out) const {
  le::append_u64(out, footer_checksum);
  le::append_u32(out, footer_len);
  out.append(kTrailerMagic);
}

}  // namespace korvel::edges
