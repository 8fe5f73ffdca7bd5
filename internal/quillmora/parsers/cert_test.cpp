// The certificate listing over documents made of certificates, keys and
// broken blocks that openssl makes at test time: what each pass lists, the
// spans and numbering of its fields, the fields of a certificate, and the
// limits.
#include "quillmora/parsers/cert.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/parsers/registry.h"
#include "quillmora/parsers/x509_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

using testkit::ReadFile;

// The children of a certificate field by name, and their names in order.
std::map<std::string, std::string> Values(const Field& f) {
  // Looking up a missing child through operator[] gives an empty string, so tests that need a
  // child to be absent use count or Names.
  std::map<std::string, std::string> m;
  for (const Field& c : f.Children) m[c.Name] = c.Value;
  return m;
}
std::vector<std::string> Names(const Field& f) {
  std::vector<std::string> n;
  for (const Field& c : f.Children) n.push_back(c.Name);
  return n;
}

// Making keys and certificates runs openssl, so it is done once for the suite. The tests share the
// results as strings in files_, read them through File and build their documents by joining them.
class CertTest : public ParserDocTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testkit::TempDir>("parsers-cert");
    x509test::OpenSSLFiles o(dir_->dir());
    const std::string ec = o.Key("ec.key", "EC -pkeyopt ec_paramgen_curve:P-256");
    // The name serves as the file name too, which lets CertDER find "plain.pem" and "leaf.pem"
    // through o.Path further down.
    auto pem = [&](const std::string& name, const std::string& subject, const std::string& extra) {
      return ReadFile(o.SelfSigned(name + ".pem", ec, subject, extra));
    };
    files_ = new std::map<std::string, std::string>;
    auto& f = *files_;
    f["key"] = ReadFile(ec);
    // The leading zero byte of the serial must vanish: the listing is expected to show "ff".
    f["plain"] = pem("plain", "/CN=plain", "-set_serial 0x00ff");
    f["ca"] = pem("ca", "/C=ZZ/O=Test CA/CN=root", "-addext basicConstraints=critical,CA:TRUE");
    f["leaf"] = pem("leaf", "/CN=leaf",
                    "-set_serial -5 -addext basicConstraints=CA:FALSE "
                    "-addext extendedKeyUsage=serverAuth,ipsecTunnel,1.2.3.4 "
                    "-addext keyUsage=critical,digitalSignature,decipherOnly "
                    "-addext 'subjectAltName=DNS:a.example,DNS:b.example,IP:10.1.2.3,IP:2001:db8::1,"
                    "email:x@example.com,URI:http://example.com/'");
    f["plain.der"] = ReadFile(o.CertDER("plain.der", o.Path("plain.pem")));
    // Has to be set before outer.der is made, because these bytes are embedded there as hex.
    f["leaf.der"] = ReadFile(o.CertDER("leaf.der", o.Path("leaf.pem")));
    // A certificate that carries another one inside an extension of its own.
    f["outer.der"] = ReadFile(o.CertDER(
        "outer.der", o.SelfSigned("outer.pem", ec, "/CN=outer", "-addext 1.2.3.4=DER:" + kit::HexEncode(kit::AsBytes(f["leaf.der"])))));
  }
  static void TearDownTestSuite() {
    // The map is held by a plain static pointer, so it is released here by hand; the directory
    // goes after it.
    delete files_;
    files_ = nullptr;
    dir_.reset();
  }
  // at throws for a misspelled name, where operator[] would add an empty file and let a test run
  // on nothing.
  static const std::string& File(const std::string& name) { return files_->at(name); }

  // The temporary document lives until the end of the full expression, which is long enough for
  // ParseCerts. The one-argument overload brings its own default budget.
  Result<Field> List(const std::string& data) { return ParseCerts(*Doc(data)); }

  static std::unique_ptr<testkit::TempDir> dir_;
  static std::map<std::string, std::string>* files_;
};
std::unique_ptr<testkit::TempDir> CertTest::dir_;
std::map<std::string, std::string>* CertTest::files_ = nullptr;

