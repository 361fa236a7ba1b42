#include "korvel/storage/sst/edges/format.h"

#include <cstring>

#include "korvel/core/little_endian.h"

namespace korvel::edges {

namespace {

void append_raw(std::string& out, const uint8_t* p, size_t n) {
  out.append(reinterpret_cast<const char*>(p), n);
}

}  // namespace

void EdgeSstHeader::encode_to(std::string& out) const {
  out.append(kHeaderMagic);
  out.push_back(static_cast<char>(format_major));
  out.push_back(static_cast<char>(format_minor));
  le::append<uint16_t>(out, header_size);
  le::append<uint32_t>(out, flags);
  append_raw(out, edge_type_digest.data(), 16);
  append_raw(out, src_label_digest.data(), 16);
  append_raw(out, dst_label_digest.data(), 16);
}

EdgeSstHeader EdgeSstHeader::read(const uint8_t* p) {
  EdgeSstHeader h;
  h.format_major = p[8];
  h.format_minor = p[9];
  h.header_size = le::load<uint16_t>(p + 10);
  h.flags = le::load<uint32_t>(p + 12);
  std::memcpy(h.edge_type_digest.data(), p + 16, 16);
  std::memcpy(h.src_label_digest.data(), p + 32, 16);
  std::memcpy(h.dst_label_digest.data(), p + 48, 16);
  return h;
}

void SectionEntry::encode_to(std::string& out) const {
  le::append<uint16_t>(out, kind);
  le::append<uint64_t>(out, offset);
  le::append<uint64_t>(out, length);
  out.push_back(static_cast<char>(codec));
  out.push_back('\0');
  le::append<uint64_t>(out, xxh3);
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
}

void FixedTail::encode_to(std::string& out) const {
  le::append<uint32_t>(out, section_count);
  le::append<uint64_t>(out, key_count);
  le::append<uint64_t>(out, edge_count);
  out.push_back(static_cast<char>(offsets_bits));
  append_raw(out, min_key.bytes.data(), 16);
  append_raw(out, max_key.bytes.data(), 16);
  le::append<uint64_t>(out, min_lsn);
  le::append<uint64_t>(out, max_lsn);
  le::append<uint64_t>(out, schema_version_min);
  le::append<uint64_t>(out, schema_version_max);
}

FixedTail FixedTail::read(const uint8_t* p) {
  FixedTail t;
  t.section_count = le::load<uint32_t>(p);
  t.key_count = le::load<uint64_t>(p + 4);
  t.edge_count = le::load<uint64_t>(p + 12);
  t.offsets_bits = p[20];
  t.min_key = NodeId::from_bytes(p + 21);
  t.max_key = NodeId::from_bytes(p + 37);
  t.min_lsn = le::load<uint64_t>(p + 53);
  t.max_lsn = le::load<uint64_t>(p + 61);
  t.schema_version_min = le::load<uint64_t>(p + 69);
  t.schema_version_max = le::load<uint64_t>(p + 77);
  return t;
}

void Trailer::encode_to(std::string& out) const {
  le::append<uint64_t>(out, footer_checksum);
  le::append<uint32_t>(out, footer_len);
  out.append(kTrailerMagic);
}

}  // namespace korvel::edges
