// The service-account JWT: exact header and claims, an RS256 signature that
// verifies under the key's public half, the token exchange and its cache,
// and the checks on service-account files.
#include "korvel/storage/objstore/cloud/gcs_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "storage/objstore/cloud/scripted_transport.h"

namespace korvel::cloud {
namespace {

std::string base64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  return base64_decode(s).value_or("<bad base64>");
}

struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }
  bool verifies(std::string_view data, std::string_view sig) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
};

const TestKey& test_key() {
  static const TestKey key;
  return key;
}

ServiceAccountKey account() {
  return {"svc@proj.iam.gserviceaccount.com", test_key().pem(), "k1", std::string(kGcsTokenUri)};
}

TEST(GcsAuth, JwtHasTheGrantHeaderClaimsAndAValidSignature) {
  auto jwt = make_service_account_jwt(account(), kGcsScope, 1700000000);
  ASSERT_TRUE(jwt.has_value()) << jwt.error();
  const size_t dot1 = jwt->find('.');
  const size_t dot2 = jwt->find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  EXPECT_EQ(jwt->find_first_of("+/="), std::string::npos) << "segments are unpadded base64url";
  EXPECT_EQ(base64url_decode(jwt->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT","kid":"k1"})");
  EXPECT_EQ(base64url_decode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"iss":"svc@proj.iam.gserviceaccount.com",)"
            R"("scope":"https://www.googleapis.com/auth/devstorage.read_write",)"
            R"("aud":"https://oauth2.googleapis.com/token","iat":1700000000,"exp":1700003600})");
  const std::string signature = base64url_decode(jwt->substr(dot2 + 1));
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(test_key().verifies(jwt->substr(0, dot2), signature));
  EXPECT_FALSE(test_key().verifies(jwt->substr(0, dot2) + "x", signature));
}

TEST(GcsAuth, BadKeysGiveTextsWithoutTheKey) {
  ServiceAccountKey key = account();
  key.private_key = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  auto jwt = make_service_account_jwt(key, kGcsScope, 1);
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error(), "the private key is not a valid PEM private key");
}

TEST(GcsAuth, ServiceAccountFileChecks) {
  const std::string pem = test_key().pem();
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"client_email":"a@b","private_key":"k","token_uri":"https://t/token"})", ""},
      {R"({"client_email":"a@b","private_key":"k"})", ""},
      {R"([1,2])", "service account file 'f.json' is not a JSON object"},
      {R"({"client_email":"a@b",)", "service account file 'f.json' is not a JSON object"},
      {R"({"private_key":"k"})", "service account file 'f.json' has no client_email"},
      {R"({"client_email":"a@b"})", "service account file 'f.json' has no private_key"},
      {R"({"client_email":"a@b","private_key":"k","token_uri":"http://evil/token"})",
       "service account file 'f.json' names a token_uri that is not https"},
  };
  for (const auto& c : cases) {
    auto key = parse_service_account(c.json, "f.json");
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.json << ": " << key.error();
      EXPECT_EQ(key->client_email, "a@b");
    } else {
      ASSERT_FALSE(key.has_value()) << c.json;
      EXPECT_EQ(key.error(), c.error);
    }
  }
  EXPECT_EQ(parse_service_account(R"({"client_email":"a@b","private_key":"k"})", "f")->token_uri, kGcsTokenUri);
  EXPECT_EQ(read_service_account_file("/nonexistent/sa.json").error(),
            "cannot read service account file '/nonexistent/sa.json'");
}

TEST(GcsAuth, TokenExchangeIsCachedAndFailuresHideTheAssertion) {
  auto transport = std::make_shared<testing::ScriptedTransport>();
  transport->answer(200, R"({"access_token":"ya29.token-one","expires_in":3599,"token_type":"Bearer"})");
  auto auth = make_service_account_auth(account(), transport, testing::no_wait_retry());
  auto first = auth->authorization();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(**first, "Bearer ya29.token-one");
  EXPECT_EQ(**auth->authorization(), "Bearer ya29.token-one");
  ASSERT_EQ(transport->sent.size(), 1u);
  const HttpRequest& req = transport->sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, kGcsTokenUri);
  EXPECT_EQ(*req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(req.body.to_string().starts_with(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));

  auto failing = std::make_shared<testing::ScriptedTransport>();
  failing->answer(400, R"({"error":"invalid_grant","error_description":"bad"})");
  auto denied = make_service_account_auth(account(), failing, testing::no_wait_retry())->authorization();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message, "GCS token exchange: HTTP 400 invalid_grant");
  EXPECT_FALSE(denied.error().retryable());
}

}  // namespace
}  // namespace korvel::cloud
