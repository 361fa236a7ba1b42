// read_scalar_members against property_map_from_slice with the same names,
// on generated, mutated, truncated and random texts: both fail with the
// same error, or both read, and then the members are the map's kept values
// exactly when all of those are Bool, I64, F64 or strings. property_from_slice
// likewise against the map of its one name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/core/json_writer.h"
#include "korvel/storage/wal/value_json.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using value_json::ScalarMember;
using Kind = ScalarMember::Kind;

// Characters that JSON gives a meaning to, with the letters of its literals, a control character
// and bytes that are not ASCII, so that random picks often stay close to valid text. Picks are
// made below sizeof minus 1, which leaves out the terminating zero.
constexpr char kMemberAlphabet[] = "{}[]\":,\\-+0123456789.eE ntfulrsa$\t\n\rkmNIy\xc3\xa9\xff\x01";

// Names both map texts and name lists draw from, so that kept members,
// skipped members and absent names all occur.
const std::vector<std::string>& member_key_pool() {
  // Among plain names are one with a quote, which needs an escape in the text, one outside ASCII,
  // the empty name, and one that looks like a tag of the value format.
  static const std::vector<std::string> keys = {"age", "city", "embedding", "name", "text",
                                                "a\"q", "\xc3\xa9t\xc3\xa9", "", "$map", "k"};
  return keys;
}

// Floats are compared by their bytes, so that -0.0 differs from 0.0 and a NaN equals the same NaN.
// A value that is not one of the four scalar types matches no member.
bool same_member(const ScalarMember& m, const PropertyValue& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return m.kind == Kind::Bool && m.b == *b;
  if (const auto* i = std::get_if<int64_t>(&v.v)) return m.kind == Kind::Int && m.i == *i;
  if (const auto* f = std::get_if<double>(&v.v)) {
    return m.kind == Kind::Float && std::memcmp(&m.f, f, sizeof *f) == 0;
  }
  if (const auto* s = std::get_if<std::string>(&v.v)) return m.kind == Kind::Text && m.text == *s;
  return false;
}

// Null, lists, maps and the like fall outside these four types, and one such kept value makes
// read_scalar_members answer false.
bool is_scalar(const PropertyValue& v) {
  return std::holds_alternative<bool>(v.v) || std::holds_alternative<int64_t>(v.v) ||
         std::holds_alternative<double>(v.v) || std::holds_alternative<std::string>(v.v);
}

// Holds property_from_slice to the map reader's result for a list of just this name. The result
// has two layers: an error if the text is bad, and otherwise an optional that is empty when the
// name is absent.
void check_single(std::string_view input, const std::string& name) {
  auto got = value_json::property_from_slice(input, name);
  auto want = value_json::property_map_from_slice(input, std::vector<std::string>{name});
  // The map reader decides first, so a fault after the wanted member must still fail the single
  // read: {"age":1}x is an error for "age" although its value was complete.
  if (!want) {
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error(), want.error()) << input;
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().to_string() << " on " << input;
  auto it = want->find(name);
  ASSERT_EQ(got->has_value(), it != want->end()) << name << " in " << input;
  if (!got->has_value()) return;
  // Compared as written, so that NaNs compare equal.
  std::string a, b;
  value_json::write_value(**got, a);
  value_json::write_value(it->second, b);
  EXPECT_EQ(a, b) << name << " in " << input;
}

// Runs the single reads for the listed names and for one more name, then the joint read, all on
// the same text and against the same map reader.
void check_members(std::string_view input, const std::vector<std::string>& names) {
  for (const std::string& name : names) check_single(input, name);
  check_single(input, "absent-name");
  // Names and members run in parallel: members[k] is the answer for names[k], so both have the
  // same length.
  std::vector<ScalarMember> members(names.size());
  // Stale state from a former read must not show through.
  for (ScalarMember& m : members) {
    m.kind = Kind::Text;
    m.text = "stale";
  }
  auto got = value_json::read_scalar_members(input, names, members);
  auto want = value_json::property_map_from_slice(input, names);
  if (!want) {
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error(), want.error()) << input;
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().to_string() << " on " << input;
  bool all_scalar = true;
  for (const auto& [name, value] : *want) all_scalar = all_scalar && is_scalar(value);
  // Success carries a bool: true means the members were filled, false that some kept value is no
  // scalar. In the false case the members are not looked at.
  ASSERT_EQ(*got, all_scalar) << input;
  if (!all_scalar) return;
  // For the names age and name, the text {"age":2} must give an Int of 2 first and Absent second,
  // which also proves that the stale Text set above was overwritten.
  for (size_t k = 0; k < names.size(); ++k) {
    auto it = want->find(names[k]);
    if (it == want->end()) {
      EXPECT_EQ(members[k].kind, Kind::Absent) << names[k] << " in " << input;
    } else {
      EXPECT_TRUE(same_member(members[k], it->second)) << names[k] << " in " << input;
    }
  }
}

