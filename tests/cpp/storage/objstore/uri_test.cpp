#include "korvel/storage/objstore/uri.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "korvel/storage/objstore/local.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

using uri::FileLocation;
using uri::MemoryLocation;

const std::string kSupported =
    ". Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";

const std::string kFileForm =
    "file:// needs an absolute path: file:///absolute/path?ns=NAME (or "
    "file://localhost/absolute/path?ns=NAME); no other host and no relative path";

enum class K { Unsupported, Invalid, Missing, BadNs, Backend };

S3StoreConfig s3(std::string bucket, std::optional<std::string> region = {},
                 std::optional<std::string> endpoint = {}, bool allow_http = false) {
  S3StoreConfig c;
  c.bucket = std::move(bucket);
  c.region = std::move(region);
  c.endpoint = std::move(endpoint);
  c.allow_http = allow_http;
  return c;
}

GcsStoreConfig gcs(std::string bucket, std::optional<std::string> service_account = {}) {
  GcsStoreConfig c;
  c.bucket = std::move(bucket);
  c.service_account = std::move(service_account);
  return c;
}

AzureStoreConfig azure(std::string account, std::string container, std::optional<std::string> endpoint = {},
                       bool allow_http = false, bool use_emulator = false) {
  AzureStoreConfig c;
  c.account = std::move(account);
  c.container = std::move(container);
  c.endpoint = std::move(endpoint);
  c.allow_http = allow_http;
  c.use_emulator = use_emulator;
  return c;
}

K kind_of(const UriError& e) {
  return static_cast<K>(e.variant().index());
}

