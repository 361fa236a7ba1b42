// Compaction peak RSS against total input bytes, for inputs larger than the
// cache budget (KORVEL_CACHE_MAX_BYTES is set to 64 MiB for the pass).
//
// A file:// namespace of 8 level-0 SSTs is built once per shape (nodes with a
// 256-character text property; edges with a 32-character one) and size, then
// copied; each copy is compacted (every L0 SST into L1) in a fresh process,
// so the figures are that pass's own:
//   local     the file:// store as it is;
//   streamed  the same directory behind a store that answers reads only as
//             objects (as memory:// and the cloud stores do), without
//             handing out its files.
// Printed: peak RSS of the pass (VmHWM, reset before the pass when
// /proc/self/clear_refs allows it), and the peaks of its anonymous and
// file-mapped parts, sampled every 2 ms.
//
// Usage: bench_compaction_rss_bench [input MB ...]   (default 64 256)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/core/runtime.h"
#include "korvel/core/ticket_mutex.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/session/writer_session.h"

extern char** environ;

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSsts = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A /proc/self/status field in kB.
uint64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// Reads every object as an object: the files of the directory are never
// handed out, so compaction takes the path of memory:// and cloud stores.
class ObjectsOnly : public ObjectStore {
 public:
  explicit ObjectsOnly(ObjectStorePtr inner) : inner_(std::move(inner)) {}
  StoreResult<Bytes> get(const std::string& k) override { return inner_->get(k); }
  StoreResult<Bytes> get_range(const std::string& k, ByteRange r) override { return inner_->get_range(k, r); }
  StoreResult<std::vector<Bytes>> get_ranges(const std::string& k, const std::vector<ByteRange>& r) override {
    return inner_->get_ranges(k, r);
  }
  StoreResult<ObjectMeta> head(const std::string& k) override { return inner_->head(k); }
  StoreResult<PutResult> put(const std::string& k, Bytes d, const PutMode& m) override {
    return inner_->put(k, std::move(d), m);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& k) override {
    return inner_->put_multipart(k);
  }
  StoreResult<std::vector<ObjectMeta>> list(const std::string& p) override { return inner_->list(p); }
  StoreResult<ListResult> list_with_delimiter(const std::string& p) override { return inner_->list_with_delimiter(p); }
  StoreResult<void> del(const std::string& k) override { return inner_->del(k); }
  StoreResult<void> copy(const std::string& f, const std::string& t) override { return inner_->copy(f, t); }
  std::string display() const override { return "ObjectsOnly(" + inner_->display() + ")"; }
  std::string identity() const override { return inner_->identity(); }

 private:
  ObjectStorePtr inner_;
};

std::unique_ptr<WriterSession> open_session(Runtime& rt, ObjectStorePtr store) {
  auto s = WriterSession::open(StoreHandle{std::move(store), NamespacePaths{"", "bench"}}, rt);
  if (!s) die("open: " + s.error().to_string());
  return std::move(*s);
}

ObjectStorePtr open_local(const std::string& dir) {
  auto store = LocalFileObjectStore::open(dir);
  if (!store) die("open store: " + store.error().to_string());
  return *store;
}

NodeId node_id(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x01;
  return id;
}

// Hex text that compresses about as well as real identifiers do.
std::string hex_text(uint64_t& state, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(len, '0');
  for (size_t i = 0; i < len; ++i) {
    if (i % 16 == 0) {
      state += 0x9e3779b97f4a7c15ull;
    }
    uint64_t z = state ^ (i * 0xbf58476d1ce4e5b9ull);
    z = (z ^ (z >> 31)) * 0x94d049bb133111ebull;
    s[i] = kDigits[(z >> (4 * (i % 16))) & 15];
  }
  return s;
}

void commit(WriterSession& s) {
  if (auto c = s.commit_batch(); !c) die("commit: " + c.error().to_string());
}

void flush(WriterSession& s) {
  if (auto f = flush::flush_session(s); !f) die("flush: " + f.error().to_string());
}

