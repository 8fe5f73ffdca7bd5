// The certificate listing held against `openssl x509 -text -noout` for
// every certificate of the machine's bundle and for certificates made at
// test time with the extensions the bundle lacks: subject, issuer, serial,
// validity, key and signature algorithms, alternative names, CA flag, key
// usages, extended key usages and fingerprint.
#include <arpa/inet.h>

#include <filesystem>
#include <map>
#include <set>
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

std::string Trim(const std::string& s) { return std::string(kit::TrimSpace(s)); }

// Splits on a comma followed by a space, the separator openssl prints between items. For "a, b"
// the pieces start at 0 and 3; the last piece sets pos to size + 2, which ends the loop. An empty
// string gives one empty item.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t c = s.find(", ", pos);
    if (c == std::string::npos) c = s.size();
    out.push_back(Trim(s.substr(pos, c - pos)));
    pos = c + 2;
  }
  return out;
}

// The separator must be the one the listing puts between its items, as the results are compared as
// strings.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& i : v) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// An address as inet_ntop writes it (openssl prints IPv6 in full, in
// upper case).
std::string NormalAddress(const std::string& a) {
  // Sixteen bytes hold an address of either family. A round trip through the binary form shortens
  // 2001:DB8:0:0:1:0:0:1 to 2001:db8::1:0:0:1, the form AltNames produces.
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  const int family = a.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  // Text that is no address keeps a "?" in front, which no listed address has, so the comparison
  // fails and shows it.
  if (inet_pton(family, a.c_str(), buf) != 1) return "?" + a;
  return inet_ntop(family, buf, out, sizeof out);
}