// Source of map texts, name lists and edits for these tests. All of it draws from the one
// generator, so an added or removed draw changes the inputs that follow it for the same seed.
class MemberTexts {
 public:
  explicit MemberTexts(uint64_t seed) : gen_(seed) {}

  testing::RandomValues& gen() { return gen_; }

  // Takes about a third of the pool and sometimes a random text. The list can come out empty, and
  // then no value is kept but the syntax of the whole text is still compared.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto& pool = member_key_pool();
    for (const std::string& k : pool) {
      if (gen_.below(3) == 0) out.push_back(k);
    }
    if (gen_.below(4) == 0) out.push_back(gen_.text());
    // unique drops only neighbours that are equal, so the sort has to come first. A random text
    // can repeat a pool name.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Mixes integers over the full 64-bit range with small ones from -100 to 99, so that both long
  // and short digit runs occur.
  PropertyValue scalar_value() {
    switch (gen_.below(5)) {
      case 0: return PropertyValue(gen_.below(2) == 0);
      case 1: return PropertyValue(static_cast<int64_t>(gen_.next()));
      case 2: return PropertyValue(gen_.finite_f64());
      case 3: return PropertyValue(static_cast<int64_t>(gen_.below(200)) - 100);
      default: return PropertyValue(gen_.text());
    }
  }

  // A map text written member by member, so that names repeat and come in
  // any order, as no writer of ours makes them but a reader must take.
  std::string map_text() {
    std::string out = "{";
    const size_t n = gen_.below(7);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += gen_.below(8) == 0 ? " , " : ",";
      const auto& pool = member_key_pool();
      std::string key = gen_.below(6) == 0 ? gen_.text() : pool[gen_.below(pool.size())];
      json::append_string(out, key);
      out += gen_.below(8) == 0 ? " : " : ":";
      PropertyValue v = gen_.below(3) == 0 ? gen_.value(2) : scalar_value();
      // Puts in number and string forms by hand: negative zero, 2^64 - 1, which is above the
      // int64_t range, and escapes with a surrogate pair. As the draws are chained, they come up
      // in 10, 9 and about 8 of 100 members, and the drawn value is written in the remaining 73 or
      // so.
      if (gen_.below(10) == 0) {
        out += "-0";
      } else if (gen_.below(10) == 0) {
        out += "18446744073709551615";
      } else if (gen_.below(10) == 0) {
        out += "\"\\u00e9\\ud83d\\ude00\\n\"";
      } else {
        value_json::write_value(v, out);
      }
    }
    out += gen_.below(8) == 0 ? "} " : "}";
    return out;
  }

  // Makes one to three edits, each on the result of the one before. An edit can leave the string
  // empty, so replacing and erasing are guarded, while inserting and resizing also work at
  // position 0 of an empty string.
  std::string mutate(std::string s) {
    const size_t rounds = 1 + gen_.below(3);
    for (size_t r = 0; r < rounds; ++r) {
      const size_t at = s.empty() ? 0 : gen_.below(s.size());
      switch (gen_.below(5)) {
        case 0:
          if (!s.empty()) s[at] = static_cast<char>(gen_.next());
          break;
        case 1:
          if (!s.empty()) s[at] = kMemberAlphabet[gen_.below(sizeof kMemberAlphabet - 1)];
          break;
        case 2: s.insert(s.begin() + static_cast<ptrdiff_t>(at), kMemberAlphabet[gen_.below(sizeof kMemberAlphabet - 1)]); break;
        case 3:
          if (!s.empty()) s.erase(at, 1 + gen_.below(4));
          break;
        default: s.resize(at);
      }
    }
    return s;
  }

 private:
  testing::RandomValues gen_;
};

