/*
 * Checks with random and hand-picked input that node and edge write records survive JSON, and that
 * the quick way to an edge record's properties text agrees with the general reader. Random records
 * are encoded, then either read back and compared or damaged by mutated and handed to
 * expect_same_properties_text. That helper needs no expected answer, because the general reader
 * supplies it for good and bad input alike. The generators have fixed seeds, so each run repeats
 * the same inputs.
 */
#include "korvel/storage/wal/write_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/wal/value_json.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::same_map;

TEST(WriteRecordRandom, RoundTrips) {
  testing::RandomValues gen(42);
  for (int i = 0; i < 500; ++i) {
    NodeWriteRecord n;
    n.properties = gen.map(4);
    n.schema_version = gen.next();
    // Zero to three labels, so the empty list is covered too.
    for (size_t k = gen.below(4); k > 0; --k) n.labels.push_back(static_cast<uint32_t>(gen.next()));
    // Establishes the precondition of the round trip: a value nested too deeply would still be
    // written but would not read back.
    ASSERT_TRUE(value_json::check_storable(n.properties).has_value());
    Bytes bytes = n.to_json();
    auto back = NodeWriteRecord::from_json(bytes);
    ASSERT_TRUE(back.has_value()) << bytes.to_string() << ": " << back.error().to_string();
    ASSERT_TRUE(same_map(back->properties, n.properties)) << bytes.to_string();
    EXPECT_EQ(back->schema_version, n.schema_version);
    EXPECT_EQ(back->labels, n.labels);
    // Encoding the decoded record must give the same bytes again, so property order and number
    // texts do not depend on how the record was built.
    EXPECT_EQ(back->to_json(), bytes);

    EdgeWriteRecord e;
    // The properties are moved out, so this has to stay after the last comparison that uses them.
    // The schema version is a plain number and can still be read from n.
    e.properties = std::move(n.properties);
    e.schema_version = n.schema_version;
    auto eback = EdgeWriteRecord::from_json(e.to_json());
    ASSERT_TRUE(eback.has_value());
    EXPECT_TRUE(same_map(eback->properties, e.properties));
  }
}


// The scan of a record as written and the general record reader: the same
// answer (the same text of the input, or the same error) for every input.
void expect_same_properties_text(std::string_view bytes) {
  auto general = edge_text::general(bytes);
  auto got = EdgeWriteRecord::properties_text(bytes);
  // Stops here on disagreement, because the lines below read the value or the error that both
  // results are then known to hold.
  ASSERT_EQ(got.has_value(), general.has_value()) << bytes;
  if (!general) {
    EXPECT_EQ(got.error(), general.error()) << bytes;
    return;
  }
  // Pointers are compared, not just characters: both must name the same slice of the input. Equal
  // text found elsewhere, as under a repeated key, would not do.
  EXPECT_EQ(got->data(), general->data()) << bytes;
  EXPECT_EQ(got->size(), general->size()) << bytes;
  std::string_view plain;
  // The plain scan may decline an input, and then there is nothing to compare; when it accepts
  // one, its slice must be the reader's.
  if (edge_text::plain(bytes, plain)) {
    EXPECT_EQ(plain.data(), general->data()) << bytes;
    EXPECT_EQ(plain.size(), general->size()) << bytes;
  }
}

// Applies one to three small edits, each on the result of the one before. The text may come back
// unchanged, since replacing or erasing at the very end does nothing.
std::string mutated(testing::RandomValues& gen, std::string s) {
  // Pieces that matter to a JSON reader: punctuation, parts of numbers and of true, false and
  // null, a control byte, and bytes that make or break UTF-8. C3 followed by A9 is one valid
  // character, either alone is not, and FF never occurs in UTF-8.
  static const std::string_view kBytes[] = {"{", "}", "[", "]", "\"", ",", ":", " ", "\n", "\\", "-",
                                            "+", ".", "e", "E", "0", "1", "9", "t", "f", "n", "u",
                                            "a", "\x01", "\x7f", "\xc3", "\xa9", "\x80", "\xff", "x"};
  for (size_t k = 1 + gen.below(3); k > 0; --k) {
    // May equal the size, which insert and resize accept; replace and erase check for it first, as
    // there is no byte to change there.
    const size_t at = s.empty() ? 0 : gen.below(s.size() + 1);
    const std::string_view b = kBytes[gen.below(std::size(kBytes))];
    switch (gen.below(5)) {
      case 0:
        if (at < s.size()) s.replace(at, 1, b);
        break;
      case 1: s.insert(at, b); break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + gen.below(3));
        break;
      case 3: s.resize(at); break;
      default: {
        // Copies up to 11 bytes of the text to another place, which can repeat brackets, digits or
        // parts of keys that single bytes rarely form.
        const size_t from = gen.below(s.size() + 1);
        s.insert(at, s.substr(from, gen.below(12)));
      }
    }
  }
  return s;
}

