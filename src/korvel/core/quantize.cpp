#include "korvel/core/quantize.h"

#include <cmath>

namespace korvel {

VecI8 quantize_int8(std::span<const float> values) {
  VecI8 out;
  out.codes.assign(values.size(), 0);
  float max_abs = 0.0f;
  for (float x : values)
    if (std::isfinite(x)) max_abs = std::fmax(max_abs, std::fabs(x));
  if (max_abs == 0.0f) return out;

  // May underflow to 0 for tiny inputs; x / 0 then saturates to +-127 below.
  const float scale = max_abs / 127.0f;
  out.scale = scale;
  for (size_t i = 0; i < values.size(); ++i) {
    float x = values[i];
    if (!std::isfinite(x)) continue;
    float q = x / scale;
    if (std::isnan(q)) continue;  // 0 / 0 when the scale underflowed
    float r = std::round(q);      // halves away from zero
    r = std::fmin(std::fmax(r, -127.0f), 127.0f);
    out.codes[i] = static_cast<int8_t>(r);
  }
  return out;
}

std::vector<double> dequantize_int8(const VecI8& quantized) {
  std::vector<double> out;
  out.reserve(quantized.codes.size());
  for (int8_t c : quantized.codes) {
    float product = static_cast<float>(c) * quantized.scale;
    out.push_back(static_cast<double>(product));
  }
  return out;
}

}  // namespace korvel