TEST(ScalarMembersFuzz, GeneratedMapsAgree) {
  MemberTexts t(20261214);
  for (int i = 0; i < 6000; ++i) {
    check_members(t.map_text(), t.names());
    // A fatal ASSERT in a helper returns from that helper alone, so the loop has to look for
    // failures itself to stop at the first bad input.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ScalarMembersFuzz, MutatedMapsAgree) {
  MemberTexts t(41);
  for (int i = 0; i < 12000; ++i) {
    check_members(t.mutate(t.map_text()), t.names());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ScalarMembersFuzz, TruncationsAgree) {
  MemberTexts t(7);
  for (int i = 0; i < 60; ++i) {
    const std::string s = t.map_text();
    const std::vector<std::string> names = t.names();
    // The bound is inclusive, so both the empty prefix and the whole text are checked, with the
    // same names for each length.
    for (size_t n = 0; n <= s.size(); ++n) check_members(std::string_view(s).substr(0, n), names);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ScalarMembersFuzz, RandomBytesAgree) {
  MemberTexts t(3);
  for (int i = 0; i < 4000; ++i) {
    std::string s(t.gen().below(40), ' ');
    // Chosen once per text: it is either raw bytes throughout or alphabet characters throughout.
    const bool raw = t.gen().below(2) == 0;
    for (char& c : s) c = raw ? static_cast<char>(t.gen().next()) : kMemberAlphabet[t.gen().below(sizeof kMemberAlphabet - 1)];
    // An opening brace gets half of the texts past the first check, so that the code for members
    // is reached too.
    if (t.gen().below(2) == 0) s = "{" + s;
    check_members(s, t.names());
    if (::testing::Test::HasFailure()) return;
  }
}

// The forms the fast paths of the reader take (arrays of numbers skipped a
// number at a time, texts as views or decoded), next to their faults.
TEST(ScalarMembersFuzz, TableOfEdges) {
  // "embedding" is left out on purpose: its array is skipped, and a fault inside it must still be
  // reported. The order of repeats matters as well, since the last value wins: [1] then 2 leaves a
  // scalar, 2 then [1] does not.
  const std::vector<std::string> names{"age", "name"};
  const std::string cases[] = {
      R"({"age":1,"embedding":[0.5,-1,2e5,0,-0.0,1E+2],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-1,01],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-1,1.],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-1,1e],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-,1],"name":"x"})",
      R"({"age":1,"embedding":[0.5, -1,2],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-1,2,],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-1,2x],"name":"x"})",
      R"({"age":1,"embedding":[0.5,-1,2)",
      R"({"age":1,"embedding":[0.5,-1,2],"name":"x\u00e9\"y"})",
      R"({"age":1,"name":"a","name":"b"})",
      R"({"age":[1],"age":2})",
      R"({"age":2,"age":[1]})",
      R"({"age":null})",
      R"({"age":{"$date":3}})",
      R"({"age":{"$f64":"NaN"}})",
      R"({"age":18446744073709551615,"name":-9223372036854775808})",
      R"({"age":184467440737095516150})",
      R"({"age":1}x)",
      R"({"age":"\ud800"})",
      "{\"age\":\"\xff\"}",
      "{\"name\":\"a\x01\"}",
      R"({"age":tru})",
      // One integer member, which property_from_slice reads on its own.
      R"({"age":5})", R"({"age":-5})", R"({"age":0})", R"({"age":-0})", R"({"age":007})", R"({"age":-})",
      R"({"age":})", R"({"age":123456789012345678})", R"({"age":-1234567890123456789})", R"({"age":5}})",
      R"({"age":5 })", R"({"age":5,})", R"({"age":5.0})", R"({"name":5})", R"({"":5})",
      R"({"age":1,})",
      R"([])",
      R"({})",
      "",
  };
  for (const std::string& c : cases) check_members(c, names);
}

}  // namespace
}  // namespace korvel
