#pragma once

namespace korvel {
inline constexpr const char kVersion[] = "2.0.6";
}  // namespace korvel