// The children the listing should show for one certificate, read from
// openssl's output.
std::map<std::string, std::string> FromOpenSSL(const std::string& out) {
  // The tables go from the names openssl prints to those of the listing. They are written out here
  // and not taken from the parser, so a wrong entry on either side shows up as a difference. An
  // algorithm missing from them becomes "0", as in the parser.
  static const std::map<std::string, std::string> kKeyAlgs = {
      {"rsaEncryption", "RSA"}, {"dsaEncryption", "DSA"}, {"id-ecPublicKey", "ECDSA"}, {"ED25519", "Ed25519"}};
  static const std::map<std::string, std::string> kSigAlgs = {
      {"md5WithRSAEncryption", "MD5-RSA"},       {"sha1WithRSAEncryption", "SHA1-RSA"},
      {"sha256WithRSAEncryption", "SHA256-RSA"}, {"sha384WithRSAEncryption", "SHA384-RSA"},
      {"sha512WithRSAEncryption", "SHA512-RSA"}, {"dsaWithSHA1", "DSA-SHA1"},
      {"dsa_with_SHA256", "DSA-SHA256"},         {"ecdsa-with-SHA1", "ECDSA-SHA1"},
      {"ecdsa-with-SHA256", "ECDSA-SHA256"},     {"ecdsa-with-SHA384", "ECDSA-SHA384"},
      {"ecdsa-with-SHA512", "ECDSA-SHA512"},     {"ED25519", "Ed25519"}};
  // Each value is 1 shifted by the usage's bit number in the BIT STRING, from Digital Signature at
  // bit 0 to Decipher Only at bit 8, 0x100.
  static const std::map<std::string, unsigned> kKeyUsages = {
      {"Digital Signature", 0x1}, {"Non Repudiation", 0x2}, {"Key Encipherment", 0x4},
      {"Data Encipherment", 0x8}, {"Key Agreement", 0x10},  {"Certificate Sign", 0x20},
      {"CRL Sign", 0x40},         {"Encipher Only", 0x80},  {"Decipher Only", 0x100}};
  // The last key is a dotted identifier because openssl is expected to print this usage without a
  // name.
  static const std::map<std::string, std::string> kExtKeyUsages = {
      {"Any Extended Key Usage", "any"},
      {"TLS Web Server Authentication", "serverAuth"},
      {"TLS Web Client Authentication", "clientAuth"},
      {"Code Signing", "codeSigning"},
      {"E-mail Protection", "emailProtection"},
      {"IPSec End System", "5"},
      {"IPSec Tunnel", "6"},
      {"IPSec User", "7"},
      {"Time Stamping", "timeStamping"},
      {"OCSP Signing", "OCSPSigning"},
      {"Microsoft Server Gated Crypto", "10"},
      {"Netscape Server Gated Crypto", "11"},
      {"Microsoft Commercial Code Signing", "12"},
      {"1.3.6.1.4.1.311.61.1.1", "13"}};

  // A key is set only when openssl printed something for it. Absent children are thus part of the
  // comparison, and the map must not be filled with empty defaults.
  std::map<std::string, std::string> m;
  const std::vector<std::string> lines = testkit::Lines(out);
  // Cuts off the length of key without looking at the text, so each caller first checks that the
  // line starts with it.
  auto after = [](const std::string& line, const std::string& key) { return Trim(line.substr(key.size())); };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string t = Trim(l);
    // openssl prints an extension's value, and the PSS hash, on the line after the heading; on the
    // last line this is empty.
    const std::string next = i + 1 < lines.size() ? Trim(lines[i + 1]) : "";
    // The summary lines start in the first column and are matched untrimmed. The indented lines of
    // the text dump are matched through t.
    if (l.starts_with("subject=")) {
      m["subject"] = after(l, "subject=");
    } else if (l.starts_with("issuer=")) {
      m["issuer"] = after(l, "issuer=");
    } else if (l.starts_with("serial=")) {
      // openssl prints upper case and may pad with zeros. The sign comes off before the zeros are
      // stripped, since the search for the first nonzero digit would otherwise stop at "-".
      // "-1234" stays as it is, "00FF" becomes "ff" and "00" becomes "0".
      std::string s = kit::ToLowerASCII(after(l, "serial="));
      const bool neg = s.starts_with("-");
      if (neg) s.erase(0, 1);
      const size_t nz = s.find_first_not_of('0');
      s = nz == std::string::npos ? "0" : s.substr(nz);
      m["serial"] = (neg ? "-" : "") + s;
    } else if (l.starts_with("notBefore=") || l.starts_with("notAfter=")) {
      // "2011-05-05 09:37:37Z" in the ISO form.
      std::string d = after(l, l.starts_with("notBefore=") ? "notBefore=" : "notAfter=");
      if (d.ends_with("Z")) d = d.substr(0, d.size() - 1) + " UTC";
      m[l.starts_with("notBefore=") ? "valid_from" : "valid_until"] = d;
    } else if (l.starts_with("sha256 Fingerprint=")) {
      std::string f;
      // The fingerprint is printed as upper-case pairs with colons, so "AB:CD" becomes "abcd". The
      // cast keeps a negative char out of std::tolower, where it would be undefined.
      for (char c : after(l, "sha256 Fingerprint=")) {
        if (c != ':') f.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      m["sha256_fingerprint"] = f;
    } else if (t.starts_with("Public Key Algorithm:") && !m.count("pubkey_alg")) {
      const std::string a = after(t, "Public Key Algorithm:");
      m["pubkey_alg"] = kKeyAlgs.count(a) ? kKeyAlgs.at(a) : "0";
    } else if (t.starts_with("Signature Algorithm:") && !m.count("sig_alg")) {
      const std::string a = after(t, "Signature Algorithm:");
      // The text dump names the signature algorithm twice, and the count test above keeps the
      // first. For PSS the hash is read from the line that follows; any hash but the three named
      // gives "0", as in SigAlg.
      if (a == "rsassaPss") {
        const std::string h = next.starts_with("Hash Algorithm:") ? after(next, "Hash Algorithm:") : "";
        m["sig_alg"] = h == "sha256" ? "SHA256-RSAPSS" : h == "sha384" ? "SHA384-RSAPSS"
                                                      : h == "sha512" ? "SHA512-RSAPSS" : "0";
      } else {
        m["sig_alg"] = kSigAlgs.count(a) ? kSigAlgs.at(a) : "0";
      }
    } else if (t.starts_with("X509v3 Subject Alternative Name:")) {
      std::vector<std::string> dns, ips, emails;
      // Items of other kinds, such as URIs, match no prefix and are dropped, just as the parser
      // leaves them out.
      for (const std::string& item : SplitComma(next)) {
        if (item.starts_with("DNS:")) dns.push_back(item.substr(4));
        if (item.starts_with("IP Address:")) ips.push_back(NormalAddress(item.substr(11)));
        if (item.starts_with("email:")) emails.push_back(item.substr(6));
      }
      if (!dns.empty()) m["dns_names"] = Join(dns);
      if (!ips.empty()) m["ip_addresses"] = Join(ips);
      if (!emails.empty()) m["emails"] = Join(emails);
    } else if (t.starts_with("X509v3 Basic Constraints:")) {
      // CA:FALSE sets no key, since the listing has no child for it. The prefix test also accepts
      // a path length after CA:TRUE.
      if (next.starts_with("CA:TRUE")) m["ca"] = "true";
    } else if (t.starts_with("X509v3 Key Usage:")) {
      unsigned bits = 0;
      for (const std::string& u : SplitComma(next)) {
        // A key usage missing from the table fails the test at once, so a new spelling is noticed.
        // Unknown extended usages are skipped silently below, because the parser drops them too.
        EXPECT_TRUE(kKeyUsages.count(u)) << u;
        if (kKeyUsages.count(u)) bits |= kKeyUsages.at(u);
      }
      if (bits != 0) m["key_usage"] = kit::FormatHexUint(bits, true);
    } else if (t.starts_with("X509v3 Extended Key Usage:")) {
      std::vector<std::string> names;
      for (const std::string& u : SplitComma(next)) {
        if (kExtKeyUsages.count(u)) names.push_back(kExtKeyUsages.at(u));
      }
      if (!names.empty()) m["ext_key_usage"] = Join(names);
    }
  }
  return m;
}

