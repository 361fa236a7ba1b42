// zstd compression of stored streams and bodies. Decompression reads any
// number of concatenated frames and never grows its output past a limit
// the caller sets, so a hostile frame header cannot force a huge buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/result.h"

namespace korvel::zstd {

// The failure of a zstd operation: the library's error name, "incomplete
// frame" for input that ends inside a frame, or the output-limit message.
struct ZstdError {
  std::string message;

  const std::string& to_string() const { return message; }
  friend bool operator==(const ZstdError&, const ZstdError&) = default;
};

// The most bytes a frame of `input_size` bytes can take.
size_t compress_bound(size_t input_size);

// One frame holding `input`, with its content size in the frame header.
Result<std::string, ZstdError> compress(std::span<const uint8_t> input, int level);
inline Result<std::string, ZstdError> compress(std::string_view input, int level) {
  return compress({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, level);
}

// A compression context kept across calls. It writes the same frames as
// compress() but saves creating a context per call, which dominates the
// cost of compressing many small inputs in a loop. A negative level finds
// matches faster than level 1 but, unlike zstd's own negative levels, still
// entropy-codes the literals.
class Compressor {
 public:
  Compressor();
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;
  ~Compressor();

  Result<std::string, ZstdError> compress(std::span<const uint8_t> input, int level);
  // The same frame, appended to `out`; on an error `out` is as it was.
  Result<void, ZstdError> compress_append(std::span<const uint8_t> input, int level, std::string& out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The frame compress(input, level) gives, handed to `sink` in pieces of at
// most 1 MiB instead of being held whole. A sink that returns false stops
// the call with "compressed output refused by its sink".
Result<void, ZstdError> compress_to(std::span<const uint8_t> input, int level,
                                    const std::function<bool(std::span<const uint8_t>)>& sink);

// Decodes the frames of one input back to back, a piece at a time, holding
// only the decoder's window. `input` must outlive the decoder.
class Decompressor {
 public:
  explicit Decompressor(std::span<const uint8_t> input);
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;
  ~Decompressor();

  // Up to out.size() decoded bytes, fewer only at the end of the input (0
  // there); input that ends inside a frame fails with "incomplete frame".
  Result<size_t, ZstdError> read(std::span<uint8_t> out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Every frame of `input` decoded back to back (empty input gives empty
// output). Output beyond `max_output` bytes fails with
// "decompressed size exceeds the limit of {} bytes".
Result<std::string, ZstdError> decompress(std::span<const uint8_t> input, size_t max_output);
inline Result<std::string, ZstdError> decompress(std::string_view input, size_t max_output) {
  return decompress({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, max_output);
}

}  // namespace korvel::zstd
