// Encode and decode throughput of node write records (tagged JSON), for
// scalar rows and for rows dominated by a 384-dimension vector; and the
// projected read of two properties out of property maps shaped like the
// comparison's persons (scalars, a 64-dimension vector, a short text), as a
// map and as typed members.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace {

using korvel::Bytes;
using korvel::NodeWriteRecord;
using korvel::PropertyList;
using korvel::PropertyValue;

// Builds one row with ten properties covering strings, integers, doubles, a bool, a date, a
// datetime and a list, so that encoding and decoding pass through many value types.
NodeWriteRecord scalar_row(std::mt19937_64& rng) {
  NodeWriteRecord r;
  std::uniform_real_distribution<double> u(0, 1000);
  // Braced lists are evaluated left to right, so the draws from rng happen in the order written
  // and the rows repeat for a given seed. The shift by 12 leaves 52 bits, so the datetime is not
  // negative. The city has a two-byte UTF-8 character, and the note has a newline, quotes and a
  // tab, which JSON must escape.
  r.properties = {
      {"name", PropertyValue("user-" + std::to_string(rng() % 100000))},
      {"age", PropertyValue(static_cast<int64_t>(rng() % 100))},
      {"score", PropertyValue(u(rng))},
      {"active", PropertyValue(rng() % 2 == 0)},
      {"born", PropertyValue(korvel::Date{static_cast<int32_t>(rng() % 20000)})},
      {"updated", PropertyValue(korvel::DateTime{static_cast<int64_t>(rng() >> 12)})},
      {"tags", PropertyValue(PropertyList{PropertyValue("a"), PropertyValue("bb"), PropertyValue("ccc")})},
      {"city", PropertyValue("Z\xc3\xbcrich")},
      {"note", PropertyValue("line one\nline \"two\"\t(tab)")},
      {"ratio", PropertyValue(u(rng) / 7)},
  };
  r.schema_version = 3;
  r.labels = {1, 4};
  return r;
}

// Builds a row whose size comes almost wholly from a 384-element embedding, either as int8 codes
// with a scale or as floats. The title and year are added in both cases.
NodeWriteRecord vector_row(std::mt19937_64& rng, bool int8) {
  NodeWriteRecord r;
  std::normal_distribution<float> g(0, 1);
  if (int8) {
    korvel::VecI8 q;
    q.scale = 0.0123f;
    // The remainder is 0 to 254, so the codes run from -127 to 127 and -128 does not occur. The
    // subtraction wraps in unsigned arithmetic, but the cast to int8_t keeps the low byte:
    // remainder 0 gives -127 and 254 gives 127.
    for (int i = 0; i < 384; ++i) q.codes.push_back(static_cast<int8_t>(rng() % 255 - 127));
    r.properties.emplace("embedding", PropertyValue(std::move(q)));
  } else {
    std::vector<float> v(384);
    for (auto& x : v) x = g(rng);
    r.properties.emplace("embedding", PropertyValue(std::move(v)));
  }
  r.properties.emplace("title", PropertyValue("doc-" + std::to_string(rng() % 100000)));
  r.properties.emplace("year", PropertyValue(static_cast<int64_t>(1990 + rng() % 35)));
  r.labels = {0};
  return r;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times encode, full decode and the read without vectors over the same rows, and reports the best
// of five rounds for each, which damps noise from other work on the machine. The decode steps read
// what the encode step of the same round wrote.
void run(const char* name, const std::vector<NodeWriteRecord>& rows) {
  constexpr int kRounds = 5;
  // The start values are larger than any real time, so the first round replaces them.
  double best_enc = 1e30, best_dec = 1e30, best_skim = 1e30;
  size_t bytes = 0;
  // Sized once and overwritten in each round; each slot belongs to the row of the same index.
  std::vector<Bytes> encoded(rows.size());
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rows.size(); ++i) encoded[i] = rows[i].to_json();
    best_enc = std::min(best_enc, seconds_since(t0));
    // Reset in every round so that it ends as the size of one pass, not of five.
    bytes = 0;
    for (const auto& b : encoded) bytes += b.size();

    size_t decoded = 0;
    t0 = std::chrono::steady_clock::now();
    for (const auto& b : encoded) {
      auto r = NodeWriteRecord::from_json(b);
      // A record that fails to decode adds 0. Summing the property counts also keeps the decoded
      // records in use.
      decoded += r ? r->properties.size() : 0;
    }
    best_dec = std::min(best_dec, seconds_since(t0));
    if (decoded == 0) std::printf("decode failed\n");

    // The flush's read: the record less its vectors, and its properties' text.
    size_t skimmed = 0;
    t0 = std::chrono::steady_clock::now();
    for (const auto& b : encoded) {
      std::string_view text;
      auto r = NodeWriteRecord::from_json_without_vectors(b.view(), text);
      skimmed += r ? text.size() : 0;
    }
    best_skim = std::min(best_skim, seconds_since(t0));
    if (skimmed == 0) std::printf("flush read failed\n");
  }
  // Megabytes here are 10^6 bytes of encoded JSON, and all three rates divide this one figure, so
  // encode and decode speeds can be compared directly.
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-14s %7zu rows %8.1f B/row  encode %8.1f MB/s %10.0f rec/s  decode %8.1f MB/s %10.0f rec/s"
              "  flush read %8.1f MB/s\n",
              name, rows.size(), static_cast<double>(bytes) / rows.size(), mb / best_enc,
              rows.size() / best_enc, mb / best_dec, rows.size() / best_dec, mb / best_skim);
}

