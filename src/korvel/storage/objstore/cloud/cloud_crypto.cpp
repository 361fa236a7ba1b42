/*
 * Wraps OpenSSL's digests, base64 and RSA signing behind string views and owned strings. The
 * functions keep no state between calls. base64url_encode rewrites the output of base64_encode,
 * while rs256_sign reports each failing step as a text of its own and returns the raw signature
 * bytes, which the caller still has to encode.
 */
#include "korvel/storage/objstore/cloud/cloud_crypto.h"

#include "korvel/core/int_text.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

namespace korvel::cloud {

Digest256 sha256(std::string_view data) {
  Digest256 out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
  Digest256 out{};
  // HMAC over SHA-256 writes 32 bytes, exactly the size of Digest256.
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex_bytes(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters: 1 byte gives 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims surrounding whitespace by itself; this check refuses such text instead
  // of letting it pass.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The length must be cut by hand: "QQ==" decodes to a count of 3, and the two '=' bring it down
  // to the single byte "A".
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // '+' and '/' have a meaning of their own in URLs, so the URL-safe alphabet swaps them one for
  // one and the length stays the same.
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// The unique_ptrs release the OpenSSL objects on each early return. The BIO reads the caller's PEM
// bytes in place without copying them, so they must stay valid during the call.
Result<std::string, std::string> rs256_sign(std::string_view pem_private_key, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())),
                                                BIO_free);
  if (!bio) return unexpected(std::string("cannot read the private key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return unexpected(std::string("the private key is not a valid PEM private key"));
  // EVP_DigestSign would also sign with other key types, such as EC, but the result would not be
  // an RS256 signature.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return unexpected(std::string("the private key is not an RSA key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return unexpected(std::string("cannot start an RS256 signature"));
  // Signing takes two calls: with a null buffer the first only reports the largest size needed,
  // the second writes the signature and sets len to its real size, hence the final resize.
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return unexpected(std::string("cannot size the RS256 signature"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return unexpected(std::string("RS256 signing failed"));
  sig.resize(len);
  return sig;
}

}  // namespace korvel::cloud