TEST_F(CertTest, OnePEMCertificate) {
  auto got = List(File("plain"));
  ASSERT_TRUE(got) << got.error().message();
  // The line reads name, type, offset, length and value. The root spans the whole document.
  EXPECT_EQ(NodeLine(*got), "Certificates|container|0|" + std::to_string(File("plain").size()) + "|PEM=1 DER=0");
  ASSERT_EQ(got->Children.size(), 1u);
  const Field& c = got->Children[0];
  EXPECT_EQ(c.Name, "PEM CERTIFICATE #1");
  EXPECT_EQ(c.Type, "pem");
  EXPECT_EQ(c.Offset, 0);
  EXPECT_EQ(c.Length, static_cast<int64_t>(File("plain").size()));
  EXPECT_EQ(c.Value, "subject=\"CN=plain\" issuer=\"CN=plain\" serial=ff");
  // Without the optional extensions, only the eight children that PopulateCert adds
  // unconditionally remain.
  EXPECT_EQ(Names(c), (std::vector<std::string>{"subject", "issuer", "serial", "valid_from", "valid_until",
                                                "pubkey_alg", "sig_alg", "sha256_fingerprint"}));
  for (const Field& k : c.Children) {
    EXPECT_EQ(k.Type, "field");
    EXPECT_EQ(k.Offset, 0);
    EXPECT_EQ(k.Length, 0);
  }
  auto v = Values(c);
  EXPECT_EQ(v["pubkey_alg"], "ECDSA");
  EXPECT_EQ(v["sig_alg"], "ECDSA-SHA256");
  // The field comes from a PEM block and the expected digest from the DER file, so this shows that
  // the decoded bytes are hashed and not the Base64 text.
  EXPECT_EQ(v["sha256_fingerprint"], cert::Sha256Hex(kit::AsBytes(File("plain.der"))));
  EXPECT_EQ(v["sha256_fingerprint"].size(), 64u);
  // The certificate is made when the test runs, so its date is not known; just the length of the
  // text is compared.
  EXPECT_EQ(v["valid_from"].size(), std::string("2027-01-03 12:00:00 UTC").size());
  EXPECT_TRUE(v["valid_until"].ends_with(" UTC"));
}

