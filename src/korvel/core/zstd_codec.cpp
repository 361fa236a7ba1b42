#include "korvel/core/zstd_codec.h"

// The stable-input parameter is part of zstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace korvel::zstd {

namespace {

ZstdError library_error(size_t code) { return ZstdError{ZSTD_getErrorName(code)}; }

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// First output buffer size: the declared content size of the first frame
// when it is known, but never more than the limit and never more than a
// generous ratio of the input, since the declaration is unverified.
size_t initial_capacity(std::span<const uint8_t> input, size_t max_output) {
  constexpr size_t kRatioCap = 1024;
  constexpr size_t kSlack = 64 * 1024;
  size_t ratio_bound = input.size() > (SIZE_MAX - kSlack) / kRatioCap
                           ? SIZE_MAX
                           : input.size() * kRatioCap + kSlack;
  size_t want = 4 * input.size() + 4096;
  unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
    want = declared > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(declared);
  return std::min({want, ratio_bound, max_output});
}

// One decoder per thread: a fresh context per call costs an allocation and
// the page faults of its window buffers, which dominate small page reads.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  return dctx.get();
}

}  // namespace

struct Compressor::Context {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx{ZSTD_createCCtx()};
};

Compressor::Compressor() : ctx_(std::make_unique<Context>()) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

size_t compress_bound(size_t input_size) { return ZSTD_compressBound(input_size); }

Result<std::string, ZstdError> Compressor::compress(std::span<const uint8_t> input, int level) {
  std::string out;
  KORVEL_TRY(compress_append(input, level, out));
  return out;
}

Result<void, ZstdError> Compressor::compress_append(std::span<const uint8_t> input, int level, std::string& out) {
  if (!ctx_ || !ctx_->cctx) return unexpected(ZstdError{"cannot create a compression context"});
  const size_t kept = out.size();
  size_t rc = 0;
  ZSTD_CCtx* cctx = ctx_->cctx.get();
  if (level < 0) {
    // zstd's negative levels also store literals raw, which keeps little of
    // what text compresses by; the literals stay entropy-coded here.
    (void)ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level},
                                std::pair{ZSTD_c_literalCompressionMode, static_cast<int>(ZSTD_ps_enable)}}) {
      if (size_t e = ZSTD_CCtx_setParameter(cctx, param, value); ZSTD_isError(e)) return unexpected(library_error(e));
    }
  }
  // The room is the frame's bound, written without being zeroed first.
  out.resize_and_overwrite(kept + ZSTD_compressBound(input.size()), [&](char* p, size_t n) {
    // A one-shot call starts a new frame with the given level, so a reused
    // context gives the bytes a fresh one would.
    rc = level < 0 ? ZSTD_compress2(cctx, p + kept, n - kept, input.data(), input.size())
                   : ZSTD_compressCCtx(cctx, p + kept, n - kept, input.data(), input.size(), level);
    return ZSTD_isError(rc) ? kept : kept + rc;
  });
  if (ZSTD_isError(rc)) return unexpected(library_error(rc));
  return {};
}

Result<std::string, ZstdError> compress(std::span<const uint8_t> input, int level) {
  return Compressor().compress(input, level);
}

Result<void, ZstdError> compress_to(std::span<const uint8_t> input, int level,
                                    const std::function<bool(std::span<const uint8_t>)>& sink) {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx{ZSTD_createCCtx()};
  if (!cctx) return unexpected(ZstdError{"cannot create a compression context"});
  // With the whole input in place (stable) and its size pledged, the
  // encoder sees what a one-shot call sees and writes the same frame; only
  // where the output lands differs.
  const int literals = static_cast<int>(level < 0 ? ZSTD_ps_enable : ZSTD_ps_auto);
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_stableInBuffer, 1},
                              std::pair{ZSTD_c_literalCompressionMode, literals}}) {
    if (size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value); ZSTD_isError(rc))
      return unexpected(library_error(rc));
  }
  if (size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), input.size()); ZSTD_isError(rc))
    return unexpected(library_error(rc));
  std::string piece(size_t{1} << 20, '\0');
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{piece.data(), piece.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return unexpected(library_error(left));
    if (out.pos > 0 && !sink({reinterpret_cast<const uint8_t*>(piece.data()), out.pos}))
      return unexpected(ZstdError{"compressed output refused by its sink"});
    if (left == 0) return {};
  }
}