// The map loses the order of the children, so this comparison checks names and values but not
// their sequence.
std::map<std::string, std::string> Children(const Field& f) {
  std::map<std::string, std::string> m;
  for (const Field& c : f.Children) m[c.Name] = c.Value;
  return m;
}

// The fixture sends both readings through maps of the same shape: Children for the listing and
// FromOpenSSL for the tool's output. Each test then checks the returned count, so blocks missing
// from the listing do not pass unseen.
class CertOpenSSLTest : public ParserDocTest {
 protected:
  // Lists the certificates of a PEM file and compares each with openssl's
  // reading of it; the number compared.
  size_t CompareFile(const std::string& path) {
    SCOPED_TRACE(path);
    auto doc = document::Document::Open(path);
    // EXPECT with an explicit return stands here because ASSERT macros return without a value and
    // cannot be used in a function that returns a number.
    EXPECT_TRUE(doc);
    if (!doc) return 0;
    auto got = ParseCerts(**doc);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return 0;
    const std::string text = testkit::ReadFile(path);
    size_t n = 0;
    for (const Field& f : got->Children) {
      if (f.Type != "pem") continue;
      SCOPED_TRACE(f.Name);
      EXPECT_EQ(f.Note, "");
      // The block is cut out by the field's own offset and length, which puts the span to the test
      // as well: openssl has to find a certificate in exactly those bytes. The same file is
      // rewritten for each field.
      const std::string one = tmp_.Write("one.pem", text.substr(static_cast<size_t>(f.Offset), static_cast<size_t>(f.Length)));
      // The name options match kNameFlags in the parser: RFC 2253 form, UTF-8, and no escaping of
      // bytes with the high bit set. Changing one side without the other breaks each name outside
      // ASCII.
      const std::string out = testkit::RunOk(
          "openssl x509 -in " + one +
          " -noout -subject -issuer -serial -startdate -enddate -dateopt iso_8601 -fingerprint -sha256 "
          "-nameopt RFC2253,-esc_msb,utf8 -text");
      const auto want = FromOpenSSL(out);
      const auto have = Children(f);
      // Equality of the maps works both ways, so an extra child fails as surely as a missing or
      // different one.
      EXPECT_EQ(have, want);
      EXPECT_EQ(f.Value, "subject=" + kit::Quote(want.at("subject")) + " issuer=" + kit::Quote(want.at("issuer")) +
                             " serial=" + want.at("serial"));
      ++n;
    }
    return n;
  }
};

