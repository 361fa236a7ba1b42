// The date formats of the storage REST APIs: the compact ISO 8601 stamp of
// AWS signatures, the RFC 1123 dates of HTTP headers and Azure listings, and
// the RFC 3339 / ISO 8601 times of S3 and GCS metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cloud {

// Unix seconds -> "20150830T123600Z".
std::string format_amz_datetime(int64_t unix_seconds);
// Unix seconds -> "Sun, 30 Aug 2015 12:36:00 GMT".
std::string format_rfc1123(int64_t unix_seconds);

// "Sun, 30 Aug 2015 12:36:00 GMT" -> Unix milliseconds.
std::optional<int64_t> parse_rfc1123_ms(std::string_view text);
// "2015-08-30T12:36:00.123Z" (any fraction, "Z" or "+hh:mm") -> Unix milliseconds.
std::optional<int64_t> parse_iso8601_ms(std::string_view text);

int64_t unix_now_seconds();

}  // namespace korvel::cloud
