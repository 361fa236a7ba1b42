// Mutated, truncated and random bytes through every reader of tagged JSON:
// each either reads or fails with a placed JsonError, never anything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_value.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::same_map;
using testing::same_value;

// JSON punctuation, digits, letters from literals, escapes and tags, and some bytes outside plain
// text. A random pick from here is more likely to get deep into a reader than a raw byte.
constexpr char kAlphabet[] =
    "{}[]\":,\\-+0123456789.eE ntfulrsa$\t\n\r/ubdxiv8mNIy\xc3\xa9\xff\x01";

// Seeded source of damaged and random texts. Tests also build their records through values(),
// which is the same generator, so those draws and the edits share one sequence.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : gen_(seed) {}

  // The subtraction keeps the string's terminating zero out of the picks.
  char symbol() { return kAlphabet[gen_.below(sizeof kAlphabet - 1)]; }

  // Makes one to four edits, each on the result of the one before. The string may become empty on
  // the way, which is why some edits are guarded and the position falls back to 0. The seeds must
  // hold at least one text, as the splice picks from them.
  std::string mutate(std::string s, const std::vector<std::string>& seeds) {
    size_t rounds = 1 + gen_.below(4);
    for (size_t r = 0; r < rounds; ++r) {
      size_t at = s.empty() ? 0 : gen_.below(s.size());
      switch (gen_.below(7)) {
        case 0:
          if (!s.empty()) s[at] = static_cast<char>(gen_.next());
          break;
        case 1:
          if (!s.empty()) s[at] = symbol();
          break;
        case 2: s.insert(s.begin() + static_cast<ptrdiff_t>(at), symbol()); break;
        case 3:
          if (!s.empty()) s.erase(at, 1 + gen_.below(4));
          break;
        case 4: s.resize(at); break;
        case 5:
          // Copies a piece of 1 to 12 bytes to another place, which can repeat names, brackets or
          // digits. substr returns its own string, so the insert does not read from what it is
          // changing.
          if (!s.empty()) s.insert(at, s.substr(gen_.below(s.size()), 1 + gen_.below(12)));
          break;
        default: {
          // Joins the head of this text to the tail of a seed: "[1,2]" cut at 3 and {"a":1} taken
          // from 5 give "[1,1}".
          const std::string& other = seeds[gen_.below(seeds.size())];
          size_t from = other.empty() ? 0 : gen_.below(other.size());
          s = s.substr(0, at) + other.substr(from);
        }
      }
    }
    return s;
  }

  std::string random_text() {
    std::string s(gen_.below(40), ' ');
    bool raw = gen_.below(2) == 0;
    for (auto& c : s) c = raw ? static_cast<char>(gen_.next()) : symbol();
    return s;
  }

  testing::RandomValues& values() { return gen_; }

 private:
  testing::RandomValues gen_;
};

// Lines count from 1, while a column may be 0 and can be no greater than the length of the input.
void expect_placed(const JsonError& e, std::string_view input) {
  EXPECT_FALSE(e.message.empty());
  EXPECT_GE(e.line, 1u) << e.message;
  EXPECT_LE(e.column, input.size()) << e.message;
}

