// The vault walk: finds the note files (".md", ".markdown") under a vault
// directory and reads them whole. Directories whose name begins with "."
// and directories named "_templates" are skipped with everything below
// them. The walk never leaves the vault: directory links are not followed,
// and a file link is read only when it resolves to a file inside the
// vault root (links leading elsewhere are skipped).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/core/result.h"

namespace korvel {
class ReadContext;
}

namespace korvel::parse {

struct VaultFile {
  std::string path;     // relative to the vault root, "/"-separated
  std::string content;  // the whole file, valid UTF-8
};

struct WalkError {
  std::string context;  // "listing {directory}" or "reading {file}"
  std::string cause;    // the system's or the decoder's description
  std::string to_string() const { return context + ": " + cause; }
};

// Directory levels below the directory a walk starts in.
inline constexpr size_t kMaxWalkDepth = 128;

// Appends one VaultFile per note file under `dir` to `out`, in the order
// the directory listings give them, recursing into subdirectories as they
// come. Paths are made relative to `root` (the full path when outside it),
// with invalid UTF-8 replaced by U+FFFD and "\" turned into "/". The first
// failure to list a directory or read a note file (also a note file that
// is not UTF-8, or not a regular file: FIFOs, sockets and devices are
// refused without being opened) ends the walk; the error names the path.
// A stop of `ctx`, tested before each directory entry, ends it too.
Result<void, WalkError> walk_vault(const std::filesystem::path& dir,
                                   const std::filesystem::path& root,
                                   std::vector<VaultFile>& out, const ReadContext* ctx = nullptr);

}  // namespace korvel::parse
