#include "korvel/storage/objstore/object_name_limits.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace korvel::object_name_limits {

namespace {

// Levels are decimal in keys; the widest one bounds them all.
constexpr uint32_t kWidestLevel = std::numeric_limits<uint32_t>::max();
// More than the fixed text any SST or sidecar name adds around its names.
constexpr size_t kFixedFileText = 64;
// "/sst/level<L>/" with the widest level.
constexpr size_t kSstDirText = 21;
// Encoding turns one byte into at most three.
constexpr size_t kEncodedPerByte = 3;
constexpr size_t kShownCharacters = 32;

// Every file name built from the name; the id's text has the same length
// for every id.
std::vector<std::string> file_names(NameUse use, std::string_view name, std::string_view label) {
  using namespace sst_file;
  const Uuid id{};
  std::vector<std::string> out;
  switch (use) {
    case NameUse::Label:
      out.push_back(nodes(id, name));
      out.push_back(bloom(id, BloomOwner::Nodes, name));
      break;
    case NameUse::EdgeType:
      for (EdgeDir dir : {EdgeDir::Fwd, EdgeDir::Inv}) {
        out.push_back(edges(id, dir, name, false));
        out.push_back(edges(id, dir, name, true));
        out.push_back(*edge_point_index(out.back()));
      }
      out.push_back(bloom(id, BloomOwner::EdgesFwd, name));
      out.push_back(bloom(id, BloomOwner::EdgesInv, name));
      break;
    case NameUse::IndexedProperty:
      // A flush writes the sidecars with the empty scope, a compaction keeps
      // its group's scope, which may be the label.
      for (std::string_view scope : {std::string_view(), label}) {
        for (bool paged : {false, true}) {
          out.push_back(unique_index(id, scope, name, paged));
          out.push_back(equality_index(id, scope, name, paged));
        }
      }
      break;
    case NameUse::VectorIndex:
      out.push_back(vector_graph(id, name));
      break;
    case NameUse::TextIndex:
      out.push_back(text_index(id, name));
      break;
  }
  return out;
}

const char* what_of(NameUse use) {
  switch (use) {
    case NameUse::Label: return "label";
    case NameUse::EdgeType: return "edge type";
    case NameUse::IndexedProperty: return "property name";
    case NameUse::VectorIndex: return "vector index name";
    case NameUse::TextIndex: return "full-text index name";
  }
  return "name";
}

// The first characters of a name (whole UTF-8 sequences), "…" marking a cut.
std::string shown(std::string_view name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(name[i]) & 0xC0) != 0x80;
    if (starts_character && chars++ == kShownCharacters) return std::string(name.substr(0, i)) + "…";
  }
  return std::string(name);
}

}  // namespace

ObjectNameSize longest_object_name(const NamespacePaths& paths, NameUse use, std::string_view name,
                                   std::string_view label) {
  const std::string dir = paths.object_path({"sst", "level" + std::to_string(kWidestLevel)});
  ObjectNameSize out;
  for (const std::string& file : file_names(use, name, label)) {
    const std::string key = paths.sst_object(kWidestLevel, file);
    out.key = std::max(out.key, key.size());
    // The key is the directory, "/" and the file name's elements (a "/"
    // inside a name adds one).
    std::string_view rest = std::string_view(key).substr(dir.size() + 1);
    for (size_t start = 0; start <= rest.size();) {
      const size_t slash = std::min(rest.find('/', start), rest.size());
      out.file_name = std::max(out.file_name, slash - start);
      start = slash + 1;
    }
  }
  return out;
}

Result<void, CoreError> check_name(const NamespacePaths& paths, NameUse use, std::string_view name,
                                   std::string_view label) {
  // Short names (nearly all) fit whatever their bytes encode to.
  const size_t element_bound = kEncodedPerByte * (name.size() + label.size()) + kFixedFileText;
  const size_t key_bound =
      kEncodedPerByte * (paths.prefix.size() + paths.ns.size()) + 1 + kSstDirText + element_bound;
  if (element_bound <= kMaxFileName && key_bound <= kMaxObjectKey) return {};

  const ObjectNameSize size = longest_object_name(paths, use, name, label);
  std::string limit;
  if (size.file_name > kMaxFileName) {
    limit = std::to_string(kMaxFileName) + " bytes (the file-name limit of local stores)";
  } else if (size.key > kMaxObjectKey) {
    limit = std::to_string(kMaxObjectKey) + " bytes (the object-key limit of S3, GCS and Azure)";
  } else {
    return {};
  }
  return unexpected(CoreError::type(std::string(what_of(use)) + " `" + shown(name) +
                                    "` is too long: object names built from it would exceed " + limit));
}

}  // namespace korvel::object_name_limits