// Returns the encoded JSON text of one property map with five members. The age falls in 18 to 90,
// as the remainder is 0 to 72.
std::string person_map(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0, 0.15f);
  std::vector<float> v(64);
  for (auto& x : v) x = g(rng);
  korvel::PropertyMap m{
      {"age", PropertyValue(static_cast<int64_t>(18 + rng() % 73))},
      {"city", PropertyValue("city-" + std::to_string(rng() % 200))},
      {"embedding", PropertyValue(std::move(v))},
      {"name", PropertyValue("person-" + std::to_string(rng() % 1000000))},
      {"text", PropertyValue("lorem ipsum dolor " + std::to_string(rng()) + " sit amet")},
  };
  std::string out;
  korvel::value_json::write_property_map(m, out);
  return out;
}

// Reads two of the five properties from each cell in two ways, first into a newly built map and
// then into a reused array of typed members, and keeps the best of five rounds for each.
void run_projected(const std::vector<std::string>& cells) {
  const std::vector<std::string> names{"age", "name"};
  size_t bytes = 0;
  for (const auto& c : cells) bytes += c.size();
  const double mb = static_cast<double>(bytes) / 1e6;
  double best_map = 1e30, best_members = 1e30;
  // One slot per requested name, allocated outside the loops so that the member read is not
  // charged for this vector.
  std::vector<korvel::value_json::ScalarMember> members(names.size());
  for (int round = 0; round < 5; ++round) {
    size_t seen = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& c : cells) {
      auto m = korvel::value_json::property_map_from_slice(c, names);
      seen += m ? m->size() : 0;
    }
    best_map = std::min(best_map, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    for (const auto& c : cells) {
      // The result has two layers, an error state and a bool, and the members count only when both
      // are good.
      auto ok = korvel::value_json::read_scalar_members(c, names, members);
      seen += ok && *ok ? members.size() : 0;
    }
    best_members = std::min(best_members, seconds_since(t0));
    // Each cell should add 2 from the map and 2 from the members, so 20,000 cells must give
    // 80,000. A single failed or incomplete read breaks the equality.
    if (seen != 4 * cells.size()) std::printf("projected read failed\n");
  }
  std::printf("%-14s %7zu rows %8.1f B/row  as map %8.1f MB/s  as members %8.1f MB/s\n", "person 2 of 5",
              cells.size(), static_cast<double>(bytes) / cells.size(), mb / best_map, mb / best_members);
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 rng(1);
  const bool projected_only = argc > 1 && std::string(argv[1]) == "--projected";
  std::vector<NodeWriteRecord> scalars, vectors, int8s;
  // The rows are generated even with --projected, so rng reaches the person maps in the same state
  // and they are identical in both modes.
  for (int i = 0; i < 20000; ++i) scalars.push_back(scalar_row(rng));
  for (int i = 0; i < 2000; ++i) vectors.push_back(vector_row(rng, false));
  for (int i = 0; i < 2000; ++i) int8s.push_back(vector_row(rng, true));
  if (!projected_only) run("scalar rows", scalars);
  if (!projected_only) run("f32[384] rows", vectors);
  if (!projected_only) run("i8[384] rows", int8s);
  std::vector<std::string> persons;
  for (int i = 0; i < 20000; ++i) persons.push_back(person_map(rng));
  run_projected(persons);
  return 0;
}