// The flush's reads accept what the whole reads accept and give the same
// properties: the node record less its vectors, and the properties' text,
// which reads as the whole map. Vector numbers and (for edges) values are
// checked for syntax only, so a whole read may refuse what they accept.
void feed_flush_reads(std::string_view input) {
  // Receives the text of the properties as a second result of the skim read. It is empty when the
  // record has no properties, which is checked against the whole read below.
  std::string_view text;
  auto skim = NodeWriteRecord::from_json_without_vectors(input, text);
  auto whole = NodeWriteRecord::from_json(input);
  if (!skim) expect_placed(skim.error(), input);
  // The comparison runs from the whole read to the skim: what the first accepts the second must
  // accept, but not the other way round.
  if (whole) {
    ASSERT_TRUE(skim.has_value()) << input << ": " << skim.error().to_string();
    PropertyMap scalars = whole->properties;
    // Removes vectors among the top-level properties only; a vector inside a list or map is not
    // visited.
    std::erase_if(scalars, [](const auto& p) { return p.second.kind() == PropertyKind::Vec; });
    EXPECT_TRUE(same_map(skim->properties, scalars)) << input;
    EXPECT_EQ(skim->labels, whole->labels);
    EXPECT_EQ(skim->schema_version, whole->schema_version);
    EXPECT_EQ(text.empty(), whole->properties.empty()) << input;
    if (!text.empty()) {
      // The text still contains the vectors, so it is compared with the full properties and not
      // with the reduced copy.
      auto again = value_json::property_map_from_slice(text);
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_TRUE(same_map(*again, whole->properties)) << text;
    }
  } else if (skim) {
    // The one excuse for the skim accepting more is a number such as 1e400, which is well formed
    // but does not fit.
    EXPECT_EQ(whole.error().message, "number out of range") << input;
  }
  // Edges are held to the same one-way rule; nothing is required when the whole read refuses and
  // the text read does not.
  auto edge_text = EdgeWriteRecord::properties_text(input);
  auto edge = EdgeWriteRecord::from_json(input);
  if (!edge_text) expect_placed(edge_text.error(), input);
  if (edge) {
    ASSERT_TRUE(edge_text.has_value()) << input << ": " << edge_text.error().to_string();
    EXPECT_EQ(edge_text->empty(), edge->properties.empty()) << input;
    if (!edge_text->empty()) {
      auto again = value_json::property_map_from_slice(*edge_text);
      ASSERT_TRUE(again.has_value()) << *edge_text;
      EXPECT_TRUE(same_map(*again, edge->properties)) << *edge_text;
    }
  }
}

// NodeWriteRecord::from_json, whose scan of a record as written decodes
// most records, and the general record reader: the same record or the same
// error, whole and projected.
void expect_same_node_record(std::string_view input) {
  // Three projections: no names, one name, and several. An empty list is not the same as no list,
  // which the general reader takes as a null pointer and which asks for the whole record.
  static const std::vector<std::string> kNames[] = {{}, {"a"}, {"a", "b", "k", "t"}};
  auto whole = NodeWriteRecord::from_json(input);
  auto whole_general = node_text::general(input, nullptr);
  ASSERT_EQ(whole.has_value(), whole_general.has_value()) << input;
  // Runs one step past the table. That last step compares the two whole reads made above, which
  // may be moved from there because nothing uses them afterwards.
  for (size_t k = 0; k <= std::size(kNames); ++k) {
    const std::span<const std::string> names = k < std::size(kNames) ? kNames[k] : std::span<const std::string>();
    auto got = k < std::size(kNames) ? NodeWriteRecord::from_json(input, names) : std::move(whole);
    auto general = k < std::size(kNames) ? node_text::general(input, &names) : std::move(whole_general);
    ASSERT_EQ(got.has_value(), general.has_value()) << input;
    if (!general) {
      // Errors are compared as whole objects, so the fast path has to report what the general
      // reader reports and not merely fail as well.
      EXPECT_EQ(got.error(), general.error()) << input;
      continue;
    }
    EXPECT_TRUE(same_map(got->properties, general->properties)) << input;
    EXPECT_EQ(got->labels, general->labels) << input;
    EXPECT_EQ(got->schema_version, general->schema_version) << input;
  }
}

// Puts one input through the readers in turn. None of them has to accept it: a refusal must carry
// a placed error, and an accepted value must survive being written and read again.
void feed(std::string_view input) {
  expect_same_node_record(input);
  // Generic reading and skipping check the same syntax; only a skipped
  // number is not range-checked.
  {
    // Two readers are needed because reading uses up the input. finish is part of both verdicts,
    // so text after the value counts as a failure.
    json::JsonReader a(input);
    auto v = json::JsonValue::read(a);
    bool read_ok = v.has_value() && a.finish().has_value();
    json::JsonReader b(input);
    bool skip_ok = b.skip_value().has_value() && b.finish().has_value();
    if (read_ok) {
      EXPECT_TRUE(skip_ok) << input;
    } else if (skip_ok) {
      // If the value was read and only finish failed, the left side is empty and the check fails,
      // because skipping the same text had reached its end.
      EXPECT_EQ(v.has_value() ? "" : v.error().message, "number out of range") << input;
    }
  }
  // Values are compared rather than texts, as the input may hold spaces or escapes that the writer
  // does not reproduce. Values that check_storable refuses are not written back.
  if (auto v = value_json::value_from_slice(input); !v) {
    expect_placed(v.error(), input);
  } else if (value_json::check_storable(*v)) {
    std::string text;
    value_json::write_value(*v, text);
    auto again = value_json::value_from_slice(text);
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_TRUE(same_value(*again, *v)) << text;
  }
  if (auto m = value_json::property_map_from_slice(input); !m) {
    expect_placed(m.error(), input);
  } else if (value_json::check_storable(*m)) {
    std::string text;
    value_json::write_property_map(*m, text);
    auto again = value_json::property_map_from_slice(text);
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_TRUE(same_map(*again, *m)) << text;
  }
  if (auto n = NodeWriteRecord::from_json(input); !n) {
    expect_placed(n.error(), input);
  } else if (value_json::check_storable(n->properties)) {
    // The record goes through its own writer here, so the properties and labels are tested
    // together with the members around them.
    auto again = NodeWriteRecord::from_json(n->to_json());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same_map(again->properties, n->properties));
    EXPECT_EQ(again->labels, n->labels);
  }
  if (auto e = EdgeWriteRecord::from_json(input); !e) expect_placed(e.error(), input);
  feed_flush_reads(input);
}

