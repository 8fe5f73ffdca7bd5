// "parse" with the kinds "asn1" and "cert" through the real server: a DER
// certificate's element tree and listing, a PEM key, the errors of each,
// and a document too large for the tree.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Text;

class ParseASN1E2E : public testing::ServerTest {
 protected:
  ParseASN1E2E() : ServerTest("quillmora-parse-asn1-e2e") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    testkit::RunOk("printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > " + tmp_.Path("req.cnf"));
    testkit::RunOk("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + tmp_.Path("k.pem"));
    testkit::RunOk("openssl req -x509 -new -config " + tmp_.Path("req.cnf") + " -key " + tmp_.Path("k.pem") +
                   " -subj /CN=e2e -days 5 -set_serial 0x2a -addext basicConstraints=critical,CA:TRUE -outform DER"
                   " -out " + tmp_.Path("c.der"));
  }
  void Load(const std::string& path) { ASSERT_NE(srv_.LoadFile(path).kind(), json::Value::Kind::Null); }
};

TEST_F(ParseASN1E2E, CertificateTreeAndListing) {
  ASSERT_NO_FATAL_FAILURE(Load(tmp_.Path("c.der")));
  const auto size = static_cast<int64_t>(testkit::ReadFile(tmp_.Path("c.der")).size());
  // Detection never picks either.
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "no parser matched");

  const json::Value tree = srv_.Tool("parse", R"({"kind":" ASN1 "})");
  EXPECT_EQ(Text(Get(tree, "parser")), "asn1");
  const json::Value& root = Get(tree, "tree");
  EXPECT_EQ(Text(Get(root, "name")), "SEQUENCE");
  EXPECT_EQ(Text(Get(root, "type")), "sequence");
  EXPECT_EQ(Int(Get(root, "length")), size);
  const json::Array& cert = List(Get(root, "children"));
  ASSERT_EQ(cert.size(), 3u);  // to be signed, algorithm, signature
  const json::Array& tbs = List(Get(cert[0], "children"));
  EXPECT_EQ(Text(Get(tbs.at(0), "name")), "[0]");
  EXPECT_EQ(Text(Get(tbs.at(1), "value")), "42 (1 bytes)");
  EXPECT_EQ(Text(Get(List(Get(cert[1], "children")).at(0), "value")), "1.2.840.10045.4.3.2 ecdsaWithSHA256");
  EXPECT_EQ(Text(Get(cert[2], "type")), "bit string");

  const json::Value listing = srv_.Tool("parse", R"({"kind":"cert"})");
  EXPECT_EQ(Text(Get(listing, "parser")), "cert");
  const json::Value& top = Get(listing, "tree");
  EXPECT_EQ(Text(Get(top, "value")), "PEM=0 DER=1");
  const json::Value& c = List(Get(top, "children")).at(0);
  EXPECT_EQ(Text(Get(c, "name")), "DER cert #1");
  EXPECT_EQ(Text(Get(c, "value")), "subject=\"CN=e2e\" issuer=\"CN=e2e\" serial=2a");
  std::set<std::string> names;
  for (const json::Value& k : List(Get(c, "children"))) names.insert(Text(Get(k, "name")));
  EXPECT_TRUE(names.contains("ca"));
  EXPECT_TRUE(names.contains("sha256_fingerprint"));
}

TEST_F(ParseASN1E2E, PEMKeyAndErrors) {
  ASSERT_NO_FATAL_FAILURE(Load(tmp_.Path("k.pem")));
  const json::Value reply = srv_.Tool("parse", R"({"kind":"asn1"})");
  const json::Value& root = Get(reply, "tree");
  EXPECT_EQ(Text(Get(root, "name")), "PEM PRIVATE KEY");
  EXPECT_EQ(Text(Get(List(Get(root, "children")).at(0), "name")), "SEQUENCE");
  // A key alone is listed, with no certificate in it.
  const json::Value listed = srv_.Tool("parse", R"({"kind":"cert"})");
  const json::Value& listing = Get(listed, "tree");
  EXPECT_EQ(Text(Get(listing, "value")), "PEM=1 DER=0");

  ASSERT_NO_FATAL_FAILURE(Load(tmp_.Write("text", std::string("plain text"))));
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"asn1"})"), "length exceeds buffer");
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"cert"})"), "no certificates found");
  ASSERT_NO_FATAL_FAILURE(Load(tmp_.Write("empty", std::string())));
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"asn1"})"), "asn1: empty range");
  ASSERT_NO_FATAL_FAILURE(Load(tmp_.WriteZeros("big", (uint64_t{64} << 20) + 1)));
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"asn1"})"), "asn1 parse skipped: file > 64 MiB");
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"cert"})"), "certs scan skipped: file > 32 MiB");
}

}  // namespace
}  // namespace quillmora::api
