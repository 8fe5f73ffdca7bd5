// The ASN.1 tree held against `openssl asn1parse -i` on real files: the
// machine's certificates (each PEM file, and all of them in one DER
// PKCS#7 bundle) and keys, requests and certificates made at test time.
// Every element must agree in offset, depth, length and type; strings,
// times, integers, booleans, object identifiers and hex-dumped octet
// strings in value too.
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/parsers/x509_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

struct Element {
  int64_t offset = 0;
  int depth = 0;
  int64_t length = 0;  // header and content
  std::string type;    // as openssl names it
  std::string value;   // the text after the name, as openssl prints it
};

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The lines of `openssl asn1parse -i`: "%5ld:d=%-2d hl=%ld l=%4ld ",
// "prim: " or "cons: ", depth blanks, the name in 18 columns, the value.
std::vector<Element> ReadAsn1parse(const std::string& out) {
  std::vector<Element> els;
  for (const std::string& line : testkit::Lines(out)) {
    Element e;
    long long off = 0, hl = 0, l = 0;
    int d = 0, n = 0;
    if (std::sscanf(line.c_str(), " %lld:d=%d hl=%lld l=%lld %n", &off, &d, &hl, &l, &n) != 4) {
      ADD_FAILURE() << "asn1parse line: " << line;
      continue;
    }
    std::string rest = line.substr(static_cast<size_t>(n));
    EXPECT_TRUE(rest.starts_with("prim: ") || rest.starts_with("cons: ")) << line;
    rest = rest.substr(std::min(rest.size(), 6 + static_cast<size_t>(d)));
    e.offset = off;
    e.depth = d;
    e.length = hl + l;
    e.type = TrimRight(rest.substr(0, 18));
    e.value = rest.size() > 18 ? rest.substr(18) : "";
    els.push_back(e);
  }
  return els;
}

// openssl's name for the tag of one of our nodes.
std::string OpenSSLType(const Field& f) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"BOOLEAN", "BOOLEAN"},
      {"INTEGER", "INTEGER"},
      {"BIT STRING", "BIT STRING"},
      {"OCTET STRING", "OCTET STRING"},
      {"NULL", "NULL"},
      {"OBJECT IDENTIFIER", "OBJECT"},
      {"ENUMERATED", "ENUMERATED"},
      {"UTF8String", "UTF8STRING"},
      {"SEQUENCE", "SEQUENCE"},
      {"SET", "SET"},
      {"PrintableString", "PRINTABLESTRING"},
      {"T61String", "T61STRING"},
      {"IA5String", "IA5STRING"},
      {"UTCTime", "UTCTIME"},
      {"GeneralizedTime", "GENERALIZEDTIME"},
  };
  for (const auto& [ours, theirs] : kNames) {
    if (f.Name == ours) return std::string(theirs);
  }
  const std::string& n = f.Name;
  if (n.starts_with("tag ")) return ASN1_tag2str(std::stoi(n.substr(4)));
  if (n.starts_with("[")) return "cont [ " + n.substr(1, n.size() - 2) + " ]";
  if (n.starts_with("APP ")) return "appl [ " + n.substr(4) + " ]";
  if (n.starts_with("PRIV ")) return "priv [ " + n.substr(5) + " ]";
  return "?" + n;
}

// Our quoted text without its quotes, when it holds no escape.
std::optional<std::string> Unquoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  const size_t close = v.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = v.substr(1, close - 1);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string NoLeadingZeros(std::string s) {
  const size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? "0" : s.substr(i);
}