// Starts from seven texts by hand that cover the tags, non-finite numbers, escapes and deep
// nesting. The loop then adds 24 records and 24 values as written, which makes 55. The random part
// draws from the caller's mutator and so moves its state on.
std::vector<std::string> seeds(Mutator& m) {
  std::vector<std::string> out = {
      "{\"properties\":{\"a\":{\"$i8vec\":[0.5,[1,-2]]},\"b\":[1.5,2]},\"schema_version\":3,"
      "\"labels\":[1,2]}",
      "[{\"x\":{\"$list\":[{\"$map\":{\"y\":null}},\"s\\u00e9\\ud83d\\ude00\"]}},7,[]]",
      "{\"$bytes\":[0,255]}",
      "{\"$datetime\":-9223372036854775808}",
      "{\"$list\":[{\"$f64\":\"NaN\"},{\"$f64\":\"-Infinity\"},{\"$f64\":\"Infinity\"}]}",
      "{\"k\":{\"$date\":-1},\"t\":true,\"f\":false,\"n\":18446744073709551615,\"e\":-1.5e-7}",
      std::string(64, '[') + std::string(64, ']'),
  };
  for (int i = 0; i < 24; ++i) {
    NodeWriteRecord rec;
    rec.properties = m.values().map(3);
    rec.schema_version = m.values().below(1000);
    rec.labels = {static_cast<uint32_t>(m.values().below(10))};
    out.push_back(rec.to_json().to_string());
    std::string value;
    value_json::write_value(m.values().value(3), value);
    out.push_back(std::move(value));
  }
  return out;
}

TEST(ValueJsonFuzz, MutatedInputsFailCleanly) {
  Mutator m(20261213);
  std::vector<std::string> base = seeds(m);
  // The seeds go in unchanged first, so a failure here does not depend on a mutation.
  for (const auto& s : base) feed(s);
  for (int i = 0; i < 6000; ++i) {
    // The same seeds serve as the text to damage and as the stock for splices.
    feed(m.mutate(base[m.values().below(base.size())], base));
    if (::testing::Test::HasFailure()) return;
  }
}

