// Int8 quantisation of f32 vectors: one signed code per element in
// [-127, 127] and one f32 scale; element i stands for codes[i] * scale.
// Compiled without FP contraction so every platform gives the same codes.
#pragma once

#include <span>
#include <vector>

#include "korvel/core/property_value.h"

namespace korvel {

// scale = max |finite x| / 127 in f32; codes = x / scale rounded half away
// from zero and clamped; non-finite elements give code 0 and do not affect
// the scale. An all-zero (or empty) input gives zero codes and scale 0.
VecI8 quantize_int8(std::span<const float> values);

// codes[i] * scale computed in f32, then widened.
std::vector<double> dequantize_int8(const VecI8& quantized);

}  // namespace korvel
