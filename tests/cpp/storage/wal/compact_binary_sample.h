// A record with every field kind, shared by the compact binary tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/storage/wal/compact_binary.h"

namespace korvel::compact_binary {
namespace {

// Fills the 16 bytes with consecutive values from first, wrapping past 255: id_of(0xf8) holds 0xf8
// to 0xff and then 0x00 to 0x07. Ids built from different first values differ in all 16 bytes.
NodeId id_of(uint8_t first) {
  NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}


struct Sample {
  uint8_t a = 0;
  int32_t b = 0;
  uint64_t c = 0;
  double d = 0;
  float e = 0;
  bool f = false;
  std::string name;
  std::optional<int64_t> maybe;
  std::vector<NodeId> ids;          // 24-byte form
  std::vector<std::string> labels;  // list of strings
  uint32_t kind = 0;                // an enumeration of three fieldless variants

  // The bytes carry no field names, so the order of the calls is the format, and read has to take
  // the fields in this same order. W is a template parameter so that one body serves both the size
  // count and the encoding.
  template <class W>
  void write(W& w) const {
    w.put_u8(a);
    w.put_i32(b);
    w.put_u64(c);
    w.put_f64(d);
    w.put_f32(e);
    w.put_bool(f);
    w.put_string(name);
    if (maybe) {
      w.put_some();
      w.put_i64(*maybe);
    } else {
      w.put_none();
    }
    w.put_len(ids.size());
    for (const auto& id : ids) w.put_node_id(id);
    w.put_len(labels.size());
    for (const auto& l : labels) w.put_string(l);
    w.put_variant(kind);
  }

  static DecodeResult<Sample> read(Reader& r) {
    Sample s;
    s.a = KORVEL_TRY(r.u8());
    s.b = KORVEL_TRY(r.i32());
    s.c = KORVEL_TRY(r.u64());
    s.d = KORVEL_TRY(r.f64());
    s.e = KORVEL_TRY(r.f32());
    s.f = KORVEL_TRY(r.boolean());
    s.name = KORVEL_TRY(r.string());
    if (KORVEL_TRY(r.option_tag())) s.maybe = KORVEL_TRY(r.i64());
    // The last argument is the least an element takes when encoded: 24 bytes for an id with its
    // length, and 8 for a string, whose length is written even when its text is empty.
    s.ids = KORVEL_TRY(r.list<NodeId>([](Reader& x) { return x.node_id(); }, kNodeIdValueSize));
    s.labels = KORVEL_TRY(r.list<std::string>([](Reader& x) { return x.string(); }, 8));
    s.kind = KORVEL_TRY(r.variant());
    // The range of an enumeration belongs to the record, so it is checked here: 2 passes, 3 is
    // refused.
    if (s.kind > 2)
      return unexpected(DecodeError::custom("invalid value: integer `" + std::to_string(s.kind) +
                                            "`, expected variant index 0 <= i < 3"));
    // Has to stay the last read, since it fails when input is left over.
    KORVEL_TRY(r.expect_end());
    return s;
  }

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The double is an integer divided by 7 and the float a multiple of 1/8, so neither is NaN and the
// defaulted operator== can compare a decoded copy. The name is 2 to 21 bytes long, as it ends in a
// two-byte UTF-8 character.
Sample random_sample(std::mt19937_64& rng) {
  Sample s;
  s.a = static_cast<uint8_t>(rng());
  s.b = static_cast<int32_t>(rng());
  s.c = rng();
  s.d = static_cast<double>(static_cast<int64_t>(rng())) / 7.0;
  s.e = static_cast<float>(rng() % 1000) / 8.0f;
  s.f = rng() % 2;
  s.name = std::string(rng() % 20, 'n') + "\xc3\xa9";
  if (rng() % 2) s.maybe = static_cast<int64_t>(rng());
  for (int i = 0, n = rng() % 4; i < n; ++i) s.ids.push_back(id_of(static_cast<uint8_t>(rng())));
  for (int i = 0, n = rng() % 4; i < n; ++i) s.labels.push_back(std::string(rng() % 5, 'l'));
  s.kind = rng() % 3;
  return s;
}


}  // namespace
}  // namespace korvel::compact_binary
