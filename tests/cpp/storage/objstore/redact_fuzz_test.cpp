#include "korvel/storage/objstore/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvel {
namespace {

// Bytes that steer the scanner: separators, quotes, tags, URI pieces.
const std::string kSteering = "=:&?#@/<>\"' \n%;,{}[]()-_";

std::string random_text(std::mt19937_64& rng, size_t max_len) {
  static const char* kWords[] = {"sig", "Signature", "://", "Authorization", "<", "</", "%40",
                                 "Bearer ", "x-amz-", "token", "Credential", "@"};
  std::string s;
  const size_t len = rng() % (max_len + 1);
  while (s.size() < len) {
    switch (rng() % 4) {
      case 0: s += static_cast<char>(rng() % 256); break;
      case 1: s += kSteering[rng() % kSteering.size()]; break;
      case 2: s += kWords[rng() % std::size(kWords)]; break;
      default: s += static_cast<char>('a' + rng() % 26); break;
    }
  }
  return s;
}

std::string random_case(std::string s, std::mt19937_64& rng) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A secret as the services write them: base64 and hex characters.
std::string random_secret(std::mt19937_64& rng) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::string s = "Zq";  // never a prefix a random text spells out by chance
  for (int i = 0; i < 18; ++i) s += kChars[rng() % kChars.size()];
  return s;
}

TEST(RedactRandom, ArbitraryTextsNeverBreakTheScanner) {
  std::mt19937_64 rng(20240611);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string in = random_text(rng, 200);
    const std::string out = redact::text(in);
    // Redaction only replaces: every byte outside a cut value survives, so
    // a text without "://" or "=:<" forms is returned as it was.
    if (in.find_first_of("=:<") == std::string::npos && in.find(' ') == std::string::npos) {
      ASSERT_EQ(out, in);
    }
    (void)redact::uri(in);
  }
}

TEST(RedactRandom, PlantedSecretsNeverSurvive) {
  static const char* kKeys[] = {"authorization", "x-amz-security-token", "x-amz-signature", "x-amz-credential",
                                "signature", "sig", "credential", "awsaccesskeyid", "sessiontoken",
                                "session_token", "access_token", "signatureprovided", "stringtosign"};
  static const char kBefore[] = " &?;,\n\"'(";
  static const char kAfter[] = " &;,\n<\"')";
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string secret = random_secret(rng);
    const std::string key = random_case(kKeys[rng() % std::size(kKeys)], rng);
    std::string planted;
    switch (rng() % 7) {
      case 0: planted = key + "=" + secret; break;
      case 1: planted = key + ": " + secret; break;
      case 2: planted = "\"" + key + "\": \"" + secret + "\""; break;
      case 3: planted = "<" + key + ">" + secret + "</" + key + ">"; break;
      case 4: {
        // Attributes: anything but the brackets that end an element's head.
        std::string attributes = random_text(rng, 12);
        std::erase_if(attributes, [](char c) { return c == '<' || c == '>'; });
        planted = "<" + key + " " + attributes + ">" + secret + "</" + key + ">";
        break;
      }
      case 5: planted = "Bearer " + secret; break;
      default: {
        // User info of a URL; a secret may hold "/", "+" and "=".
        static const char* kSchemes[] = {"s3", "gs", "az", "https"};
        planted = std::string(kSchemes[rng() % std::size(kSchemes)]) + "://AKIA" + std::to_string(rng() % 1000) +
                  ":" + secret + "@bucket/p?ns=x";
        break;
      }
    }
    const std::string text = random_text(rng, 60) + kBefore[rng() % (sizeof kBefore - 1)] + planted +
                             kAfter[rng() % (sizeof kAfter - 1)] + random_text(rng, 60);
    const std::string out = redact::text(text);
    ASSERT_EQ(out.find(secret), std::string::npos) << "in: " << text << "\nout: " << out;
    if (planted.find("://") != std::string::npos) {
      ASSERT_EQ(redact::uri(planted).find(secret), std::string::npos) << planted;
    }
  }
}

}  // namespace
}  // namespace korvel