struct Decompressor::Context {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx{ZSTD_createDCtx()};
  ZSTD_inBuffer in{nullptr, 0, 0};
  // The hint of the last call that moved data: 0 exactly at a frame boundary.
  size_t last_hint = 0;
};

Decompressor::Decompressor(std::span<const uint8_t> input) : ctx_(std::make_unique<Context>()) {
  ctx_->in = ZSTD_inBuffer{input.data(), input.size(), 0};
}
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;
Decompressor::~Decompressor() = default;

Result<size_t, ZstdError> Decompressor::read(std::span<uint8_t> out) {
  Context& c = *ctx_;
  if (!c.dctx) return unexpected(ZstdError{"cannot create a decompression context"});
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (o.pos < o.size) {
    if (c.in.pos == c.in.size && c.last_hint == 0) break;
    const size_t in_before = c.in.pos;
    const size_t out_before = o.pos;
    const size_t hint = ZSTD_decompressStream(c.dctx.get(), &o, &c.in);
    if (ZSTD_isError(hint)) return unexpected(library_error(hint));
    const bool moved = c.in.pos != in_before || o.pos != out_before;
    if (moved) c.last_hint = hint;
    // Input used up with data still owed, and nothing more coming out.
    if (!moved) {
      if (c.in.pos == c.in.size) return unexpected(ZstdError{"incomplete frame"});
      return unexpected(ZstdError{"zstd decoder made no progress"});
    }
  }
  return o.pos;
}

Result<std::string, ZstdError> decompress(std::span<const uint8_t> input, size_t max_output) {
  if (input.empty()) return std::string();
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return unexpected(ZstdError{"cannot create a decompression context"});
  // A call that failed midway leaves the stream state behind: start clean.
  if (size_t rc = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only); ZSTD_isError(rc))
    return unexpected(library_error(rc));

  std::string out(initial_capacity(input, max_output), '\0');
  size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // The decoder's hint from its last call that moved data: 0 exactly when
  // it stands at a frame boundary. A call that moves nothing (made after a
  // frame filled the buffer exactly) reports the next header's size instead,
  // so it must not count.
  size_t last_hint = 0;
  for (;;) {
    if (produced == out.size() && out.size() < max_output) {
      size_t grown = out.size() > max_output / 2 ? max_output
                                                 : std::max<size_t>(2 * out.size(), 64 * 1024);
      out.resize(std::min(grown, max_output));
    }
    // At the limit the decoder writes into a one-byte probe: any byte it
    // produces there is output beyond the limit.
    const bool probing = produced == out.size();
    uint8_t probe = 0;
    ZSTD_outBuffer o = probing ? ZSTD_outBuffer{&probe, 1, 0}
                               : ZSTD_outBuffer{out.data(), out.size(), produced};
    const size_t in_before = in.pos;
    const size_t out_before = o.pos;
    size_t hint = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(hint)) return unexpected(library_error(hint));
    if (probing && o.pos > 0)
      return unexpected(ZstdError{"decompressed size exceeds the limit of " +
                                  std::to_string(max_output) + " bytes"});
    if (!probing) produced = o.pos;
    const bool moved = in.pos != in_before || o.pos != out_before;
    if (moved) last_hint = hint;
    const bool out_full = !probing && o.pos == o.size;
    // A zero hint from a call that moved data means everything is flushed,
    // so an exactly filled buffer (the declared size) needs no growing.
    if (in.pos == in.size && (!out_full || (moved && hint == 0))) break;
    if (!moved && !out_full) return unexpected(ZstdError{"zstd decoder made no progress"});
  }
  // A non-zero hint after all input was consumed means the last frame is cut.
  if (last_hint != 0) return unexpected(ZstdError{"incomplete frame"});
  out.resize(produced);
  return out;
}

}  // namespace korvel::zstd
