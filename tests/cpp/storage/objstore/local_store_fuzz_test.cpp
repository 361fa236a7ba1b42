#include "korvel/storage/objstore/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "korvel/storage/objstore/paths.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

std::shared_ptr<LocalFileObjectStore> open_local(const std::string& root) {
  auto s = LocalFileObjectStore::open(root);
  EXPECT_TRUE(s) << s.error().to_string();
  return s.value_or(nullptr);
}

std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Random key texts, raw and through the key builder: a raw key is either
// refused or stored inside the root; a built key is always stored.
TEST(LocalStoreRandom, KeysStayInsideTheRoot) {
  testing::TempDir sandbox;
  std::string root = sandbox.sub("root");
  auto s = open_local(root);
  ASSERT_TRUE(s);
  std::mt19937_64 rng(77);
  static const char kChars[] = "/././..a%~\\ \x01\xc3\xa9#?*";
  const std::string alphabet(kChars, sizeof kChars - 1);
  for (int iter = 0; iter < 150; ++iter) {
    // One namespace per round: a key cannot hold an object where another
    // key already made a directory.
    NamespacePaths paths{"", "n" + std::to_string(iter)};
    std::string raw;
    size_t len = 1 + rng() % 16;
    for (size_t i = 0; i < len; ++i) raw += alphabet[rng() % alphabet.size()];
    std::string body = std::to_string(iter);
    if (s->put(raw, Bytes::copy_of(body), PutMode::overwrite())) {
      EXPECT_EQ(s->get(raw)->to_string(), body) << raw;
    }
    std::string key = paths.object_path({raw});
    auto r = s->put(key, Bytes::copy_of(body), PutMode::overwrite());
    ASSERT_TRUE(r) << key << ": " << r.error().to_string();
    EXPECT_EQ(s->get(key)->to_string(), body);
  }
  EXPECT_EQ(dir_entries(sandbox.path()), std::vector<std::string>{"root"});
}

}  // namespace
}  // namespace korvel
