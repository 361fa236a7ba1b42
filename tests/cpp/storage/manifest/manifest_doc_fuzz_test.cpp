/*
 * Applies random edits to valid manifest and pointer JSON and feeds the result to the decoders. A
 * decoded manifest is encoded again, and text the encoder produces must decode. The generator has
 * a fixed seed, so a failing round can be repeated.
 */
#include "korvel/storage/manifest/manifest_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "catalog_samples.h"
#include "korvel/storage/manifest/manifest_state.h"

namespace korvel {
namespace {

std::string encode(const Manifest& m) {
  auto out = manifest::encode_manifest(m);
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : std::string();
}

// Mutated manifests and pointers must fail cleanly or decode, never crash.
TEST(ManifestJsonFuzz, MutatedDocumentsNeverCrash) {
  const std::string manifest_text = encode(testing::sample_manifest());
  const std::string pointer_text = manifest::encode_pointer({7, 1, "docs/manifest/v0000000000000007.json"});
  std::mt19937_64 rng(20250102);
  const char kAlphabet[] = "{}[]\",:0123456789-.eE+ntrufalsx\\u\n ";
  for (int round = 0; round < 3000; ++round) {
    std::string text = round % 4 == 0 ? pointer_text : manifest_text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Truncation or erasure can empty the text; stopping then keeps the modulo below from dividing
    // by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t pos = rng() % text.size();
      switch (rng() % 4) {
        // The - 1 leaves out the terminating NUL of the array.
        case 0: text[pos] = kAlphabet[rng() % (sizeof kAlphabet - 1)]; break;
        case 1: text.erase(pos, 1 + rng() % 8); break;
        case 2: text.insert(pos, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]); break;
        case 3: text.resize(pos); break;
      }
    }
    if (round % 4 == 0) {
      (void)manifest::decode_pointer(text);
    } else if (auto m = manifest::decode_manifest(text)) {
      // Whatever decodes also encodes and reads back.
      auto again = manifest::encode_manifest(*m);
      // A refusal to encode is tolerated here.
      if (again) {
        EXPECT_TRUE(manifest::decode_manifest(*again)) << *again;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
