// A stored full-text index object read in place, step by step: the map of
// the file, its XXH3 digest whole and in parts, the open (term entries), then BM25 queries, the
// first of each after the open and again warm. Run it on a file whose pages
// were just dropped or just written to see the first search's parts.
//
//   bench_text_object_bench FILE.ft [query ...]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/part_digests.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.ft [query ...]\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  auto t0 = Clock::now();
  auto mapped = map_read_only(fd, static_cast<uint64_t>(st.st_size));
  ::close(fd);
  if (!mapped) return 1;
  std::printf("map            %8.2f ms (%.0f MB)\n", ms_since(t0), st.st_size / 1e6);
  t0 = Clock::now();
  const uint64_t digest = xxh3_64(mapped->span());
  std::printf("xxh3           %8.2f ms (%016llx)\n", ms_since(t0), static_cast<unsigned long long>(digest));
  t0 = Clock::now();
  const std::vector<uint64_t> parts = xxh3_parts(mapped->span());
  std::printf("xxh3 parts     %8.2f ms (%zu parts)\n", ms_since(t0), parts.size());
  t0 = Clock::now();
  auto index = TextIndex::open(*mapped);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().to_string().c_str());
    return 1;
  }
  std::printf("open           %8.2f ms (%u docs, %zu terms)\n", ms_since(t0), index->doc_count(),
              index->term_count());
  std::vector<std::string> queries;
  for (int i = 2; i < argc; ++i) queries.emplace_back(argv[i]);
  if (queries.empty()) queries = {"b", "c e", "uz b", "tek qo"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& q : queries) {
      const TextQuery query = text::query_terms(q);
      t0 = Clock::now();
      auto hits = bm25::rank(*index, query, 10);
      const double took = ms_since(t0);
      std::printf("%s %-12s %8.3f ms (%zu hits)\n", pass == 0 ? "first" : "warm ", q.c_str(), took,
                  hits ? hits->size() : 0);
    }
  }
  return 0;
}
