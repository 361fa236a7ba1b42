/*
 * Compares the id parser with a separately written reference on randomly damaged texts. Both must
 * agree on acceptance and on the parsed bytes, and each refusal must carry the invalid-id kind and
 * message prefix.
 */
#include "korvel/core/node_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <tuple>

namespace korvel {
namespace {

// Accepts exactly the 32/36/38/45-character forms, independent of the parser.
std::optional<NodeId> reference_parse(const std::string& t) {
  // The cast matters because isxdigit is undefined for negative values, which bytes such as 0xc3
  // become where char is signed.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto hyphenated = [&](std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? s[i] != '-' : !hex(s[i])) return false;
    }
    return true;
  };
  std::string digits;
  std::string_view sv = t;
  if (sv.size() == 32 && std::all_of(sv.begin(), sv.end(), hex)) {
    digits = t;
  } else if (sv.size() == 36 && hyphenated(sv)) {
    digits = t;
  } else if (sv.size() == 38 && sv.front() == '{' && sv.back() == '}' &&
             hyphenated(sv.substr(1, 36))) {
    digits = t.substr(1, 36);
  } else if (sv.size() == 45 && sv.starts_with("urn:uuid:") && hyphenated(sv.substr(9))) {
    digits = t.substr(9);
  } else {
    return std::nullopt;
  }
  // Each accepted form now leaves exactly 32 hex digits, so the loop can read sixteen pairs
  // without a bounds check.
  std::erase(digits, '-');
  NodeId id;
  for (int i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  return id;
}

TEST(NodeIdParseRandom, MutatedTextsMatchReference) {
  const std::string seeds[] = {
      "0191b3c45d6e7f809a1b2c3d4e5f6a7b",
      "0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b",
      "{0191B3C4-5D6E-7F80-9A1B-2C3D4E5F6A7B}",
      "urn:uuid:0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b",
  };
  const std::string alphabet = "0123456789abcdefABCDEF-{}gGz :un\x01\xc3\xa9\xff";
  // The fixed seed makes a failing text reproducible.
  std::mt19937_64 rng(20240601);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = seeds[rng() % 4];
    int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which lets an insertion append. Replacement and
      // deletion skip that value, and resize can only shorten the text.
      size_t pos = t.empty() ? 0 : rng() % (t.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: if (pos < t.size()) t[pos] = c; break;
        case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        case 2: if (pos < t.size()) t.erase(pos, 1); break;
        case 3: t.resize(pos); break;
      }
    }
    auto got = parse_node_id(t);
    auto want = reference_parse(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (want) {
      ++accepted;
      EXPECT_EQ(*got, *want) << t;
    } else {
      EXPECT_EQ(got.error().kind(), CoreError::Kind::InvalidId);
      EXPECT_TRUE(got.error().message().starts_with("NodeId: invalid ")) << got.error().message();
    }
  }
  // Guards against a run that compares refusals only. About a quarter of the texts get no edits,
  // so roughly 5000 of the 20000 should parse.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace korvel