// The value of one of our primitives against openssl's printing of it,
// for the kinds both print in a comparable form.
void CheckValue(const Field& f, const Element& e) {
  const std::string& t = e.type;
  const std::string& v = f.Value;
  if (t == "PRINTABLESTRING" || t == "UTF8STRING" || t == "IA5STRING" || t == "T61STRING" || t == "UTCTIME" ||
      t == "GENERALIZEDTIME") {
    if (auto s = Unquoted(v)) {
      EXPECT_EQ(":" + *s, e.value);
    }
  } else if (t == "INTEGER") {
    const size_t sp = v.find(' ');
    const std::string num = v.substr(0, sp);
    if (num.starts_with("0x")) {
      if (!e.value.starts_with(":-")) {
        EXPECT_EQ(NoLeadingZeros(Upper(num.substr(2))), NoLeadingZeros(e.value.substr(1)));
      }
    } else {
      const long long n = std::stoll(num);
      const unsigned long long mag = n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
      EXPECT_EQ((n < 0 ? ":-" : ":") + Upper(NoLeadingZeros(kit::FormatHexUint(mag))),
                (e.value.starts_with(":-") ? ":-" : ":") + NoLeadingZeros(e.value.substr(e.value.starts_with(":-") ? 2 : 1)));
    }
  } else if (t == "BOOLEAN") {
    if (v == "true" || v == "false") {
      EXPECT_EQ(v == "true", e.value != ":0") << e.value;
    }
  } else if (t == "OBJECT") {
    // Our dotted text, named the way openssl names it.
    const std::string dotted = v.substr(0, v.find(' '));
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(dotted.c_str(), 1),
                                                                   ASN1_OBJECT_free);
    ASSERT_TRUE(obj) << dotted;
    char buf[256];
    OBJ_obj2txt(buf, sizeof buf, obj.get(), 0);
    EXPECT_EQ(":" + std::string(buf), e.value) << dotted;
  } else if (t == "OCTET STRING" && e.value.starts_with("[HEX DUMP]:")) {
    const size_t sp = v.find(' ');
    if (!v.starts_with("\"")) {
      EXPECT_EQ(Upper(v.substr(0, sp)), e.value.substr(11));
    }
  }
}

struct Flat {
  const Field* node;
  int depth;
};

// Our elements in document order with openssl's depths: a PEM or "ASN.1"
// wrapper is not an element.
std::vector<Flat> Flatten(const Field& root) {
  std::vector<Flat> out;
  std::vector<Flat> pending;
  const bool wrapped = root.Type == "container";
  if (wrapped) {
    for (auto it = root.Children.rbegin(); it != root.Children.rend(); ++it) pending.push_back({&*it, 0});
  } else {
    pending.push_back({&root, 0});
  }
  while (!pending.empty()) {
    Flat f = pending.back();
    pending.pop_back();
    out.push_back(f);
    for (auto it = f.node->Children.rbegin(); it != f.node->Children.rend(); ++it) {
      pending.push_back({&*it, f.depth + 1});
    }
  }
  return out;
}

class ASN1OpenSSLTest : public ParserDocTest {
 protected:
  // Parses path with both and compares them; the number of elements.
  size_t Compare(const std::string& path, bool der) {
    SCOPED_TRACE(path);
    const std::string out =
        testkit::RunOk("openssl asn1parse -i " + std::string(der ? "-inform DER " : "") + "-in '" + path + "'");
    const std::vector<Element> want = ReadAsn1parse(out);
    auto doc = document::Document::Open(path);
    EXPECT_TRUE(doc);
    if (!doc) return 0;
    auto got = ParseASN1(**doc, 0, (*doc)->Size());
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return 0;
    EXPECT_EQ(got->Note, "");
    if (!der) {
      EXPECT_TRUE(got->Name.starts_with("PEM ")) << got->Name;
    }
    const std::vector<Flat> ours = Flatten(*got);
    EXPECT_EQ(ours.size(), want.size());
    for (size_t i = 0; i < std::min(ours.size(), want.size()); ++i) {
      const Field& f = *ours[i].node;
      const Element& e = want[i];
      SCOPED_TRACE(NodeLine(f));
      const bool same = f.Offset == e.offset && ours[i].depth == e.depth && f.Length == e.length &&
                        OpenSSLType(f) == e.type;
      if (!same) {
        ADD_FAILURE() << "element " << i << ": ours offset " << f.Offset << " depth " << ours[i].depth << " length "
                      << f.Length << " type " << OpenSSLType(f) << "; openssl " << e.offset << " " << e.depth << " "
                      << e.length << " " << e.type;
        break;
      }
      CheckValue(f, e);
    }
    return want.size();
  }
};

