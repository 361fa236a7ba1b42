// Random store URIs: the parser never breaks, a file:// URI it accepts names
// an absolute directory, and user info planted in any scheme never reaches
// an error text.
#include "korvel/storage/objstore/redact.h"
#include "korvel/storage/objstore/uri.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

namespace korvel {
namespace {

const char* kUriSchemes[] = {"memory://", "file://", "s3://", "gs://", "az://"};

std::string random_uri_piece(std::mt19937_64& rng, size_t max_len) {
  static const std::string kSteering = "/?&=@%:.#+-_ ";
  static const char* kWords[] = {"localhost", "LocalHost", "ns=", "namespace=", "%40", "..", "./",
                                 "acme", "//", "@", "ns=a", "endpoint=http://"};
  std::string s;
  const size_t len = rng() % (max_len + 1);
  while (s.size() < len) {
    switch (rng() % 5) {
      case 0: s += static_cast<char>(rng() % 256); break;
      case 1: s += kSteering[rng() % kSteering.size()]; break;
      case 2: s += kWords[rng() % std::size(kWords)]; break;
      default: s += static_cast<char>('a' + rng() % 26); break;
    }
  }
  return s;
}

// Characters a password may hold that end no URI part before the "@".
std::string random_uri_secret(std::mt19937_64& rng) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+=/";
  std::string s = "Zq";
  for (int i = 0; i < 14; ++i) s += kChars[rng() % kChars.size()];
  return s;
}

TEST(StoreUriRandom, ParsingNeverBreaks) {
  std::mt19937_64 rng(39);
  for (int iter = 0; iter < 40000; ++iter) {
    const std::string u = std::string(kUriSchemes[rng() % std::size(kUriSchemes)]) + random_uri_piece(rng, 40);
    auto r = uri::parse_store_uri(u);
    if (!r) {
      (void)r.error().to_string();
      continue;
    }
    if (const auto* file = std::get_if<uri::FileLocation>(&r->location)) {
      ASSERT_TRUE(file->dir.starts_with('/')) << u;
      // Written as file:///... or file://localhost/... (any letter case).
      std::string head(std::string_view(u).substr(7, 10));
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ASSERT_TRUE(head.starts_with('/') || head == "localhost/") << u;
    }
  }
}

TEST(StoreUriRandom, UserInfoNeverReachesAnError) {
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 40000; ++iter) {
    const std::string secret = random_uri_secret(rng);
    const std::string scheme = kUriSchemes[rng() % std::size(kUriSchemes)];
    const std::string separator = rng() % 4 == 0 ? "%40" : "@";
    const std::string u = scheme + "user:" + secret + separator + random_uri_piece(rng, 30);
    auto r = uri::parse_store_uri(u);
    if (r) {
      // Only the cloud schemes accept user info, and they drop it.
      ASSERT_TRUE(scheme == "s3://" || scheme == "gs://" || scheme == "az://") << u;
      continue;
    }
    const std::string text = r.error().to_string();
    ASSERT_EQ(text.find(secret), std::string::npos) << "uri: " << u << "\nerror: " << text;
  }
}

}  // namespace
}  // namespace korvel