TEST(StoreUri, Rejections) {
  const std::string n63(63, 'a');
  const std::string n64(64, 'a');
  struct Case { std::string uri; K kind; std::string message; } cases[] = {
      {"", K::Unsupported, "unsupported URI scheme ''" + kSupported},
      {"ftp://x", K::Unsupported, "unsupported URI scheme 'ftp://x'" + kSupported},
      {"S3://b?ns=a", K::Unsupported, "unsupported URI scheme 'S3://b?ns=a'" + kSupported},
      {"memory:/", K::Unsupported, "unsupported URI scheme 'memory:/'" + kSupported},
      {" memory://acme", K::Unsupported, "unsupported URI scheme ' memory://acme'" + kSupported},
      {"s3:/b?ns=a", K::Unsupported, "unsupported URI scheme 's3:/b?ns=a'" + kSupported},
      {"memory://", K::Invalid, "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
      {"memory://Acme", K::BadNs,
       "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      {"memory://acme?ns=x", K::BadNs,
       "bad namespace 'acme?ns=x': invalid identifier: namespace 'acme?ns=x' contains invalid char "
       "'?' (allowed: [a-z0-9-])"},
      {"memory://-", K::BadNs, "bad namespace '-': invalid identifier: namespace '-' must start with [a-z0-9]"},
      {"memory://a_b", K::BadNs,
       "bad namespace 'a_b': invalid identifier: namespace 'a_b' contains invalid char '_' (allowed: [a-z0-9-])"},
      {"memory://aB", K::BadNs,
       "bad namespace 'aB': invalid identifier: namespace 'aB' contains invalid char 'B' (allowed: [a-z0-9-])"},
      {"memory://a.b/c", K::BadNs,
       "bad namespace 'a.b/c': invalid identifier: namespace 'a.b/c' contains invalid char '.' (allowed: [a-z0-9-])"},
      {"memory://caf\xC3\xA9", K::BadNs,
       "bad namespace 'caf\xC3\xA9': invalid identifier: namespace 'caf\xC3\xA9' contains invalid char "
       "'\xC3\xA9' (allowed: [a-z0-9-])"},
      {"memory://" + n64, K::BadNs,
       "bad namespace '" + n64 + "': invalid identifier: namespace '" + n64 + "' has invalid length (1..=63)"},
      {"file://", K::Invalid,
       "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/korvel?ns=acme)"},
      {"file://?ns=acme", K::Invalid, "invalid URI 'file://?ns=acme': file:// path is empty"},
      {"file://?ns=Bad", K::Invalid, "invalid URI 'file://?ns=Bad': file:// path is empty"},
      // Only an absolute path with an empty or localhost authority: anything
      // else used to land under the working directory.
      {"file://./data?ns=acme", K::Invalid, "invalid URI 'file://./data?ns=acme': " + kFileForm},
      {"file://relative?ns=a", K::Invalid, "invalid URI 'file://relative?ns=a': " + kFileForm},
      {"file://relative/sub?ns=a", K::Invalid, "invalid URI 'file://relative/sub?ns=a': " + kFileForm},
      {"file://../up?ns=a", K::Invalid, "invalid URI 'file://../up?ns=a': " + kFileForm},
      {"file://host/abs/path?ns=a", K::Invalid, "invalid URI 'file://host/abs/path?ns=a': " + kFileForm},
      {"file://localhost?ns=a", K::Invalid, "invalid URI 'file://localhost?ns=a': " + kFileForm},
      {"file://localhost", K::Invalid, "invalid URI 'file://localhost': " + kFileForm},
      {"file://localhostx/abs?ns=a", K::Invalid, "invalid URI 'file://localhostx/abs?ns=a': " + kFileForm},
      {"file://localhost:80/abs?ns=a", K::Invalid, "invalid URI 'file://localhost:80/abs?ns=a': " + kFileForm},
      {"file://%6Cocalhost/abs?ns=a", K::Invalid, "invalid URI 'file://%6Cocalhost/abs?ns=a': " + kFileForm},
      {"file://relative", K::Invalid, "invalid URI 'file://relative': " + kFileForm},
      {"file://u:S3cretPw@/abs/path?ns=a", K::Invalid, "invalid URI 'file://***@/abs/path?ns=a': " + kFileForm},
      {"file://u:S3cretPw@localhost/abs?ns=a", K::Invalid,
       "invalid URI 'file://***@localhost/abs?ns=a': " + kFileForm},
      {"file://u:S3cret/Pw@localhost/abs?ns=a", K::Invalid,
       "invalid URI 'file://***@localhost/abs?ns=a': " + kFileForm},
      {"file://u:S3cretPw%40localhost/abs?ns=a", K::Invalid,
       "invalid URI 'file://***%40localhost/abs?ns=a': " + kFileForm},
      // The shape is checked before the namespace.
      {"file://relative?ns=Bad", K::Invalid, "invalid URI 'file://relative?ns=Bad': " + kFileForm},
      {"file:///tmp/x", K::Missing, "URI 'file:///tmp/x' is missing required parameter: ns"},
      {"file:///tmp/x?NS=a&nsx=b&n=c", K::Missing, "URI 'file:///tmp/x?NS=a&nsx=b&n=c' is missing required parameter: ns"},
      {"file:///tmp/x?ns", K::BadNs, "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
      {"file:///tmp/x?ns=", K::BadNs, "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
      {"file:///tmp/x?ns=+acme", K::BadNs,
       "bad namespace ' acme': invalid identifier: namespace ' acme' must start with [a-z0-9]"},
      {"file:///tmp/x?ns=acme&ns=Acme", K::BadNs,
       "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      {"file:///tmp/x?ns=a%FFb", K::BadNs,
       "bad namespace 'a\xEF\xBF\xBD" "b': invalid identifier: namespace 'a\xEF\xBF\xBD" "b' contains invalid "
       "char '\xEF\xBF\xBD' (allowed: [a-z0-9-])"},
      {"s3://?ns=acme", K::Invalid, "invalid URI 's3://?ns=acme': s3:// requires a bucket name"},
      {"s3://", K::Invalid, "invalid URI 's3://': s3:// requires a bucket name"},
      {"s3://?ns=Bad", K::Invalid, "invalid URI 's3://?ns=Bad': s3:// requires a bucket name"},
      {"gs:///p?ns=acme", K::Invalid, "invalid URI 'gs:///p?ns=acme': gs:// requires a bucket name"},
      {"az://acct?ns=acme", K::Invalid,
       "invalid URI 'az://acct?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"az://acct/?ns=acme", K::Invalid,
       "invalid URI 'az://acct/?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"az:///ctr?ns=acme", K::Invalid, "invalid URI 'az:///ctr?ns=acme': az:// requires a storage account"},
      {"s3://bucket", K::Missing, "URI 's3://bucket' is missing required parameter: ns"},
      {"s3://bucket/x#f?ns=a", K::Missing, "URI 's3://bucket/x#f?ns=a' is missing required parameter: ns"},
      {"gs://b/p?ns=A", K::BadNs, "bad namespace 'A': invalid identifier: namespace 'A' must start with [a-z0-9]"},
      {"s3://b:99999?ns=a", K::Invalid, "invalid URI 's3://b:99999?ns=a': invalid port number"},
      {"s3://b:9x?ns=a", K::Invalid, "invalid URI 's3://b:9x?ns=a': invalid port number"},
      {"s3://user@?ns=a", K::Invalid, "invalid URI 's3://***@?ns=a': empty host"},
      // User info never reaches a message, whatever else is wrong.
      {"s3://KEY:SECRET@bucket", K::Missing, "URI 's3://***@bucket' is missing required parameter: ns"},
      {"s3://KEY:SE/CRET@bucket?ns=a", K::Invalid, "invalid URI 's3://***@bucket?ns=a': invalid port number"},
      {"gs://KEY:SE%2FCRET@bucket?ns=A", K::BadNs,
       "bad namespace 'A': invalid identifier: namespace 'A' must start with [a-z0-9]"},
      {"ftp://KEY:SECRET@host", K::Unsupported, "unsupported URI scheme 'ftp://***@host'" + kSupported},
      {"memory://u:S3cretPw@x", K::BadNs,
       "bad namespace '***@x': invalid identifier: namespace '***@x' must start with [a-z0-9]"},
      {"memory://uS3cretPw@x", K::BadNs,
       "bad namespace '***@x': invalid identifier: namespace '***@x' must start with [a-z0-9]"},
      {"memory://u:S3cret@Pw@x", K::BadNs,
       "bad namespace '***@x': invalid identifier: namespace '***@x' must start with [a-z0-9]"},
      {"memory://u:S3cretPw%40x", K::BadNs,
       "bad namespace '***%40x': invalid identifier: namespace '***%40x' must start with [a-z0-9]"},
      {"file:///tmp/x?ns=u:S3cretPw@x", K::BadNs,
       "bad namespace '***@x': invalid identifier: namespace '***@x' must start with [a-z0-9]"},
      {"s3://b?ns=u:S3cretPw@x", K::BadNs,
       "bad namespace '***@x': invalid identifier: namespace '***@x' must start with [a-z0-9]"},
      {"s3://:80/x?ns=a", K::Invalid, "invalid URI 's3://:80/x?ns=a': empty host"},
      {"s3://a b?ns=a", K::Invalid, "invalid URI 's3://a b?ns=a': invalid domain character"},
      {"s3://a|b?ns=a", K::Invalid, "invalid URI 's3://a|b?ns=a': invalid domain character"},
      {"s3://[zz]?ns=a", K::Invalid, "invalid URI 's3://[zz]?ns=a': invalid IPv6 address"},
      {"s3://[::1?ns=a", K::Invalid, "invalid URI 's3://[::1?ns=a': invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto r = uri::parse_store_uri(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.uri;
    EXPECT_EQ(r.error().to_string(), c.message) << c.uri;
  }
  EXPECT_EQ(uri::parse_store_uri("memory://" + n63)->paths.ns, n63);
}

TEST(StoreUri, Accepted) {
  struct Case {
    std::string uri;
    uri::StoreLocation location;
    NamespacePaths paths;
  } cases[] = {
      {"memory://acme", MemoryLocation{}, {"", "acme"}},
      {"memory://a-", MemoryLocation{}, {"", "a-"}},
      {"memory://0-9", MemoryLocation{}, {"", "0-9"}},
      {"file:///tmp/x?ns=a&ns=b", FileLocation{"/tmp/x"}, {"", "b"}},
      {"file:///tmp/x?namespace=a&ns=b", FileLocation{"/tmp/x"}, {"", "b"}},
      {"file:///tmp/x?ns=a&namespace=c", FileLocation{"/tmp/x"}, {"", "c"}},
      {"file://localhost/tmp/x?ns=acme", FileLocation{"/tmp/x"}, {"", "acme"}},
      {"file://LocalHost/tmp/x?ns=acme", FileLocation{"/tmp/x"}, {"", "acme"}},
      {"file://localhost/?ns=acme", FileLocation{"/"}, {"", "acme"}},
      {"file:///?ns=acme", FileLocation{"/"}, {"", "acme"}},
      {"file:////tmp/x?ns=acme", FileLocation{"//tmp/x"}, {"", "acme"}},
      {"file:///tmp/u@x?ns=acme", FileLocation{"/tmp/u@x"}, {"", "acme"}},
      {"file://localhost/tmp/u@x?ns=acme", FileLocation{"/tmp/u@x"}, {"", "acme"}},
      {"file:///tmp/x?ns=ac%2Dme", FileLocation{"/tmp/x"}, {"", "ac-me"}},
      {"file:///tmp/x?&&ns=acme&flag&=v", FileLocation{"/tmp/x"}, {"", "acme"}},
      {"file:///tmp/my%20dir?ns=a", FileLocation{"/tmp/my%20dir"}, {"", "a"}},
      {"file:///tmp/x/?ns=a", FileLocation{"/tmp/x/"}, {"", "a"}},
      {"s3://bucket?ns=acme", s3("bucket"), {"tenants", "acme"}},
      {"s3://bucket/?ns=acme", s3("bucket"), {"tenants", "acme"}},
      {"s3://bucket/team/x/?ns=acme", s3("bucket"), {"team/x", "acme"}},
      {"s3://bucket//team//?ns=acme", s3("bucket"), {"team", "acme"}},
      {"s3://bucket/a/../b/./c?ns=acme", s3("bucket"), {"b/c", "acme"}},
      {"s3://bucket/a/%2e%2E?ns=acme", s3("bucket"), {"tenants", "acme"}},
      {"s3://bucket/my dir/%41?ns=acme", s3("bucket"), {"my%20dir/%41", "acme"}},
      {"s3://user:pw@bucket:9000/x?ns=a", s3("bucket"), {"x", "a"}},
      {"s3://bucket?ns=a#frag", s3("bucket"), {"tenants", "a"}},
      {"s3://bucket?ns=acme&region=eu-west-1&endpoint=http%3A%2F%2Flocalhost%3A9000&allow_http=yes",
       s3("bucket", "eu-west-1", "http://localhost:9000", true), {"tenants", "acme"}},
      {"s3://b?ns=a&allow_http=TRUE", s3("b"), {"tenants", "a"}},
      {"s3://b?ns=a&allow_http=1", s3("b", std::nullopt, std::nullopt, true), {"tenants", "a"}},
      {"s3://b?ns=a&allow_http=true", s3("b", std::nullopt, std::nullopt, true), {"tenants", "a"}},
      {"s3://b?ns=a&allow_http", s3("b"), {"tenants", "a"}},
      {"s3://b?ns=a&allow_http=true&allow_http=no", s3("b"), {"tenants", "a"}},
      {"s3://b?ns=a&use_emulator=1&service_account=x", s3("b"), {"tenants", "a"}},
      {"gs://bkt/p?ns=acme&service_account=%2Fkeys%2Fsa.json&region=x",
       gcs("bkt", "/keys/sa.json"), {"p", "acme"}},
      {"gs://bkt?ns=acme", gcs("bkt"), {"tenants", "acme"}},
      {"az://acct/ctr?ns=acme", azure("acct", "ctr"), {"tenants", "acme"}},
      {"az://acct/ctr/?ns=acme", azure("acct", "ctr"), {"tenants", "acme"}},
      {"az://acct/ctr/p/q?ns=acme", azure("acct", "ctr"), {"p/q", "acme"}},
      {"az://acct//ctr?ns=acme", azure("acct", "ctr"), {"tenants", "acme"}},
      {"az://acct/ctr?ns=acme&use_emulator=1&allow_http=true&endpoint=http://127.0.0.1:10000&region=r",
       azure("acct", "ctr", "http://127.0.0.1:10000", true, true), {"tenants", "acme"}},
      {"s3://[::1]/p?ns=a", s3("[::1]"), {"p", "a"}},
      {"s3://[0:0:0:0:0:ffff:1.2.3.4]?ns=a", s3("[::ffff:102:304]"), {"tenants", "a"}},
      {"s3://b%20c?ns=a", s3("b%20c"), {"tenants", "a"}},
      {"s3://b\xC3\xA9?ns=a", s3("b%C3%A9"), {"tenants", "a"}},
      {"s3://b\t/x\n?ns=a", s3("b"), {"x", "a"}},
  };
  for (const auto& c : cases) {
    auto r = uri::parse_store_uri(c.uri);
    ASSERT_TRUE(r.has_value()) << c.uri << ": " << r.error().to_string();
    EXPECT_EQ(r->location, c.location) << c.uri;
    EXPECT_EQ(r->paths, c.paths) << c.uri;
  }
}

TEST(StoreUri, ValidateNamespace) {
  EXPECT_EQ(*uri::validate_namespace("a-1"), "a-1");
  auto bad = uri::validate_namespace("Acme");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::InvalidId);
  EXPECT_EQ(bad.error().to_string(), "invalid identifier: namespace 'Acme' must start with [a-z0-9]");
  // Invalid UTF-8 cannot come from Python, but must not break the message.
  auto raw = uri::validate_namespace("a\xC3");
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(), "namespace 'a\xC3' contains invalid char '\xC3' (allowed: [a-z0-9-])");
}

TEST(StoreUri, OpenMemoryStoresArePrivate) {
  auto a = uri::open_store("memory://acme");
  auto b = uri::open_store("memory://acme");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->paths, (NamespacePaths{"", "acme"}));
  ASSERT_TRUE(a->store->put("acme/x", Bytes::copy_of("1"), PutMode::overwrite()));
  EXPECT_TRUE(b->store->get("acme/x").error().is_not_found());
  EXPECT_NE(a->store->identity(), b->store->identity());
  EXPECT_EQ(a->store->display(), "InMemory");
}

TEST(StoreUri, OpenFileCreatesTheDirectory) {
  testing::TempDir tmp;
  std::string dir = tmp.sub("a/b/data");
  auto h = uri::open_store("file://" + dir + "?ns=acme");
  ASSERT_TRUE(h) << h.error().to_string();
  struct stat st;
  EXPECT_EQ(::stat((dir + "/.korvel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(h->store->display(), "LocalFileObjectStore(" + dir + ")");
  EXPECT_EQ(h->paths, (NamespacePaths{"", "acme"}));

  // A bad namespace is reported before anything is created.
  std::string other = tmp.sub("never");
  EXPECT_TRUE(uri::open_store("file://" + other + "?ns=Bad").error().is<UriError::BadNamespace>());
  EXPECT_TRUE(uri::open_store("file://" + other).error().is<UriError::MissingParameter>());
  EXPECT_NE(::stat(other.c_str(), &st), 0);
}

// file:///abs and file://localhost/abs open the same directory; a relative
// path or another authority creates nothing, under the working directory or
// anywhere else.
TEST(StoreUri, OpenFileAuthorities) {
  testing::TempDir tmp;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  const std::string dir = tmp.sub("abs/path");
  auto plain = uri::open_store("file://" + dir + "?ns=acme");
  auto local = uri::open_store("file://localhost" + dir + "?ns=acme");
  std::vector<std::string> refused;
  for (const std::string& u : std::vector<std::string>{"file://./data?ns=acme", "file://relative?ns=a", "file://localhost?ns=a",
                        "file://u:pw@" + dir + "?ns=a", "file://host" + dir + "?ns=a"}) {
    auto r = uri::open_store(u);
    if (!r) refused.push_back(r.error().to_string());
  }
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(plain->store->display(), "LocalFileObjectStore(" + dir + ")");
  EXPECT_EQ(local->store->display(), plain->store->display());
  EXPECT_EQ(local->store->identity(), plain->store->identity());
  ASSERT_TRUE(local->store->put("acme/x", Bytes::copy_of("1"), PutMode::overwrite()));
  EXPECT_TRUE(plain->store->get("acme/x").has_value());
  EXPECT_EQ(refused.size(), 5u);
  for (const std::string& m : refused) {
    EXPECT_NE(m.find(kFileForm), std::string::npos) << m;
    EXPECT_EQ(m.find("pw"), std::string::npos) << m;
  }
  // Nothing appeared beside the one store directory.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"abs"});
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(StoreUri, BackendFailures) {
  testing::TempDir tmp;
  std::string file = tmp.sub("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string u = "file://" + file + "?ns=acme";
  auto r = uri::open_store(u);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<UriError::Backend>());
  EXPECT_EQ(r.error().to_string(),
            "failed to open backend for '" + u + "': Generic LocalFileObjectStore error: File exists (os error 17)");

  std::string nul = "file://" + tmp.sub("a") + std::string(1, '\0') + "b?ns=acme";
  auto with_nul = uri::open_store(nul);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().to_string(), "failed to open backend for '" + nul +
                                              "': Generic LocalFileObjectStore error: file name contained an "
                                              "unexpected NUL byte");
  EXPECT_FALSE(exists(tmp.sub("a")));

  // Without credentials in the environment the cloud backends refuse to open.
  for (const char* var : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                          "GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH",
                          "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_OAUTH_ACCESS_TOKEN",
                          "STORAGE_EMULATOR_HOST", "AZURE_STORAGE_ACCOUNT_KEY",
                          "AZURE_STORAGE_ACCESS_KEY", "AZURE_STORAGE_USE_EMULATOR"})
    unsetenv(var);
  struct Case { std::string uri, message; } cases[] = {
      {"s3://b?ns=a", "failed to open backend for 's3://b?ns=a': Generic S3 error: missing AWS credentials: "
                      "set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"gs://b?ns=a", "failed to open backend for 'gs://b?ns=a': Generic GCS error: missing GCS credentials: "
                      "set service_account, GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_OAUTH_ACCESS_TOKEN"},
      {"az://a/c?ns=a", "failed to open backend for 'az://a/c?ns=a': Generic MicrosoftAzure error: missing "
                        "Azure credentials: set AZURE_STORAGE_ACCOUNT_KEY"},
      {"s3://KEY:SECRET@b?ns=a", "failed to open backend for 's3://***@b?ns=a': Generic S3 error: missing AWS "
                                 "credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"s3://b?ns=a&endpoint=http://u:SECRET@localhost:9000&allow_http=1",
       "failed to open backend for 's3://b?ns=a&endpoint=http://***@localhost:9000&allow_http=1': Generic S3 "
       "error: missing AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
  };
  for (const auto& c : cases) {
    auto e = uri::open_store(c.uri);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is<UriError::Backend>());
    EXPECT_EQ(e.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace korvel