TEST_F(ASN1OpenSSLTest, MachineCertificates) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no " << bundle;
  // Every certificate of the bundle in one DER file.
  const std::string p7 = tmp_.Path("bundle.p7b");
  testkit::RunOk("openssl crl2pkcs7 -nocrl -certfile " + bundle + " -outform DER -out " + p7);
  EXPECT_GT(Compare(p7, true), 1000u);
  // Each PEM file of the directory.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs")) {
    if (entry.path().extension() != ".pem") continue;
    Compare(entry.path().string(), false);
    if (HasFatalFailure()) return;
    ++files;
  }
  EXPECT_GT(files, 0);
  RecordProperty("certificate_files", files);
}

TEST_F(ASN1OpenSSLTest, KeysRequestsAndCertificates) {
  x509test::OpenSSLFiles o(tmp_.dir());
  const std::string rsa = o.Key("rsa.key", "RSA -pkeyopt rsa_keygen_bits:2048");
  const std::string ec = o.Key("ec.key", "EC -pkeyopt ec_paramgen_curve:P-384");
  const std::string ed = o.Key("ed.key", "ED25519");
  o.Run("openssl rsa -in " + rsa + " -traditional -out " + o.Path("rsa-trad.key"));
  o.Run("openssl pkcs8 -topk8 -in " + ec + " -passout pass:secret -out " + o.Path("ec-enc.key"));
  o.Run("openssl pkcs8 -topk8 -nocrypt -in " + rsa + " -outform DER -out " + o.Path("rsa.der"));
  o.Run("openssl pkey -in " + ec + " -pubout -out " + o.Path("ec.pub"));
  o.Run("openssl pkey -in " + ed + " -pubout -outform DER -out " + o.Path("ed.pub.der"));
  const std::string csr = o.Request("rsa.csr", rsa, "/C=ZZ/ST=State/L=Town/O=Org/OU=Unit/CN=req.example/emailAddress=a@example.com");
  o.Run("openssl req -in " + csr + " -outform DER -out " + o.Path("rsa.csr.der"));
  const std::string pss = o.SelfSigned(
      "pss.pem", rsa, "/CN=pss", "-sigopt rsa_padding_mode:pss -sha384 -addext basicConstraints=critical,CA:TRUE");
  const std::string leaf = o.SelfSigned(
      "leaf.pem", ec, "/CN=leaf/O=\xc3\xa9t\xc3\xa9",
      "-set_serial 0x0123456789abcdef0123 -addext keyUsage=digitalSignature,keyAgreement "
      "-addext extendedKeyUsage=serverAuth,clientAuth,codeSigning,timeStamping "
      "-addext 'subjectAltName=DNS:x.example,IP:192.0.2.1,IP:::1,email:m@example.com,URI:urn:x' "
      "-addext 'certificatePolicies=1.2.3.4' -addext 'crlDistributionPoints=URI:http://crl.example/c.crl'");
  const std::string edc = o.SelfSigned("ed.pem", ed, "/CN=ed", "-set_serial -1");
  const std::pair<std::string, bool> files[] = {
      {rsa, false},          {ec, false},  {ed, false},    {o.Path("rsa-trad.key"), false},
      {o.Path("ec-enc.key"), false}, {o.Path("rsa.der"), true}, {o.Path("ec.pub"), false},
      {o.Path("ed.pub.der"), true},  {csr, false}, {o.Path("rsa.csr.der"), true}, {pss, false},
      {leaf, false},         {edc, false},
      {o.CertDER("leaf.der", leaf), true},
  };
  for (const auto& [path, der] : files) {
    EXPECT_GT(Compare(path, der), 0u);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillmora::parsers