TEST_F(CertTest, FieldsOfACertificate) {
  auto got = List(File("leaf") + File("ca"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Children.size(), 2u);
  const Field& leaf = got->Children[0];
  // Checks the order of the children, which a map cannot. "ca" is missing between emails and
  // key_usage, as the certificate says CA:FALSE.
  EXPECT_EQ(Names(leaf),
            (std::vector<std::string>{"subject", "issuer", "serial", "valid_from", "valid_until", "pubkey_alg",
                                      "sig_alg", "dns_names", "ip_addresses", "emails", "key_usage",
                                      "ext_key_usage", "sha256_fingerprint"}));
  auto v = Values(leaf);
  EXPECT_EQ(v["serial"], "-5");
  EXPECT_EQ(v["dns_names"], "a.example, b.example");
  EXPECT_EQ(v["ip_addresses"], "10.1.2.3, 2001:db8::1");
  EXPECT_EQ(v["emails"], "x@example.com");
  // Bits 0 and 8 of the BIT STRING (OpenSSL's own value would put
  // decipherOnly at 0x8000).
  EXPECT_EQ(v["key_usage"], "0x101");
  // An unrecognised usage is left out; IPsec tunnel has no short name.
  EXPECT_EQ(v["ext_key_usage"], "serverAuth, 6");
  EXPECT_EQ(v.count("ca"), 0u);  // CA:FALSE

  const Field& ca = got->Children[1];
  EXPECT_EQ(ca.Name, "PEM CERTIFICATE #2");
  // The second field starts where the first file ends, so the spans join without a gap.
  EXPECT_EQ(ca.Offset, static_cast<int64_t>(File("leaf").size()));
  // The subject was given from country to common name and is shown the other way round. No serial
  // was set for this certificate, so the expected one is taken from the child.
  EXPECT_EQ(ca.Value, "subject=\"CN=root,O=Test CA,C=ZZ\" issuer=\"CN=root,O=Test CA,C=ZZ\" serial=" +
                          Values(ca)["serial"]);
  EXPECT_EQ(Values(ca)["ca"], "true");
  EXPECT_EQ(Values(ca).count("key_usage"), 0u);
  EXPECT_EQ(Values(ca).count("ext_key_usage"), 0u);
}

// Blocks share one running number whatever their type: the key is #1, so the certificate after it
// is #2.
TEST_F(CertTest, PEMBlocksOfEveryType) {
  const std::string doc = File("key") + File("plain");
  auto got = List(doc);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "PEM=2 DER=0");
  ASSERT_EQ(got->Children.size(), 2u);
  // Nothing follows the last bar because a block that is no certificate gets no value.
  EXPECT_EQ(NodeLine(got->Children[0]), "PEM PRIVATE KEY #1|pem|0|" + std::to_string(File("key").size()) + "|");
  EXPECT_TRUE(got->Children[0].Children.empty());
  EXPECT_EQ(got->Children[1].Name, "PEM CERTIFICATE #2");
  EXPECT_EQ(got->Children[1].Offset, static_cast<int64_t>(File("key").size()));

  // A CERTIFICATE block whose body decodes but is no certificate.
  const std::string bad = "-----BEGIN CERTIFICATE-----\n" + kit::Base64Encode(kit::AsBytes("\x30\x03\x02\x01\x01")) +
                          "\n-----END CERTIFICATE-----\n";
  // The body is a well-formed SEQUENCE holding the integer 1. Its outer element can be read, so it
  // is OpenSSL's decoder that refuses it. The field still counts, and the certificate behind it is
  // unaffected.
  auto broken = List(bad + File("plain"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Value, "PEM=2 DER=0");
  const Field& b = broken->Children[0];
  EXPECT_EQ(b.Name, "PEM CERTIFICATE #1");
  EXPECT_TRUE(b.Note.starts_with("x509 parse failed: ")) << b.Note;
  // Some reason must follow the prefix; its wording belongs to OpenSSL and is not fixed here.
  EXPECT_GT(b.Note.size(), std::string("x509 parse failed: ").size());
  EXPECT_TRUE(b.Children.empty());
  EXPECT_TRUE(b.Value.empty());
  EXPECT_TRUE(broken->Children[1].Note.empty());

  // A block whose body is no Base64 is skipped; the next block's field
  // starts at the skipped block's BEGIN line.
  const std::string skipped = "junk\n-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto after = List(skipped + File("plain"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Value, "PEM=1 DER=0");
  // "junk" and its newline take five bytes, so the skipped block's BEGIN line stands at 5. The
  // length runs from there to the end of the good block, hence the total minus 5.
  EXPECT_EQ(after->Children[0].Offset, 5);
  EXPECT_EQ(after->Children[0].Length, static_cast<int64_t>(skipped.size() + File("plain").size() - 5));
  EXPECT_EQ(Values(after->Children[0])["subject"], "CN=plain");
}

TEST_F(CertTest, DERCertificates) {
  const std::string& der = File("plain.der");
  const auto n = static_cast<int64_t>(der.size());
  auto one = List(der);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Value, "PEM=0 DER=1");
  EXPECT_EQ(one->Children[0].Name, "DER cert #1");
  EXPECT_EQ(one->Children[0].Type, "der");
  EXPECT_EQ(one->Children[0].Offset, 0);
  EXPECT_EQ(one->Children[0].Length, n);
  EXPECT_EQ(Values(one->Children[0])["sha256_fingerprint"], cert::Sha256Hex(kit::AsBytes(der)));

  auto twice = List(der + der);
  // After the first certificate the scan resumes at offset n, exactly where the second begins.
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Value, "PEM=0 DER=2");
  EXPECT_EQ(twice->Children[1].Name, "DER cert #2");
  EXPECT_EQ(twice->Children[1].Offset, n);

  // The same certificate in both encodings is listed once by each pass,
  // PEM fields first.
  auto both = List(der + "\n" + File("plain"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Value, "PEM=1 DER=1");
  EXPECT_EQ(both->Children[0].Name, "PEM CERTIFICATE #1");
  // The newline between the two parts moves the PEM block to n + 1. It is still the first child,
  // though the DER bytes stand earlier.
  EXPECT_EQ(both->Children[0].Offset, n + 1);
  EXPECT_EQ(both->Children[1].Name, "DER cert #1");
  EXPECT_EQ(both->Children[1].Offset, 0);
  EXPECT_EQ(both->Children[0].Value, both->Children[1].Value);

  // The scan goes on after a certificate: one inside it is not listed.
  auto outer = List(File("outer.der"));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->Value, "PEM=0 DER=1");
  EXPECT_EQ(Values(outer->Children[0])["subject"], "CN=outer");
  // ... but on its own, after bytes that are no certificate, it is.
  auto inner = List("\x30\x82" + File("leaf.der"));
  ASSERT_TRUE(inner);
  // At offset 0 the length bytes are the certificate's own 30 82, or 12418, more than the document
  // holds. The scan moves on one byte at a time and meets the real header at 2.
  EXPECT_EQ(inner->Children[0].Offset, 2);
}