// Builds kSsts level-0 SSTs of about `mb` MB in total.
void build(const std::string& dir, const std::string& shape, uint64_t mb) {
  Runtime rt;
  auto s = open_session(rt, open_local(dir));
  uint64_t state = 42;
  const bool nodes = shape == "nodes";
  // Stored bytes per row, measured: about 150 per node and 95 per edge (both
  // directions).
  const uint64_t rows = mb * 1000000 / (nodes ? 150 : 95) / kSsts;
  for (int f = 0; f < kSsts; ++f) {
    for (uint64_t i = 0; i < rows; ++i) {
      const uint64_t n = uint64_t(f) * rows + i + 1;
      if (nodes) {
        NodeWriteRecord r;
        r.properties["payload"] = PropertyValue(hex_text(state, 256));
        r.properties["v"] = PropertyValue(int64_t(n));
        if (auto u = s->upsert_node("P", node_id(n), std::move(r)); !u) die(u.error().to_string());
      } else {
        EdgeWriteRecord r;
        r.properties["w"] = PropertyValue(hex_text(state, 32));
        const uint64_t src = n / 8 + 1, dst = (n * 2654435761ull) % (rows * kSsts) + 1;
        if (auto u = s->upsert_edge("E", node_id(src), node_id(dst), std::move(r)); !u) die(u.error().to_string());
      }
      if (i % 20000 == 19999) commit(*s);
    }
    commit(*s);
    flush(*s);
  }
}

void compact_child(const std::string& dir, const std::string& mode) {
  setenv("KORVEL_CACHE_MAX_BYTES", "67108864", 1);
  setenv("KORVEL_COMPACTION_BASE_BYTES", "1099511627776", 1);  // one level: every L0 into L1
  Runtime rt;
  ObjectStorePtr store = open_local(dir);
  if (mode == "streamed") store = std::make_shared<ObjectsOnly>(store);
  auto s = open_session(rt, store);
  uint64_t input = 0, count = 0;
  for (const auto& d : s->manifest_state().manifest.ssts) {
    input += d.size_bytes;
    ++count;
  }
  bool reset = false;
  if (std::ofstream clear("/proc/self/clear_refs"); clear) {
    clear << "5";
    clear.flush();
    reset = clear.good();
  }
  const uint64_t base_kb = status_kb("VmRSS");
  std::atomic<bool> done{false};
  uint64_t anon_kb = 0, file_kb = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      anon_kb = std::max(anon_kb, status_kb("RssAnon"));
      file_kb = std::max(file_kb, status_kb("RssFile") + status_kb("RssShmem"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  TicketMutex writer, compaction;
  const auto t0 = Clock::now();
  auto r = compact::run_pass(rt, compaction, writer, *s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  if (!r) die("compact: " + r.error().to_string());
  const uint64_t hwm_kb = status_kb("VmHWM");
  std::printf("  %-8s inputs %d  in %7.1f MB  %5.1f s  RSS before %6.1f MB  peak %6.1f MB%s  "
              "(anonymous %6.1f MB, file-mapped %6.1f MB)  peak/input %.2f\n",
              mode.c_str(), int(count), input / 1e6, secs, base_kb / 1024.0, hwm_kb / 1024.0,
              reset ? "" : " (incl. open)", anon_kb / 1024.0, file_kb / 1024.0,
              input ? hwm_kb * 1024.0 / input : 0.0);
  std::fflush(stdout);
}

void run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("spawn failed");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed: " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--build") {
    build(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--compact") {
    compact_child(argv[2], argv[3]);
    return 0;
  }
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {64, 256};
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("korvel-compaction-rss-" + std::to_string(::getpid()));
  std::printf("compaction peak RSS, cache budget 64 MiB\n");
  for (const char* shape : {"nodes", "edges"}) {
    for (uint64_t mb : sizes) {
      std::printf("%s, about %llu MB of input:\n", shape, (unsigned long long)mb);
      std::fflush(stdout);
      const fs::path built = root / "built";
      fs::remove_all(root);
      fs::create_directories(built);
      run_child({"--build", built.string(), shape, std::to_string(mb)});
      for (const char* mode : {"local", "streamed"}) {
        const fs::path work = root / mode;
        fs::copy(built, work, fs::copy_options::recursive);
        ::sync();  // the copy's writeback would otherwise land in the pass's fsyncs
        run_child({"--compact", work.string(), mode});
        fs::remove_all(work);
      }
    }
  }
  fs::remove_all(root);
  return 0;
}