TEST(WriteRecordRandom, EdgePropertiesTextScanAgreesWithReader) {
  testing::RandomValues gen(7);
  for (int i = 0; i < 3000; ++i) {
    EdgeWriteRecord e;
    e.properties = gen.map(3);
    // Mixes versions from the whole 64-bit range with single digits, so both long and short
    // numbers end the record.
    e.schema_version = gen.below(3) == 0 ? gen.next() : gen.below(10);
    const std::string bytes = e.to_json().to_string();
    std::string_view plain;
    // Strings with escapes are the only text of a written record the scan
    // leaves to the reader.
    EXPECT_EQ(edge_text::plain(bytes, plain), bytes.find('\\') == std::string::npos) << bytes;
    expect_same_properties_text(bytes);
    for (int m = 0; m < 20; ++m) {
      // Own buffers, so that ASan sees any read past the end.
      const std::string input = mutated(gen, bytes);
      // A std::string keeps a terminating zero after its text, which would hide a read one byte
      // too far; the vector holds exactly the input. An empty input gives a view of size 0, which
      // is valid even with a null pointer.
      std::vector<char> exact(input.begin(), input.end());
      expect_same_properties_text(std::string_view(exact.data(), exact.size()));
    }
  }
}

TEST(WriteRecordRandom, EdgePropertiesTextCases) {
  // The record and its properties object enclose these arrays, so the complete inputs nest 33, 35
  // and 142 levels deep.
  const std::string deep31 = std::string(31, '[') + std::string(31, ']');
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  const std::string deep140 = std::string(140, '[') + std::string(140, ']');
  // No outcome is listed, only agreement is required. The version numbers sit around the 64-bit
  // limit: 9999999999999999999 has 19 digits and fits, 18446744073709551615 is the largest value,
  // and 18446744073709551616 is one too many.
  const std::string cases[] = {
      R"({"properties":{},"schema_version":0})",
      R"({"properties":{"since":{"Int":2013}},"schema_version":3})",
      R"({"properties":{"a":[1,-0,2.5e+3,-1E-2,true,false,null,"x",{},[]]},"schema_version":18446744073709551615})",
      R"({"properties":{"a":1},"schema_version":9999999999999999999})",
      R"({"properties":{"a":1},"schema_version":18446744073709551616})",
      R"({"properties":{"a":1},"schema_version":01})",
      R"({"properties":{"a":1},"schema_version":-1})",
      R"({"properties":{"a":1},"schema_version":1.0})",
      R"({"properties":{"a":1},"schema_version":})",
      R"({"properties":{"a":1},"schema_version":1} )",
      R"({"properties":{"a":1},"schema_version":1}})",
      R"({"properties":{"a":1}})",
      R"({"schema_version":1,"properties":{"a":1}})",
      R"({"properties":{"a":1},"properties":{"b":1},"schema_version":1})",
      R"({"properties":{"a":1},"schema_version":1,"schema_version":1})",
      R"({"properties":{"a":1},"schema_version":1,"x":2})",
      R"({"properties":[],"schema_version":1})",
      R"({"properties":{"a":01},"schema_version":1})",
      R"({"properties":{"a":1.},"schema_version":1})",
      R"({"properties":{"a":-},"schema_version":1})",
      R"({"properties":{"a":[1,]},"schema_version":1})",
      R"({"properties":{"a":{"b":1,}},"schema_version":1})",
      R"({"properties":{"a":tru},"schema_version":1})",
      R"({"properties":{"a":truex},"schema_version":1})",
      R"({"properties":{"a" :1},"schema_version":1})",
      R"({"properties":{"a
":1},"schema_version":1})",
      "{\"properties\":{\"\xc3\xa9\":\"\xe2\x82\xac\"},\"schema_version\":1}",
      "{\"properties\":{\"\xc3\":1},\"schema_version\":1}",
      "{\"properties\":{\"a\x01\":1},\"schema_version\":1}",
      "{\"properties\":{\"a\":" + deep31 + "},\"schema_version\":1}",
      "{\"properties\":{\"a\":" + deep33 + "},\"schema_version\":1}",
      "{\"properties\":{\"a\":" + deep140 + "},\"schema_version\":1}",
      R"({"properties":{"a":[[[)",
      R"({"properties")",
      "",
      "[]",
  };
  for (const std::string& c : cases) expect_same_properties_text(c);
}

}  // namespace
}  // namespace korvel
