/*
 * Makes, prints and parses ids by passing the same 16 bytes through Uuid, so the text format is
 * decided there alone.
 */
#include "korvel/core/node_id.h"

#include "korvel/core/uuid.h"

namespace korvel {

namespace {
// Shifting instead of copying memory gives the same word on any host: bytes ending 01 02 after six
// zeros yield 0x0102.
uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

NodeId NodeId::new_v7() { return NodeId{Uuid::new_v7().bytes}; }

uint64_t NodeId::hi() const { return load_be64(bytes.data()); }
uint64_t NodeId::lo() const { return load_be64(bytes.data() + 8); }

std::string NodeId::to_string() const { return Uuid{bytes}.to_string(); }

std::string NodeId::debug_string() const {
  std::string out = "NodeId(";
  Uuid{bytes}.append_to(out);
  out += ')';
  return out;
}

Result<NodeId, CoreError> parse_node_id(std::string_view text) {
  auto parsed = parse_uuid(text);
  if (!parsed) return unexpected(CoreError::invalid_id("NodeId: " + parsed.error()));
  return NodeId{parsed->bytes};
}

}  // namespace korvel