TEST_F(CertTest, OnlyTwoByteLengthsAreCandidates) {
  // The same certificate with its outer length in three bytes: OpenSSL
  // would read it, the scan does not try it.
  const std::string& der = File("plain.der");
  // The rewriting below needs the original to use a two-byte length; otherwise the result would
  // not be the same certificate.
  ASSERT_EQ(static_cast<uint8_t>(der[1]), 0x82);
  // The explicit count of 3 keeps the zero byte, at which a plain literal would end. 30 82 LL LL
  // becomes 30 83 00 LL LL, the same length in three bytes, and the scan turns it down at the
  // second byte.
  const std::string three = std::string("\x30\x83\x00", 3) + der.substr(2);
  EXPECT_EQ(List(three).error().message(), "no certificates found");
  EXPECT_EQ(List("").error().message(), "no certificates found");
  // Each byte looks like the start of a SEQUENCE, yet none is followed by 0x82, so no decode is
  // tried.
  EXPECT_EQ(List(std::string(1000, '\x30')).error().message(), "no certificates found");
}

TEST_F(CertTest, AttemptLimit) {
  // Candidates that fail, then a certificate: it is the next attempt.
  auto with = [&](int64_t fakes) {
    std::string s;
    // Each five-byte piece is one attempt: it declares 0x64 = 100 bytes, exactly the minimum, and
    // the certificate behind the pieces makes that length fit. Its last byte, 0x30, is followed by
    // another 0x30 and starts no candidate of its own. The count of 5 keeps the zero byte.
    for (int64_t i = 0; i < fakes; ++i) s += std::string("\x30\x82\x00\x64\x30", 5);
    return s + File("plain.der");
  };
  // With 65535 false candidates the certificate is attempt 65536, the last one allowed. One more
  // makes it attempt 65537, which ends the scan before the decode.
  auto last = List(with(cert::kMaxDERAttempts - 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Value, "PEM=0 DER=1");
  EXPECT_EQ(List(with(cert::kMaxDERAttempts)).error().message(), "no certificates found");
}

TEST_F(CertTest, SizeLimit) {
  std::string at = File("plain");
  // Zero bytes add neither a PEM mark nor a 0x30, so the padding changes the size and nothing
  // else. The limit itself is accepted and one byte more is refused.
  at.resize(static_cast<size_t>(cert::kMaxBytes), '\0');
  auto got = List(at);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "PEM=1 DER=0");
  at.push_back('\0');
  EXPECT_EQ(List(at).error().message(), "certs scan skipped: file > 32 MiB");
}

TEST_F(CertTest, NodeBudget) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += File("key");
  auto doc = Doc(many + File("plain.der"));
  // One unit goes to the root and one to each childless key block, so 6 allows five of the twenty.
  // The DER certificate at the end is not reached, and the root carries the limit note.
  NodeBudget budget(6);
  auto got = ParseCerts(*doc, budget);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Children.size(), 5u);
  EXPECT_EQ(got->Note, std::string(kNodeLimitNote));
}

TEST_F(CertTest, ReachedByKindOnly) {
  auto doc = Doc(File("plain.der"));
  auto got = ParseByKind(ParserRows(), "cert", *doc);
  ASSERT_TRUE(got);
  // Name is the kind that was asked for, while Root.Name is what ParseCerts called its root field.
  EXPECT_EQ(got->Name, "cert");
  EXPECT_EQ(got->Root.Name, "Certificates");
}

TEST(CertNames, ExtKeyUsages) {
  // The position in the list is the usage number, so the order matters. It covers 0 to 13, the
  // numbers of the parser's table.
  const std::vector<std::string> want = {"any", "serverAuth", "clientAuth", "codeSigning", "emailProtection", "5",
                                         "6", "7", "timeStamping", "OCSPSigning", "10", "11", "12", "13"};
  for (int i = 0; i < static_cast<int>(want.size()); ++i) EXPECT_EQ(cert::ExtKeyUsageName(i), want[static_cast<size_t>(i)]);
}

}  // namespace
}  // namespace quillmora::parsers
