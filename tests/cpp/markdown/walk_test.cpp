/*
 * Builds small directory trees on disk, runs walk_vault on them and compares the paths and
 * contents it returns, or the text of its error. Successful walks are collected into a map from
 * path to content, so the order in which files are found does not matter. Failed walks are reduced
 * to their message, which names the step, the full path and the cause. Each tree is laid out
 * before the walk that checks it, because the walker reads the real file system.
 */
#include "korvel/markdown/walk.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "storage/temp_dir.h"

namespace korvel::parse {
namespace {

using korvel::testing::TempDir;

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
// Creates one level only, so callers must make parents first. A failed ASSERT_EQ returns from this
// helper, not from the calling test.
void mkdirs(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}
// Makes a symbolic link; inside this namespace the name hides the POSIX ::link, which makes hard
// links. The target is stored as written, so a relative one is resolved from the directory holding
// the link, and it need not exist.
void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Two files reported under the same path make emplace return false and fail the test, instead of
// one silently vanishing in the map.
std::map<std::string, std::string> walk_all(const std::string& dir, const std::string& root) {
  std::vector<VaultFile> files;
  auto r = walk_vault(dir, root, files);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  std::map<std::string, std::string> out;
  for (auto& f : files) EXPECT_TRUE(out.emplace(f.path, f.content).second) << f.path;
  return out;
}

// The directory serves as its own root. A walk that succeeds yields "no error", so the same helper
// can also check that a limit is not exceeded.
std::string walk_error(const std::string& dir) {
  std::vector<VaultFile> files;
  auto r = walk_vault(dir, dir, files);
  return r ? "no error" : r.error().to_string();
}

TEST(WalkVault, SelectsNoteFilesAndSkipsDirectories) {
  TempDir outside;
  write(outside.sub("secret.md"), "secret");
  TempDir t;
  const std::string v = t.path();
  write(v + "/a.md", "A");
  write(v + "/b.markdown", "B");
  write(v + "/c.MD", "upper");
  write(v + "/d.txt", "text");
  write(v + "/.hidden.md", "H");
  // The whole name counts as the stem here, so this file is left out, while .hidden.md above is
  // kept.
  write(v + "/.md", "no extension");
  write(v + "/noext", "none");
  write(v + "/e.md.bak", "backup");
  write(v + "/back\\slash.md", "S");
  // The byte 0xff cannot occur in UTF-8. The reported path carries U+FFFD in its place, yet the
  // content "N" must still be read from the file's real name.
  write(v + "/bad\xff.md", "N");
  mkdirs(v + "/.obsidian");
  write(v + "/.obsidian/x.md", "skip");
  mkdirs(v + "/_templates");
  write(v + "/_templates/t.md", "skip");
  mkdirs(v + "/sub");
  write(v + "/sub/n.md", "Nested");
  mkdirs(v + "/sub/_templates");
  write(v + "/sub/_templates/t.md", "skip");
  mkdirs(v + "/sub/.git");
  write(v + "/sub/.git/y.md", "skip");
  mkdirs(v + "/sub/deeper");
  write(v + "/sub/deeper/m.markdown", "Deep");
  mkdirs(v + "/sub/x.md");  // a directory with a note's name is walked, not read
  write(v + "/sub/x.md/inner.md", "I");
  // Only the exact name _templates is skipped; a longer name that starts with it is walked.
  mkdirs(v + "/_templates2");
  write(v + "/_templates2/k.md", "K");
  // Links: inside the vault followed, outside skipped, directories never.
  link("a.md", v + "/inside.md");
  link("sub/deeper/m.markdown", v + "/inside2.md");
  link(outside.sub("secret.md"), v + "/outside.md");
  // Climbs out by a relative path: if outside is /tmp/x, the target becomes ../x/secret.md. This
  // relies on both temporary directories having the same parent.
  link("../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret.md",
       v + "/escape.md");
  link("/etc/passwd", v + "/host.md");
  link("sub", v + "/linkdir");
  // This link and the next point back up the tree, so following directory links would lead the
  // walk into a cycle.
  link("..", v + "/sub/up");
  link(".", v + "/sub/self");
  link(outside.path(), v + "/outdir");

  const std::map<std::string, std::string> want = {
      {"a.md", "A"},
      {"b.markdown", "B"},
      {".hidden.md", "H"},
      {"back/slash.md", "S"},
      {"bad\xef\xbf\xbd.md", "N"},
      {"sub/n.md", "Nested"},
      {"sub/deeper/m.markdown", "Deep"},
      {"sub/x.md/inner.md", "I"},
      {"_templates2/k.md", "K"},
      {"inside.md", "A"},
      {"inside2.md", "Deep"},
  };
  EXPECT_EQ(walk_all(v, v), want);
  // The root spelled differently gives the same relative paths.
  EXPECT_EQ(walk_all(v + "/", v + "/./"), want);
}

TEST(WalkVault, PathsOutsideTheRootStayFull) {
  TempDir t;
  mkdirs(t.sub("sub"));
  write(t.sub("sub/n.md"), "x");
  // The root does not contain the walked directory, so there is no prefix to remove. With the
  // parent as root, below, the same file becomes sub/n.md: paths are relative to the root, not to
  // the directory walked.
  const auto got = walk_all(t.sub("sub"), "/elsewhere");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{t.sub("sub/n.md"), "x"}}));
  EXPECT_EQ(walk_all(t.sub("sub"), t.path()),
            (std::map<std::string, std::string>{{"sub/n.md", "x"}}));
}

