/*
 * Turns raw names into encoded object keys and tests whether a finished key belongs to an SST or
 * sidecar. The sst_file functions and numbered() only concatenate raw text; object_path then joins
 * such names to the prefix and namespace, and append_encoded_parts splits the result at "/" and
 * encodes each piece. Text must be encoded exactly once, because "%" is itself escaped: a second
 * pass would turn "%23" into "%2523". Shared state is limited to constant tables.
 */
#include "korvel/storage/objstore/paths.h"

#include <array>

#include "korvel/core/int_text.h"

namespace korvel {

namespace {

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b >= 0x7F;
  // "/" is marked although append_encoded_parts has already split there, so a part given directly
  // to append_encoded_key_part cannot add a key level.
  for (unsigned char c : std::string_view("\"#%*/<>?[\\]^`{|}~")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kEscape = make_escape_table();

// Splits text at "/", drops empty pieces and appends each remaining piece
// encoded, the pieces joined with "/". `out` may already hold encoded parts.
void append_encoded_parts(std::string& out, std::string_view text) {
  size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop. "a//b/" gives "a", "", "b" and "",
  // and so appends "a/b".
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view piece = text.substr(pos, slash - pos);
    if (!piece.empty()) {
      // A non-empty out gets the separator first, so the root "db/ns" and the part "wal" become
      // "db/ns/wal", while an empty out gets no leading slash.
      if (!out.empty()) out += '/';
      append_encoded_key_part(out, piece);
    }
    pos = slash + 1;
  }
}

std::string numbered(std::string_view lead, uint64_t n, std::string_view tail) {
  std::string s;
  s.reserve(lead.size() + 16 + tail.size());
  s += lead;
  append_hex(s, n, 16);
  s += tail;
  return s;
}

}  // namespace

void append_encoded_key_part(std::string& out, std::string_view part) {
  // Dots are not in the escape table, so only a part that is exactly "." or ".." is rewritten;
  // "a.b" and "..." pass unchanged.
  if (part == ".") {
    out += "%2E";
    return;
  }
  if (part == "..") {
    out += "%2E%2E";
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned, as a negative char would index outside the table. 0xC3 becomes
  // "%C3": its high four bits are 12, its low four 3.
  for (unsigned char c : part) {
    if (kEscape[c]) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string NamespacePaths::object_path(std::initializer_list<std::string_view> segments) const {
  return object_path(std::span<const std::string_view>(segments.begin(), segments.size()));
}

std::string NamespacePaths::object_path(std::span<const std::string_view> segments) const {
  std::string joined;
  joined.reserve(64);
  if (!prefix.empty()) {
    joined += prefix;
    joined += '/';
  }
  joined += ns;
  for (std::string_view s : segments) {
    joined += '/';
    joined += s;
  }
  std::string key;
  key.reserve(joined.size());
  append_encoded_parts(key, joined);
  return key;
}

std::string NamespacePaths::wal_segment(uint64_t seq) const {
  std::string name = numbered("", seq, ".wal");
  return object_path({"wal", name});
}

std::string NamespacePaths::manifest_pointer(uint64_t version) const {
  std::string name = numbered("p", version, ".json");
  return object_path({"manifest", "pointer", name});
}

std::string NamespacePaths::manifest_body(uint64_t version) const {
  std::string name = numbered("v", version, ".json");
  return object_path({"manifest", name});
}

// The file name goes in raw and should hold no "/": a slash would add a key level, and
// is_sst_object_key would then look for the object id in the wrong part.
std::string NamespacePaths::sst_object(uint32_t level, std::string_view file_name) const {
  std::string level_part = "level" + std::to_string(level);
  return object_path({"sst", level_part, file_name});
}

std::string NamespacePaths::resolve_descriptor_path(std::string_view descriptor_path) const {
  return object_path({descriptor_path});
}

std::string resolve_descriptor_path(std::string_view namespace_root,
                                    std::string_view descriptor_path) {
  // The root is copied as it stands, since its "%" signs are already escapes. An empty descriptor
  // path returns it unchanged.
  std::string key(namespace_root);
  append_encoded_parts(key, descriptor_path);
  return key;
}

std::string sst_descriptor_path(uint32_t level, std::string_view file_name) {
  std::string s = "sst/level" + std::to_string(level);
  s += '/';
  s += file_name;
  return s;
}

// Parses from the right, so the depth of the prefix does not matter: for
// "a/ns/sst/level2/<id>-x.csr", level is "level2" and rest is "a/ns/sst".
bool is_sst_object_key(std::string_view key) {
  const size_t name_at = key.rfind('/');
  if (name_at == std::string_view::npos) return false;
  const std::string_view name = key.substr(name_at + 1);
  const std::string_view dirs = key.substr(0, name_at);
  const size_t level_at = dirs.rfind('/');
  if (level_at == std::string_view::npos) return false;
  const std::string_view level = dirs.substr(level_at + 1);
  const std::string_view rest = dirs.substr(0, level_at);
  // The slash in the suffix test keeps a part such as "xsst" from matching.
  if (rest != "sst" && !rest.ends_with("/sst")) return false;
  // "level" alone has 5 characters, so at least one digit must follow.
  if (!level.starts_with("level") || level.size() == 5) return false;
  for (char c : level.substr(5))
    if (c < '0' || c > '9') return false;
  // <8>-<4>-<4>-<4>-<12> lower-case hex digits, then "-".
  constexpr size_t kIdChars = 36;
  // The length test comes first so that name[36] exists.
  if (name.size() <= kIdChars || name[kIdChars] != '-') return false;
  for (size_t i = 0; i < kIdChars; ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace sst_file {

namespace {

// Each caller's first piece starts with "-", the character is_sst_object_key expects right after
// the id.
std::string with_id(const Uuid& id, std::initializer_list<std::string_view> rest) {
  std::string s;
  s.reserve(64);
  id.append_to(s);
  for (std::string_view r : rest) s += r;
  return s;
}

std::string_view edge_word(EdgeDir dir) { return dir == EdgeDir::Fwd ? "-edges-fwd-" : "-edges-inv-"; }

}  // namespace

std::string nodes(const Uuid& id, std::string_view scope) {
  if (scope.empty()) return with_id(id, {"-nodes.parquet"});
  return with_id(id, {"-nodes-", scope, ".parquet"});
}

std::string bloom(const Uuid& id, BloomOwner owner, std::string_view scope) {
  std::string_view word = owner == BloomOwner::Nodes      ? "-nodes-"
                          : owner == BloomOwner::EdgesFwd ? "-edges-fwd-"
                                                          : "-edges-inv-";
  return with_id(id, {word, scope, ".bloom"});
}

std::string label_index(const Uuid& id) { return with_id(id, {"-nodes.labelidx.bin"}); }

std::string node_locator(const Uuid& id) { return with_id(id, {"-nodes.nloc2"}); }

std::string unique_index(const Uuid& id, std::string_view scope, std::string_view property,
                         bool paged) {
  return with_id(id, {"-nodes-", scope, ".idx_", property, paged ? ".pidx" : ".bin"});
}

std::string equality_index(const Uuid& id, std::string_view scope, std::string_view property,
                           bool paged) {
  return with_id(id, {"-nodes-", scope, ".eqidx_", property, paged ? ".pidx" : ".bin"});
}

std::string edges(const Uuid& id, EdgeDir dir, std::string_view scope, bool edge_point) {
  return with_id(id, {edge_word(dir), scope, edge_point ? ".ep.csr" : ".csr"});
}

std::optional<std::string> edge_point_index(std::string_view edge_sst_name) {
  // Must stay equal to the suffix edges() writes when edge_point is set. "x.ep.csr" yields
  // "x.epidx", while a plain "x.csr" yields nullopt.
  constexpr std::string_view kTail = ".ep.csr";
  if (!edge_sst_name.ends_with(kTail)) return std::nullopt;
  std::string s(edge_sst_name.substr(0, edge_sst_name.size() - kTail.size()));
  s += ".epidx";
  return s;
}

std::string text_index(const Uuid& id, std::string_view name) {
  return with_id(id, {"-text-index-", name, ".ft"});
}

std::string vector_graph(const Uuid& id, std::string_view name) {
  return with_id(id, {"-vector-graph-", name, ".vg"});
}

}  // namespace sst_file

}  // namespace korvel