// The bundle differs between machines, so its expected count is taken from the file with grep and
// not fixed here. A machine without the bundle skips the test.
TEST_F(CertOpenSSLTest, MachineBundle) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no " << bundle;
  const size_t blocks = static_cast<size_t>(std::stoll(testkit::RunOk("grep -c 'BEGIN CERTIFICATE' " + bundle)));
  EXPECT_EQ(CompareFile(bundle), blocks);
  RecordProperty("certificates", static_cast<int>(blocks));

  // The same certificates in DER, inside a PKCS#7 bundle: the raw-byte
  // pass lists each, with the same fields as its PEM block.
  const std::string p7 = tmp_.Path("bundle.p7b");
  testkit::RunOk("openssl crl2pkcs7 -nocrl -certfile " + bundle + " -outform DER -out " + p7);
  auto pem = ParseCerts(*document::Document::Open(bundle).value());
  auto der = ParseCerts(*document::Document::Open(p7).value());
  ASSERT_TRUE(pem && der);
  // The wrapper's own SEQUENCE is no certificate, so the scan walks into it byte by byte until it
  // reaches those inside. The binary file has no PEM block, hence PEM=0.
  EXPECT_EQ(der->Value, "PEM=0 DER=" + std::to_string(blocks));
  ASSERT_EQ(der->Children.size(), pem->Children.size());
  // Comparing by index relies on the PKCS#7 file keeping the order of the PEM bundle.
  for (size_t i = 0; i < der->Children.size(); ++i) {
    EXPECT_EQ(der->Children[i].Value, pem->Children[i].Value);
    EXPECT_EQ(Children(der->Children[i]), Children(pem->Children[i]));
  }
}

TEST_F(CertOpenSSLTest, MadeCertificates) {
  x509test::OpenSSLFiles o(tmp_.dir());
  const std::string rsa = o.Key("rsa.key", "RSA -pkeyopt rsa_keygen_bits:2048");
  const std::string ec = o.Key("ec.key", "EC -pkeyopt ec_paramgen_curve:P-384");
  const std::string ed = o.Key("ed.key", "ED25519");
  // All nine usages set bits 0 to 8, so the expected key_usage is 0x1ff.
  const std::string all_usages =
      "-addext keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
      "keyCertSign,cRLSign,encipherOnly,decipherOnly ";
  const std::string all_ekus =
      "-addext extendedKeyUsage=anyExtendedKeyUsage,serverAuth,clientAuth,codeSigning,emailProtection,"
      "ipsecEndSystem,ipsecTunnel,ipsecUser,timeStamping,OCSPSigning,msSGC,nsSGC,msCodeCom,"
      "1.3.6.1.4.1.311.61.1.1,1.2.3.4 ";
  std::string pems;
  // Each certificate covers other cases. The first has escaped characters, a multi-valued name
  // part and serial 0; the second PSS with SHA-512 and a negative serial. The third has padded
  // serial digits and just an unknown extended usage, so no ext_key_usage child. The fourth has an
  // Ed25519 key. The last sets bits 4 and 7, giving 0x90.
  for (const std::string& path : {
           o.SelfSigned("a.pem", rsa, "/C=ZZ/O=Acme, Inc./OU=R\\+D/CN=a.example+serialNumber=7/emailAddress=a@example.com",
                        "-sha1 -set_serial 0 " + all_usages + all_ekus +
                            "-addext 'subjectAltName=DNS:a.example,DNS:*.a.example,IP:203.0.113.9,"
                            "IP:2001:db8:0:0:1:0:0:1,IP:::ffff:10.0.0.1,email:a@example.com,URI:https://a.example/'"),
           o.SelfSigned("b.pem", rsa, "/CN=b \xc3\xa9\\/x", "-utf8 -sigopt rsa_padding_mode:pss -sha512 -set_serial -0x1234 "
                        "-addext basicConstraints=critical,CA:TRUE,pathlen:0 -addext keyUsage=keyCertSign,cRLSign"),
           o.SelfSigned("c.pem", ec, "/CN=c", "-sha384 -set_serial 0x00000000ff -addext basicConstraints=CA:FALSE "
                        "-addext extendedKeyUsage=1.2.3.4"),
           o.SelfSigned("d.pem", ed, "/CN=d/serialNumber=123", "-addext subjectAltName=email:d@example.com"),
           o.SelfSigned("e.pem", rsa, "/CN=e", "-sigopt rsa_padding_mode:pss -sha256 -addext keyUsage=encipherOnly,keyAgreement"),
       }) {
    pems += testkit::ReadFile(path);
  }
  const std::string all = tmp_.Write("all.pem", pems);
  // The count proves that each of the five blocks was listed and compared, not merely that no
  // comparison failed.
  EXPECT_EQ(CompareFile(all), 5u);
}

}  // namespace
}  // namespace quillmora::parsers