TEST(WalkVault, EmptyVault) {
  TempDir t;
  mkdirs(t.sub(".git"));
  write(t.sub(".git/a.md"), "x");
  EXPECT_TRUE(walk_all(t.path(), t.path()).empty());
}

TEST(WalkVault, Errors) {
  {
    EXPECT_EQ(walk_error("/nonexistent-korvel-vault"),
              "listing /nonexistent-korvel-vault: No such file or directory");
  }
  {
    TempDir t;
    write(t.sub("file.md"), "x");
    EXPECT_EQ(walk_error(t.sub("file.md")), "listing " + t.sub("file.md") + ": Not a directory");
  }
  {
    TempDir t;
    // "ok" fills indexes 0 and 1, so the bad byte is at index 2. Invalid bytes in content are an
    // error, unlike those in a file name, which are replaced.
    write(t.sub("bad.md"), "ok\xff");
    EXPECT_EQ(walk_error(t.path()),
              "reading " + t.sub("bad.md") +
                  ": stream did not contain valid UTF-8: invalid utf-8 sequence of 1 bytes from "
                  "index 2");
  }
  {
    TempDir t;
    ASSERT_EQ(::mkfifo(t.sub("pipe.md").c_str(), 0644), 0);
    EXPECT_EQ(walk_error(t.path()), "reading " + t.sub("pipe.md") + ": not a regular file");
  }
  {
    TempDir t;
    link("missing.md", t.sub("dangling.md"));
    EXPECT_EQ(walk_error(t.path()),
              "reading " + t.sub("dangling.md") + ": No such file or directory");
  }
  {
    TempDir t;
    link("self.md", t.sub("self.md"));
    EXPECT_EQ(walk_error(t.path()),
              "reading " + t.sub("self.md") + ": Too many levels of symbolic links");
  }
  {
    TempDir t;
    mkdirs(t.sub("dir"));
    // A link with a note's name that leads to a directory is an error, whereas a real directory
    // with such a name is walked.
    link("dir", t.sub("dirlink.md"));
    EXPECT_EQ(walk_error(t.path()), "reading " + t.sub("dirlink.md") + ": Is a directory");
  }
  {
    // Special files are refused by type, also behind a link: none is opened,
    // so a FIFO without a writer cannot hold the walk.
    TempDir t;
    // Named without a note extension, so the error can only come through the link.
    ASSERT_EQ(::mkfifo(t.sub("pipe").c_str(), 0644), 0);
    link("pipe", t.sub("pipelink.md"));
    EXPECT_EQ(walk_error(t.path()), "reading " + t.sub("pipelink.md") + ": not a regular file");
  }
  {
    TempDir t;
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = t.sub("sock.md");
    // The size must be strictly smaller, so that the zeroed address keeps a terminating NUL after
    // the copied path.
    ASSERT_LT(where.size(), sizeof addr.sun_path);
    where.copy(addr.sun_path, where.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(walk_error(t.path()), "reading " + where + ": not a regular file");
    ::close(sock);
  }
  {
    std::vector<VaultFile> files;
    // The explicit length 9 covers four bytes, the NUL and four more; without it the string would
    // end at "/tmp".
    auto r = walk_vault(std::string("/tmp\0/etc", 9), "/tmp", files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause, "path contains a NUL byte");
  }
  {
    TempDir t;
    std::string dir = t.path();
    // The bound is inclusive, so this makes one level more than the limit: 129 directories for a
    // limit of 128. The error names the deepest one, and removing it brings the tree back to the
    // limit.
    for (size_t i = 0; i <= kMaxWalkDepth; ++i) {
      dir += "/d";
      mkdirs(dir);
    }
    EXPECT_EQ(walk_error(t.path()),
              "listing " + dir + ": directories nested deeper than 128 levels");
    // One level less is fine.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    EXPECT_EQ(walk_error(t.path()), "no error");
  }
  // Root ignores permission bits, so these errors would not arise for it.
  if (::geteuid() != 0) {
    TempDir t;
    write(t.sub("locked.md"), "x");
    ::chmod(t.sub("locked.md").c_str(), 0);
    EXPECT_EQ(walk_error(t.path()), "reading " + t.sub("locked.md") + ": Permission denied");
    mkdirs(t.sub("closed"));
    ::chmod(t.sub("locked.md").c_str(), 0644);
    ::chmod(t.sub("closed").c_str(), 0);
    EXPECT_EQ(walk_error(t.path()), "listing " + t.sub("closed") + ": Permission denied");
    ::chmod(t.sub("closed").c_str(), 0755);
  }
}

}  // namespace
}  // namespace korvel::parse
