// Throughput of the codecs under stored bytes: prints MB/s per operation.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/blake3.h"
#include "korvel/core/hash.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/storage/wal/wal_segment.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `op` (which handles `bytes_per_op` bytes) until about 0.3 s have
// passed and prints the rate.
template <class F>
void measure(const char* name, size_t bytes_per_op, F&& op) {
  // An untimed first call keeps one-time costs, such as first touches of memory, out of the rate.
  op();  // warm-up
  size_t iterations = 0;
  auto start = Clock::now();
  double seconds = 0;
  // The body runs before the test, so even an operation slower than 0.3 s is timed once and the
  // iteration count is never zero.
  do {
    op();
    ++iterations;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.3);
  // MB means 10^6 bytes although the inputs are sized in MiB: 100 passes over 4 MiB in 0.4 s print
  // as about 1048.6 MB/s.
  double mb = static_cast<double>(bytes_per_op) * static_cast<double>(iterations) / 1e6;
  std::printf("%-28s %10.1f MB/s\n", name, mb / seconds);
}

// Text-like input: compressible, but not trivially.
std::string sample(size_t n) {
  std::mt19937_64 rng(1);
  const char* words[] = {"node ", "edge ", "label ", "property ", "value ", "{\"k\":", "1234 ", "\n"};
  std::string s;
  // The loop overshoots n by at most 8 bytes, as the longest word has 9, so the 16 spare bytes
  // avoid a reallocation before resize cuts the text to n.
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}

// Results are stored here because a volatile write must be carried out, which stops the compiler
// from dropping work whose result nobody reads.
volatile uint64_t sink;

}  // namespace

int main() {
  using namespace korvel;
  const std::string data = sample(4 << 20);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());

  measure("blake3 (4 MiB)", data.size(), [&] { sink = blake3::hash(bytes)[0]; });
  measure("xxh3_64 (4 MiB)", data.size(), [&] { sink = xxh3_64(bytes); });
  measure("crc32_ieee (4 MiB)", data.size(), [&] { sink = crc32_ieee(bytes); });

  for (int level : {1, 3, 6}) {
    // Packed once outside the timing as input for the decompression. Both directions are rated by
    // the uncompressed size, so their figures compare directly.
    std::string packed = zstd::compress(bytes, level).value();
    std::string c_name = "zstd compress L" + std::to_string(level);
    std::string d_name = "zstd decompress L" + std::to_string(level);
    measure(c_name.c_str(), data.size(), [&] { sink = zstd::compress(bytes, level)->size(); });
    measure(d_name.c_str(), data.size(),
            [&] { sink = zstd::decompress(packed, data.size())->size(); });
  }

  // A batch of 1000 WAL records of 200-byte payloads.
  std::vector<wal::WalRecord> records;
  // The payloads are consecutive slices covering the first 200,000 bytes of the sample, so every
  // substr finds its full 200 bytes.
  for (uint64_t i = 0; i < 1000; ++i)
    records.push_back({i + 1, Bytes(data.substr(i * 200, 200))});
  // The WAL rates are counted against this size, not against the 200,000 payload bytes.
  const size_t segment = wal::segment_size(records);
  Bytes body(wal::encode_segment(records));
  measure("wal encode (1000 x 200 B)", segment, [&] { sink = wal::encode_segment(records).size(); });
  measure("wal decode (1000 x 200 B)", segment,
          [&] { sink = wal::decode_segment(1, body)->records.size(); });
  return 0;
}