// Every record as written decodes by the scan unless a string needs an
// escape; it and its mutations read as the general reader reads them.
TEST(ValueJsonFuzz, WrittenNodeRecordsScanLikeTheReader) {
  Mutator m(31);
  std::vector<std::string> base = seeds(m);
  for (int i = 0; i < 3000; ++i) {
    NodeWriteRecord rec;
    rec.properties = m.values().map(m.values().below(4));
    // A third of the versions use the full 64-bit range and the rest are single digits, so the
    // scan meets numbers of up to 20 digits as well as the usual short ones. Labels are mixed in
    // the same way at 32 bits.
    rec.schema_version = m.values().below(3) == 0 ? m.values().next() : m.values().below(10);
    for (size_t k = m.values().below(4); k > 0; --k) {
      rec.labels.push_back(static_cast<uint32_t>(m.values().below(2) == 0 ? m.values().next() : m.values().below(10)));
    }
    // Records that cannot be stored are passed over, as the test is about the text of those that
    // can.
    if (!value_json::check_storable(rec.properties)) continue;
    const std::string bytes = rec.to_json().to_string();
    NodeWriteRecord plain;
    // The scan must accept exactly the records without a backslash: one escape anywhere sends the
    // record to the general reader, and refusing a record without any would lose the fast path
    // unnoticed, since the results would still agree.
    EXPECT_EQ(node_text::plain(bytes, nullptr, plain), bytes.find('\\') == std::string::npos) << bytes;
    expect_same_node_record(bytes);
    for (int k = 0; k < 10; ++k) {
      // Own buffers, so that ASan sees any read past the end.
      const std::string input = m.mutate(bytes, base);
      const std::vector<char> exact(input.begin(), input.end());
      expect_same_node_record(std::string_view(exact.data(), exact.size()));
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ValueJsonFuzz, NodeRecordCases) {
  // Deep nesting, where both readers have to accept or refuse alike. The 31 arrays sit inside a
  // $list object and the 33 directly under a property, so the depths around them differ.
  const std::string deep31 = std::string(31, '[') + std::string(31, ']');
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  const std::string cases[] = {
      R"({"properties":{},"schema_version":0,"labels":[]})",
      R"({"properties":{"a":1,"b":"x","k":true,"t":null},"schema_version":3,"labels":[0,4294967295]})",
      R"({"properties":{"a":1},"schema_version":3,"labels":[4294967296]})",
      R"({"properties":{"a":1},"schema_version":3,"labels":[01]})",
      R"({"properties":{"a":1},"schema_version":3,"labels":[-1]})",
      R"({"properties":{"a":1},"schema_version":3,"labels":[1,]})",
      R"({"properties":{"a":1},"schema_version":3,"labels":[1.0]})",
      R"({"properties":{"a":1},"schema_version":18446744073709551616,"labels":[]})",
      R"({"properties":{"a":1},"schema_version":3})",
      R"({"properties":{"a":1},"schema_version":3,"labels":[]} )",
      R"({"properties":{"a":1},"labels":[],"schema_version":3})",
      R"({"properties":{"b":1,"a":2,"b":3},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":1,"a":"x"},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":1e400},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":-0,"b":-9223372036854775809,"k":18446744073709551615},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":{"$date":1,"$date":2}},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":{"$nope":1}},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":{},"b":[],"k":{"$list":[1,{"$map":{"z":[0.5]}}]}},"schema_version":3,"labels":[]})",
      R"({"properties":{"t":{"$f64":"NaN"},"a":[1,"x"]},"schema_version":3,"labels":[]})",
      R"({"properties":{"b":{"$x":[}},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":tru},"schema_version":3,"labels":[]})",
      R"({"properties":{"a":1.},"schema_version":3,"labels":[]})",
      "{\"properties\":{\"\xc3\xa9\":\"\xe2\x82\xac\"},\"schema_version\":1,\"labels\":[]}",
      "{\"properties\":{\"a\":\"\xc3\"},\"schema_version\":1,\"labels\":[]}",
      "{\"properties\":{\"a\":\"x\x01\"},\"schema_version\":1,\"labels\":[]}",
      "{\"properties\":{\"a\":{\"$list\":" + deep31 + "}},\"schema_version\":1,\"labels\":[]}",
      "{\"properties\":{\"b\":" + deep33 + "},\"schema_version\":1,\"labels\":[]}",
      R"({"properties":{"a":1},"schema_version":3,"labels":[1)",
      R"({"properties":{"a")",
  };
  // The cases state no expected outcome; the two readers only have to agree. Several come in pairs
  // around a limit: label 4294967295 is the largest 32-bit value and 4294967296 one more, and the
  // version 18446744073709551616 is 2^64, one past 64 bits.
  for (const std::string& c : cases) expect_same_node_record(c);
}

TEST(ValueJsonFuzz, RandomBytesFailCleanly) {
  Mutator m(7);
  for (int i = 0; i < 4000; ++i) {
    // Most of these texts fail early, so this covers the first steps of the readers, while the
    // mutated seeds reach further in.
    feed(m.random_text());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ValueJsonFuzz, TruncationsFailCleanly) {
  Mutator m(99);
  for (const auto& s : seeds(m)) {
    // Feeds the proper prefixes from the empty text up to one byte short of the seed, so the input
    // ends once inside each token.
    for (size_t n = 0; n < s.size(); ++n) feed(std::string_view(s).substr(0, n));
  }
}

}  // namespace
}  // namespace korvel
