/*
 * Walks a directory tree depth first and collects the text of its note files. walk_vault opens the
 * start directory and hands the descriptor to Walker, whose walk lists a directory in full,
 * recurses into subdirectories and sends note names to read_note, which uses open_link for
 * symbolic links. Children are opened relative to their parent's descriptor, and an opened file is
 * checked again through its own. The first WalkError unwinds the whole recursion; files appended
 * before it stay in the output.
 */
#include "korvel/markdown/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "korvel/core/read_context.h"
#include "korvel/core/utf8.h"

namespace korvel::parse {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns one descriptor and closes it on destruction; -1 stands for nothing to close, which is the
// state release leaves behind.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr std::string_view kNotRegular = "not a regular file";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A note file's extension is exactly "md" or "markdown": the text after
// the last ".", where a "." that starts the name does not count.
bool is_note_name(std::string_view name) {
  // "a.b.md" has the extension "md", ".md" is refused because its dot is at 0, and "A.MD" is
  // refused because case counts.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

// Splits a path so that different spellings compare equal: "/v//a/./b" gives "/", "v", "a", "b".
// The leading "/" is a component of its own, which keeps absolute and relative paths apart. ".."
// is kept as it is. The views point into the argument.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string relative_path(std::string_view full, std::string_view root) {
  const auto f = components(full), r = components(root);
  std::string out;
  // Comparing whole components keeps "/vault2/a.md" from counting as inside "/vault", which a
  // plain string prefix would allow.
  if (r.size() <= f.size() && std::equal(r.begin(), r.end(), f.begin())) {
    for (size_t i = r.size(); i < f.size(); ++i) {
      if (!out.empty()) out += '/';
      out += f[i];
    }
  } else {
    out = full;
  }
  out = utf8::lossy(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // An empty dir adds no slash, since that would turn a relative name into an absolute one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

struct Entry {
  std::string name;
  // The d_type from readdir, which some file systems leave as DT_UNKNOWN.
  unsigned char type;
};

class Walker {
 public:
  Walker(std::string root, std::vector<VaultFile>& out, const ReadContext* ctx)
      : root_(std::move(root)), out_(out), ctx_(ctx) {
    // If the root cannot be resolved, canonical_root_ stays empty and open_link then treats every
    // link as leading outside.
    if (char* canonical = ::realpath(root_.c_str(), nullptr)) {
      canonical_root_ = canonical;
      std::free(canonical);
    }
  }

  // Takes ownership of fd. The directory stays open while its subdirectories are visited, so the
  // walk holds about one descriptor per level, which the depth limit bounds.
  Result<void, WalkError> walk(int fd, const std::string& dir, size_t depth) {
    Fd owned(fd);
    auto listing = list(owned, dir);
    if (!listing) return unexpected(std::move(listing.error()));
    // Borrowed from the stream in listing, so it is valid only while listing lives.
    const int dir_fd = ::dirfd(listing->first.get());
    for (const Entry& e : listing->second) {
      const std::string full = join(dir, e.name);
      if (ReadContext::check(ctx_) != ReadContext::Status::Ok) return error("walking", full, "cancelled");
      unsigned char type = e.type;
      int stat_errno = 0;
      if (type == DT_UNKNOWN) {
        struct stat st;
        // Not following links matters here: a link must come out as DT_LNK so that open_link
        // checks where it leads.
        if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = IFTODT(st.st_mode);
        } else {
          // Kept for later instead of returned, so an entry that cannot be examined stops the walk
          // only if it has a note's name.
          stat_errno = errno;
        }
      }
      // Type goes before name: a directory called "x.md" is walked, not read.
      if (type == DT_DIR) {
        const std::string name = utf8::lossy(e.name);
        if (name.starts_with('.') || name == "_templates") continue;
        // The start directory has depth 0, so a directory at level 128 is still listed and one at
        // level 129 ends the walk.
        if (depth + 1 > kMaxWalkDepth) {
          return error("listing", full,
                       "directories nested deeper than " + std::to_string(kMaxWalkDepth) +
                           " levels");
        }
        // O_NOFOLLOW makes the open fail if the directory was swapped for a link after it was
        // listed.
        const int child =
            ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return error("listing", full, errno_text(errno));
        if (auto r = walk(child, full, depth + 1); !r) return r;
        continue;
      }
      if (!is_note_name(e.name)) continue;
      if (stat_errno != 0) return error("reading", full, errno_text(stat_errno));
      auto r = read_note(dir_fd, e.name, full, type);
      if (!r) return unexpected(std::move(r.error()));
      if (*r) out_.push_back({relative_path(full, root_), std::move(**r)});
    }
    return {};
  }

 private:
  // Why a note file's target cannot be read as text, judged before opening
  // it: a FIFO would block the walk and a device could have side effects.
  static std::optional<std::string> not_a_file(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return errno_text(EISDIR);
    return std::string(kNotRegular);
  }

  static unexpected<WalkError> error(std::string_view verb, const std::string& path,
                                     std::string cause) {
    return unexpected(
        WalkError{std::string(verb) + " " + utf8::lossy(path), std::move(cause)});
  }

  // The whole listing, read before anything below it is visited.
  Result<std::pair<std::unique_ptr<DIR, DirCloser>, std::vector<Entry>>, WalkError> list(
      Fd& fd, const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
    if (!d) return error("listing", dir, errno_text(errno));
    // fdopendir owns the descriptor only once it has succeeded; until then Fd has to close it,
    // afterwards a second close would be wrong.
    fd.release();
    std::vector<Entry> entries;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) return error("listing", dir, errno_text(errno));
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), ent->d_type});
    }
    // The stream is returned with the entries because closing it would also close the descriptor
    // that walk opens children from.
    return std::pair{std::move(d), std::move(entries)};
  }

  // A link is followed only to a regular file inside the vault root; one
  // that resolves elsewhere is skipped (nullopt).
  Result<std::optional<int>, WalkError> open_link(const std::string& full) {
    // Resolves the whole chain of links; a dangling link fails here and ends the walk with an
    // error, unlike a link that leads outside.
    char* resolved = ::realpath(full.c_str(), nullptr);
    if (resolved == nullptr) return error("reading", full, errno_text(errno));
    const std::string target = resolved;
    std::free(resolved);
    // The added "/" keeps "/v2/a.md" out of a root "/v". A root of "/" needs its own case, since
    // it would otherwise ask for the prefix "//".
    const bool inside =
        !canonical_root_.empty() &&
        (canonical_root_ == "/" || target.starts_with(canonical_root_ + "/"));
    if (!inside) return std::optional<int>();
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return error("reading", full, errno_text(errno));
    if (auto why = not_a_file(st.st_mode)) return error("reading", full, std::move(*why));
    // Opens the resolved path, so a link found as its last component now is refused. O_NONBLOCK
    // keeps the open from hanging if a FIFO has taken the file's place.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return error("reading", full, errno_text(errno));
    return std::optional<int>(fd);
  }

  // The note's text, or nullopt for a link that leads out of the vault.
  Result<std::optional<std::string>, WalkError> read_note(int dir_fd, const std::string& name,
                                                          const std::string& full,
                                                          unsigned char type) {
    if (type != DT_REG && type != DT_LNK) {
      // FIFOs, sockets and devices are never opened: a FIFO would block.
      return error("reading", full, std::string(kNotRegular));
    }
    int raw;
    if (type == DT_LNK) {
      auto fd = open_link(full);
      if (!fd) return unexpected(std::move(fd.error()));
      if (!*fd) return std::optional<std::string>();
      raw = **fd;
    } else {
      raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (raw < 0) return error("reading", full, errno_text(errno));
    }
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return error("reading", full, errno_text(errno));
    // The entry may have been replaced since it was listed or checked.
    if (auto why = not_a_file(st.st_mode)) return error("reading", full, std::move(*why));
    std::string content;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        // A read interrupted by a signal has failed without losing data, so it is tried again.
        if (errno == EINTR) continue;
        return error("reading", full, errno_text(errno));
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    // Checked on the complete text, because a character may be split between two reads.
    if (auto fault = utf8::validation_error(content)) {
      return error("reading", full, "stream did not contain valid UTF-8: " + *fault);
    }
    return std::optional<std::string>(std::move(content));
  }

  // The root as given serves for relative paths, the canonical one for judging link targets.
  std::string root_;
  std::string canonical_root_;
  std::vector<VaultFile>& out_;
  const ReadContext* ctx_;
};

}  // namespace

Result<void, WalkError> walk_vault(const std::filesystem::path& dir,
                                   const std::filesystem::path& root,
                                   std::vector<VaultFile>& out, const ReadContext* ctx) {
  // A NUL would end the name early and walk another directory.
  if (dir.native().find('\0') != std::string::npos) {
    return unexpected(
        WalkError{"listing " + utf8::lossy(dir.native()), "path contains a NUL byte"});
  }
  // Here a link is followed, so the start directory may itself be a symbolic link.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return unexpected(WalkError{"listing " + utf8::lossy(dir.native()), errno_text(errno)});
  }
  Walker walker(root.native(), out, ctx);
  return walker.walk(fd, dir.native(), 0);
}

}  // namespace korvel::parse
