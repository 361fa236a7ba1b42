#include "korvel/storage/objstore/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(Redact, UriUserInfo) {
  struct Case { std::string in, out; } cases[] = {
      {"s3://KEY:SECRET@bucket?ns=x", "s3://***@bucket?ns=x"},
      {"gs://KEY:SECRET@bucket/prefix?ns=x", "gs://***@bucket/prefix?ns=x"},
      {"az://KEY:SECRET@acct/ctr?ns=x", "az://***@acct/ctr?ns=x"},
      {"s3://KEY@bucket?ns=x", "s3://***@bucket?ns=x"},
      {"s3://:SECRET@bucket", "s3://***@bucket"},
      // Percent-encoded secrets, an escaped "@" inside one, and an escaped
      // separator.
      {"s3://KEY:SE%2FC%40RET@bucket?ns=x", "s3://***@bucket?ns=x"},
      {"s3://KEY:SECRET%40bucket?ns=x", "s3://***%40bucket?ns=x"},
      // Secrets hold "/" and "@"; the last "@" before the query ends them.
      {"s3://AKIA:wJal/rXUt+nFEMI@K7MDENG@bucket/p?ns=x", "s3://***@bucket/p?ns=x"},
      {"s3://user@?ns=a", "s3://***@?ns=a"},
      // No user info: nothing changes, an "@" in the query included.
      {"s3://bucket/prefix?ns=x", "s3://bucket/prefix?ns=x"},
      {"s3://bucket?ns=x&owner=a@b", "s3://bucket?ns=x&owner=a@b"},
      {"s3://bucket#frag@x", "s3://bucket#frag@x"},
      {"memory://acme", "memory://acme"},
      {"file:///var/lib/korvel?ns=acme", "file:///var/lib/korvel?ns=acme"},
      {"", ""},
      {"no scheme at all", "no scheme at all"},
      // Secret values in the query go too.
      {"az://acct/ctr?ns=x&sv=2024&sig=abc%2Bdef&se=1", "az://acct/ctr?ns=x&sv=2024&sig=[redacted]&se=1"},
      {"https://u:p@host:9000/path?X-Amz-Signature=ff00", "https://***@host:9000/path?X-Amz-Signature=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::uri(c.in), c.out) << c.in;
}

TEST(Redact, Authority) {
  struct Case { std::string in, out; } cases[] = {
      {"u:S3cretPw@x", "***@x"},
      {"S3cretPw@x", "***@x"},
      {"u:S3/cret@Pw@x", "***@x"},
      {"u:S3cretPw%40x", "***%40x"},
      {"@x", "@x"},
      {"acme", "acme"},
      {"acme?ns=x", "acme?ns=x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::authority(c.in), c.out) << c.in;
}

TEST(Redact, RemoteTexts) {
  struct Case { std::string in, out; } cases[] = {
      // Query-string forms, as a presigned URL or a service's echo shows them.
      {"GET /k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAEXAMPLE%2F20240101%2Fus-east-1%2Fs3"
       "&X-Amz-Signature=deadbeef&X-Amz-Security-Token=FQoGZX&X-Amz-Date=20240101T000000Z",
       "GET /k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]"
       "&X-Amz-Security-Token=[redacted]&X-Amz-Date=20240101T000000Z"},
      {"?AWSAccessKeyId=AKIAEXAMPLE&Expires=1700000000&Signature=vjbyPxybdZaNmGa%2ByT272YEAiv4%3D",
       "?AWSAccessKeyId=[redacted]&Expires=1700000000&Signature=[redacted]"},
      {"https://acct.blob.core.windows.net/c/b?sv=2024-01-01&sp=r&sig=SAS%2Fsig%3D",
       "https://acct.blob.core.windows.net/c/b?sv=2024-01-01&sp=r&sig=[redacted]"},
      // Header forms: the value of Authorization runs to the end of its line.
      {"Authorization: AWS4-HMAC-SHA256 Credential=AKIAEXAMPLE/20240101/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024\n"
       "Host: bucket",
       "Authorization: [redacted]\nHost: bucket"},
      {"authorization: SharedKey acct:c2lnbmF0dXJl", "authorization: [redacted]"},
      {"x-amz-security-token: FQoGZXIvYXdzEJr\nx-amz-date: 20240101T000000Z",
       "x-amz-security-token: [redacted]\nx-amz-date: 20240101T000000Z"},
      {"Invalid Credentials: Bearer ya29.a0AfH6SMB then", "Invalid Credentials: Bearer [redacted] then"},
      // XML elements of a refused signature, with and without attributes.
      {"<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match "
       "the signature you provided.</Message><AWSAccessKeyId>AKIAEXAMPLE</AWSAccessKeyId>"
       "<StringToSign>AWS4-HMAC-SHA256\n20240101T000000Z\n20240101/us-east-1/s3/aws4_request\nabc</StringToSign>"
       "<SignatureProvided>deadbeef</SignatureProvided><StringToSignBytes>41 57 53</StringToSignBytes>"
       "<CanonicalRequest>GET\n/k\n\nhost:b\nx-amz-security-token:FQoG\n</CanonicalRequest>"
       "<CanonicalRequestBytes>47 45 54</CanonicalRequestBytes><RequestId>R1</RequestId></Error>",
       "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match "
       "the signature you provided.</Message><AWSAccessKeyId>[redacted]</AWSAccessKeyId>"
       "<StringToSign>[redacted]</StringToSign>"
       "<SignatureProvided>[redacted]</SignatureProvided><StringToSignBytes>[redacted]</StringToSignBytes>"
       "<CanonicalRequest>[redacted]</CanonicalRequest>"
       "<CanonicalRequestBytes>[redacted]</CanonicalRequestBytes><RequestId>R1</RequestId></Error>"},
      {"<AuthenticationErrorDetail>The MAC signature found in the HTTP request 'c2ln' is not the same"
       "</AuthenticationErrorDetail>",
       "<AuthenticationErrorDetail>[redacted]</AuthenticationErrorDetail>"},
      {"<sessiontoken a=\"1\">tok</sessiontoken>", "<sessiontoken a=\"1\">[redacted]</sessiontoken>"},
      // JSON forms, quoted values keep their quotes.
      {"{\"error\": \"invalid_grant\", \"access_token\": \"ya29.x\", 'sig': 'abc'}",
       "{\"error\": \"invalid_grant\", \"access_token\": \"[redacted]\", 'sig': '[redacted]'}"},
      // Letter case does not matter.
      {"SIG=a&Signature=b&SIGNATURE=c&x-AMZ-credential=d&awsaccesskeyid=e",
       "SIG=[redacted]&Signature=[redacted]&SIGNATURE=[redacted]&x-AMZ-credential=[redacted]&awsaccesskeyid=[redacted]"},
      // User info of a URL inside a text.
      {"connect to 'http://admin:hunter2@proxy:8080/x' failed", "connect to 'http://***@proxy:8080/x' failed"},
      // Status, code and prose stay as they were; words that only begin
      // like a key, or keys without a value, are no secrets.
      {"HTTP 403 SignatureDoesNotMatch: The request signature we calculated does not match",
       "HTTP 403 SignatureDoesNotMatch: The request signature we calculated does not match"},
      {"Make sure the value of Authorization header is formed correctly including the signature.",
       "Make sure the value of Authorization header is formed correctly including the signature."},
      {"config=1&design=2&signatures=3&mysig=4", "config=1&design=2&signatures=3&mysig=4"},
      {"sig=", "sig="},
      {"sig=\"unterminated", "sig=\"[redacted]"},
      {"<Signature>cut short", "<Signature>[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel
