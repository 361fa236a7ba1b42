// Children that write in a loop inside a re-run of the test binary and
// report each acknowledged commit through a pipe, for the SIGKILL tests.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/storage/objstore/local.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::testing {

inline constexpr const char* kChildDirVar = "KORVEL_TEST_CHILD_DIR";
inline constexpr const char* kChildFdVar = "KORVEL_TEST_CHILD_FD";
inline constexpr const char* kChildFirstVar = "KORVEL_TEST_CHILD_FIRST";

inline StoreHandle local_handle(const std::string& dir) {
  auto store = LocalFileObjectStore::open(dir);
  if (!store) return {};
  return StoreHandle{*store, NamespacePaths{"", "ns"}};
}

// What a child was started with; none when the test runs on its own.
struct ChildArgs {
  std::string dir;
  int report_fd = -1;
  uint64_t first_batch = 0;
};

inline std::optional<ChildArgs> child_args() {
  const char* dir = std::getenv(kChildDirVar);
  const char* fd_text = std::getenv(kChildFdVar);
  const char* first_text = std::getenv(kChildFirstVar);
  if (dir == nullptr || fd_text == nullptr || first_text == nullptr) return std::nullopt;
  return ChildArgs{dir, std::atoi(fd_text), std::strtoull(first_text, nullptr, 10)};
}

// A re-run of the binary for one test drops the gtest shard variables that
// ctest may have started this run with: sharded, its one test could fall in
// another shard and the child would run nothing. Call between fork and exec.
inline constexpr const char* kShardVars[] = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};

inline void leave_shard() {
  for (const char* name : kShardVars) unsetenv(name);
}

// Whether an environment entry ("NAME=value") is one of those variables.
inline bool is_shard_variable(std::string_view entry) {
  for (std::string_view name : kShardVars) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

// Runs the test `gtest_filter` names in a child with `env` set; returns its
// pid and the read end of its report pipe.
inline std::pair<pid_t, int> start_child_process(const std::string& dir, uint64_t first_batch,
                                                 const char* gtest_filter,
                                                 std::initializer_list<std::pair<const char*, const char*>> env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv(kChildDirVar, dir.c_str(), 1);
    setenv(kChildFdVar, std::to_string(fds[1]).c_str(), 1);
    setenv(kChildFirstVar, std::to_string(first_batch).c_str(), 1);
    for (const auto& [name, value] : env) setenv(name, value, 1);
    leave_shard();
    const std::string filter = std::string("--gtest_filter=") + gtest_filter;
    execl("/proc/self/exe", "korvel_test_child", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// The child's first report, waiting at most 30 seconds.
inline std::optional<uint64_t> first_report(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return std::nullopt;
  uint64_t b = 0;
  if (::read(fd, &b, sizeof b) != sizeof b) return std::nullopt;
  return b;
}

// Every report left in the pipe; closes it.
inline std::set<uint64_t> read_reports(int fd) {
  std::set<uint64_t> out;
  uint64_t b = 0;
  while (::read(fd, &b, sizeof b) == sizeof b) out.insert(b);
  close(fd);
  return out;
}

}  // namespace korvel::testing
