/*
 * Fixes the encoder's output and the strict decoder's verdicts, down to the wording and offset of
 * each error. Known pairs are checked in both directions, then 16-byte values, then a table of
 * malformed texts in which the order of the decoder's checks shows in which fault gets reported.
 */
#include "korvel/core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::base64 {
namespace {

// Folding a failure into the returned text makes an unexpected error show up in the EXPECT_EQ
// output instead of being dereferenced.
std::string decoded_text(std::string_view in) {
  auto r = decode(in);
  if (!r) return "ERR " + r.error().to_string();
  return std::string(r->begin(), r->end());
}

TEST(Base64, EncodeVectors) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\xfd", 3), "//79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.out);
    EXPECT_EQ(decoded_text(c.out), c.in);
  }
}

TEST(Base64, SixteenByteKeys) {
  const uint8_t id[16] = {0x01, 0x90, 0xa5, 0xb2, 0x7c, 0x1e, 0x7d, 0x3a,
                          0x9f, 0x00, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};
  // Sixteen bytes are five groups of three plus one byte: 20 symbols, then two more and "==".
  EXPECT_EQ(encode(std::span(id)), "AZClsnwefTqfABwtPk9aaw==");
  EXPECT_EQ(decode("AZClsnwefTqfABwtPk9aaw==").value(), std::vector<uint8_t>(id, id + 16));
  const uint8_t zeros[16] = {};
  EXPECT_EQ(encode(std::span(zeros)), "AAAAAAAAAAAAAAAAAAAAAA==");
  // Twenty symbols without padding form five whole groups, hence 15 bytes.
  EXPECT_EQ(decode("AAAAAAAAAAAAAAAAAAAA").value().size(), 15u);
}

TEST(Base64, DecodeErrors) {
  struct Case {
    std::string_view in;
    std::string_view message;
  } cases[] = {
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AA", "Invalid padding"},
      {"AAA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"AA==AA==", "Invalid symbol 61, offset 2."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AAA==", "Invalid symbol 61, offset 3."},
      {"AA!A", "Invalid symbol 33, offset 2."},
      {"AA-_", "Invalid symbol 45, offset 2."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      // A stray last symbol of a 4k+1 text is reported before earlier faults.
      {"!AAA\n", "Invalid symbol 10, offset 4."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AAAAAAAAAAAAAAAAAAAAAB==", "Invalid last symbol 66, offset 21."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
  };
  // A last symbol is rejected when its unused low bits are set: "Zg==" decodes to "f", but h is
  // 33, one more than g, and sets a bit that no output byte holds.
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().to_string(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace korvel::base64
