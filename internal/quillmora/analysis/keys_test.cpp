// The test shows what OpenSSL's deprecated PKCS#1 decoder takes by itself.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "quillmora/analysis/keys.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/pem.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

void PrintTo(const KeyArtefact& a, std::ostream* os) {
  *os << "{" << a.Kind << ", " << a.Format << ", " << a.Offset << ", " << a.Length << ", \"" << a.Summary
      << "\", \"" << a.Note << "\"}";
}

namespace {

using testing::HaveTool;
using testing::TempFiles;
using testkit::ReadFile;

// An em dash with a space on each side, as the summaries write it.
const std::string D = " \xE2\x80\x94 ";

std::vector<KeyArtefact> Scan(std::string_view bytes) { return scanKeyBytes(kit::AsBytes(bytes)); }

// Key material made once with openssl, ssh-keygen and gpg in a private
// directory.
class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("openssl")) return;
    dir_ = new testkit::TempDir("quillmora-keys");
    const std::string cd = "cd " + dir_->dir() + " && ";
    const char* steps[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem",
        "openssl rsa -in rsa8.pem -traditional -out rsa1.pem",
        "openssl rsa -in rsa8.pem -traditional -outform DER -out rsa1.der",
        "openssl pkcs8 -topk8 -nocrypt -in rsa8.pem -outform DER -out rsa8.der",
        "openssl rsa -in rsa8.pem -RSAPublicKey_out -out rsapub1.pem",
        "openssl rsa -in rsa8.pem -RSAPublicKey_out -outform DER -out rsapub1.der",
        "openssl pkey -in rsa8.pem -pubout -out rsapub.pem",
        "openssl pkey -in rsa8.pem -pubout -outform DER -out rsapub.der",
        "openssl ecparam -name prime256v1 -genkey -noout -out ec.pem",
        "openssl pkcs8 -topk8 -nocrypt -in ec.pem -out ec8.pem",
        "openssl pkey -in ec.pem -pubout -out ecpub.pem",
        "openssl ecparam -name secp384r1 -genkey -noout -outform DER -out ec384.der",
        "openssl ecparam -name prime256v1 -param_enc explicit -genkey -noout -out ecexplicit.pem",
        "openssl ecparam -name secp256k1 -genkey -noout -out eck1.pem",
        "openssl genpkey -algorithm ED25519 -out ed.pem",
        "openssl pkey -in ed.pem -pubout -out edpub.pem",
        "openssl genpkey -algorithm X25519 -out x.pem",
        "openssl pkey -in x.pem -pubout -out xpub.pem",
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsaparam.pem",
        "openssl genpkey -paramfile dsaparam.pem -out dsa8.pem",
        "openssl pkey -in dsa8.pem -pubout -out dsapub.pem",
        "openssl pkey -in dsa8.pem -pubout -outform DER -out dsapub.der",
        "openssl req -x509 -key rsa8.pem -subj /CN=quillmora -days 1 -out cert.pem",
        "openssl x509 -in cert.pem -outform DER -out cert.der",
        "openssl req -new -key rsa8.pem -subj /CN=quillmora -out csr.pem",
        "openssl rsa -in rsa8.pem -traditional -aes128 -passout pass:secret -out rsaenc.pem",
        "openssl pkcs8 -topk8 -in rsa8.pem -passout pass:secret -out rsaenc8.pem",
        ("openssl pkcs12 -export -in cert.pem -inkey rsa8.pem -out legacy.p12 -passout pass:secret "
         "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1"),
    };
    for (const char* s : steps) {
      if (std::system((cd + s + " 2>/dev/null").c_str()) != 0) {
        failed_ = s;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "openssl missing";
    ASSERT_TRUE(failed_.empty()) << failed_;
  }

  static std::string File(const std::string& name) { return ReadFile(dir_->Path(name)); }
  // The body of the first PEM block of a file, decoded.
  static kit::Bytes PemBody(const std::string& name) {
    const std::string text = File(name);
    kit::PemReader r(text);
    auto b = r.Next();
    EXPECT_TRUE(b.has_value()) << name;
    return b ? b->Data : kit::Bytes();
  }
  static std::string Pem(std::string_view type, kit::ByteView der) {
    std::string body = kit::Base64Encode(der);
    std::string out = "-----BEGIN " + std::string(type) + "-----\n";
    for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END " + std::string(type) + "-----\n";
  }

  static testkit::TempDir* dir_;
  static std::string failed_;
};

testkit::TempDir* KeysTest::dir_ = nullptr;
std::string KeysTest::failed_;

TEST_F(KeysTest, PEMBlocksOfEveryKind) {
  struct Case {
    const char* file;
    std::string kind;
    std::string summary;
  };
  const auto bytes = [](const std::string& f) { return std::to_string(PemBody(f).size()) + " B"; };
  const Case cases[] = {
      {"rsa1.pem", "rsa-private", "RSA PRIVATE KEY" + D + "RSA 2048-bit"},
      {"rsa8.pem", "pkcs8-private", "PRIVATE KEY" + D + "RSA 2048-bit"},
      {"rsapub1.pem", "rsa-public", "RSA PUBLIC KEY" + D + "RSA 2048-bit"},
      {"rsapub.pem", "pkix-public", "PUBLIC KEY" + D + "RSA 2048-bit"},
      {"ec.pem", "ec-private", "EC PRIVATE KEY" + D + "curve P-256"},
      {"ec8.pem", "pkcs8-private", "PRIVATE KEY" + D + "ECDSA P-256"},
      {"ecpub.pem", "pkix-public", "PUBLIC KEY" + D + "ECDSA P-256"},
      // Curves given by their parameters, or without a NIST name, are not
      // described.
      {"ecexplicit.pem", "ec-private", "EC PRIVATE KEY (" + bytes("ecexplicit.pem") + ")"},
      {"eck1.pem", "ec-private", "EC PRIVATE KEY (" + bytes("eck1.pem") + ")"},
      {"ed.pem", "pkcs8-private", "PRIVATE KEY" + D + "Ed25519"},
      {"edpub.pem", "pkix-public", "PUBLIC KEY" + D + "Ed25519"},
      {"x.pem", "pkcs8-private", "PRIVATE KEY" + D + "X25519"},
      {"xpub.pem", "pkix-public", "PUBLIC KEY" + D + "X25519"},
      {"dsapub.pem", "pkix-public", "PUBLIC KEY" + D + "DSA"},
      {"dsa8.pem", "pkcs8-private", "PRIVATE KEY (" + bytes("dsa8.pem") + ")"},
      {"csr.pem", "csr", "CERTIFICATE REQUEST (" + bytes("csr.pem") + ")"},
      {"rsaenc.pem", "rsa-private", "RSA PRIVATE KEY (" + bytes("rsaenc.pem") + ")"},
      {"rsaenc8.pem", "pkcs8-encrypted", "ENCRYPTED PRIVATE KEY" + D + "PKCS#8 encrypted (" + bytes("rsaenc8.pem") + ")"},
  };
  for (const Case& c : cases) {
    const std::string text = File(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    const std::vector<KeyArtefact> want = {
        {c.kind, "pem", 0, static_cast<int64_t>(text.size()), c.summary, ""}};
    EXPECT_EQ(scanPEMKeys(kit::AsBytes(text)), want) << c.file;
    // Nothing else in the file counts as key material.
    EXPECT_EQ(Scan(text), want) << c.file;
  }
  // "DSA PARAMETERS" is no listed type; a certificate gives nothing, in PEM
  // and in DER.
  EXPECT_TRUE(Scan(File("dsaparam.pem")).empty());
  EXPECT_TRUE(Scan(File("cert.pem")).empty());
  EXPECT_TRUE(Scan(File("cert.der")).empty());
}

TEST_F(KeysTest, LooseDERKeys) {
  struct Case {
    const char* file;
    std::string kind;
    std::string summary;
  };
  const Case cases[] = {
      {"rsa1.der", "rsa-private", "RSA private key (PKCS#1 DER)"},
      {"rsa8.der", "pkcs8-private", "PKCS#8 private key" + D + "RSA 2048-bit"},
      {"rsapub1.der", "rsa-public", "RSA public key (PKCS#1 DER)"},
      {"rsapub.der", "pkix-public", "PKIX public key" + D + "RSA 2048-bit"},
      {"dsapub.der", "pkix-public", "PKIX public key" + D + "DSA"},
  };
  const std::string noise(1000, '\x30');
  for (const Case& c : cases) {
    const std::string der = File(c.file);
    ASSERT_GT(der.size(), 100u) << c.file;
    const int64_t n = static_cast<int64_t>(der.size());
    EXPECT_EQ(Scan(der), (std::vector<KeyArtefact>{{c.kind, "der", 0, n, c.summary, ""}})) << c.file;
    // Among other bytes, at its own offset.
    EXPECT_EQ(Scan(noise + der + noise), (std::vector<KeyArtefact>{{c.kind, "der", 1000, n, c.summary, ""}}))
        << c.file;
    // Cut short, it is no candidate.
    EXPECT_TRUE(Scan(der.substr(0, der.size() - 1)).empty()) << c.file;
  }
  // The scan steps over a certificate whole (its public key would be found
  // otherwise) and goes on right after it.
  const std::string cert = File("cert.der");
  const std::string pub = File("rsapub.der");
  EXPECT_EQ(Scan(cert + pub),
            (std::vector<KeyArtefact>{{"pkix-public", "der", static_cast<int64_t>(cert.size()),
                                       static_cast<int64_t>(pub.size()), "PKIX public key" + D + "RSA 2048-bit", ""}}));
}

TEST_F(KeysTest, NonMinimalDERIsNoKey) {
  // The version INTEGER of a PKCS#1 key with a long-form length of one
  // byte: OpenSSL alone takes it, the strict check does not.
  std::string der = File("rsa1.der");
  ASSERT_EQ(der.substr(4, 3), std::string("\x02\x01\x00", 3));
  std::string loose = der.substr(0, 4) + std::string("\x02\x81\x01\x00", 4) + der.substr(7);
  const size_t len = ((static_cast<uint8_t>(der[2]) << 8) | static_cast<uint8_t>(der[3])) + 1;
  loose[2] = static_cast<char>(len >> 8);
  loose[3] = static_cast<char>(len & 0xFF);
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(loose.data());
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(loose.size()));
    EXPECT_NE(rsa, nullptr) << "OpenSSL rejects it by itself now; the case shows nothing";
    RSA_free(rsa);
    ERR_clear_error();
  }
  EXPECT_FALSE(isStrictDER(kit::AsBytes(loose)));
  EXPECT_TRUE(Scan(loose).empty());
  EXPECT_EQ(describePEMBlock("RSA PRIVATE KEY", kit::AsBytes(loose)),
            "RSA PRIVATE KEY (" + std::to_string(loose.size()) + " B)");

  // A P-384 SEC 1 key (a one-byte length) rewritten with a two-byte length
  // passes the candidate test but is not DER.
  const std::string ec = File("ec384.der");
  ASSERT_EQ(static_cast<uint8_t>(ec[1]), 0x81);
  const std::string wide = std::string("\x30\x82\x00", 3) + ec.substr(2);
  EXPECT_EQ(Scan(wide), std::vector<KeyArtefact>{});
  // Put right, the same key is not a loose candidate at all (its length is
  // one byte), but its PEM form is described.
  EXPECT_EQ(describePEMBlock("EC PRIVATE KEY", kit::AsBytes(ec)), "EC PRIVATE KEY" + D + "curve P-384");
  EXPECT_EQ(describePEMBlock("EC PRIVATE KEY", kit::AsBytes(wide)),
            "EC PRIVATE KEY (" + std::to_string(wide.size()) + " B)");

  // A byte after a whole key inside a PEM block: not the key.
  const std::string pkcs1 = File("rsa1.der") + "x";
  EXPECT_EQ(describePEMBlock("RSA PRIVATE KEY", kit::AsBytes(pkcs1)),
            "RSA PRIVATE KEY (" + std::to_string(pkcs1.size()) + " B)");
}

TEST(StrictDER, LengthAndNestingRules) {
  struct Case {
    const char* name;
    std::string der;
    bool ok;
  };
  using std::string;
  const Case cases[] = {
      {"empty", "", false},
      {"NULL", string("\x05\x00", 2), true},
      {"empty SEQUENCE", string("\x30\x00", 2), true},
      {"nested", string("\x30\x05\x30\x03\x02\x01\x07", 7), true},
      {"trailing byte", string("\x05\x00\x00", 3), false},
      {"child overruns its parent", string("\x30\x03\x02\x05\x07\x07\x07\x07\x07", 9), false},
      {"contents not filled by children", string("\x30\x03\x02\x01\x07\x00", 6), false},
      {"indefinite length", string("\x30\x80\x05\x00\x00\x00", 6), false},
      {"long form for a short length", string("\x04\x81\x05hello", 8), false},
      {"leading zero length byte", string("\x04\x82\x00\x80", 4) + string(128, 'a'), false},
      {"long form when needed", string("\x04\x81\x80", 3) + string(128, 'a'), true},
      {"length past the end", string("\x04\x05hi", 4), false},
      {"high tag number", string("\x9f\x1f\x00", 3), true},
      {"high tag number that fits the short form", string("\x9f\x1e\x00", 3), false},
      {"high tag number with a leading zero digit", string("\x9f\x80\x1f\x00", 4), false},
      {"end-of-contents as an element", string("\x30\x02\x00\x00", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isStrictDER(kit::AsBytes(c.der)), c.ok) << c.name;
  // Nesting beyond 64 levels is refused, not followed.
  auto nest = [](int levels) {
    std::string der;
    for (int i = 0; i < levels; ++i) {
      std::string len;
      if (der.size() < 0x80) {
        len = std::string(1, static_cast<char>(der.size()));
      } else {
        len = std::string("\x81", 1) + static_cast<char>(der.size());
      }
      der = "\x30" + len + der;
    }
    return der;
  };
  EXPECT_TRUE(isStrictDER(kit::AsBytes(nest(64))));
  EXPECT_FALSE(isStrictDER(kit::AsBytes(nest(65))));
}

TEST_F(KeysTest, PKCS12AndOpenSSH) {
  // The legacy PKCS#12 file names its two password-based encryptions.
  const std::string p12 = File("legacy.p12");
  size_t markers = 0;
  for (const KeyArtefact& a : Scan(p12)) {
    if (a.Kind != "pkcs12-oid") continue;
    ++markers;
    EXPECT_EQ(a.Format, "p12");
    EXPECT_EQ(a.Length, 11);
    EXPECT_EQ(p12.substr(static_cast<size_t>(a.Offset), 11), std::string("\x06\x0a\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x01", 11));
    EXPECT_EQ(a.Summary, "pkcs-12 OID (1.2.840.113549.1.12.1)");
    EXPECT_EQ(a.Note, "bag-type marker; may indicate a .p12 or .pfx container");
  }
  EXPECT_EQ(markers, 2u);

  if (!HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen missing";
  const std::string cd = "cd " + dir_->dir() + " && ";
  ASSERT_EQ(std::system((cd + "ssh-keygen -q -t ed25519 -N '' -C alice@example -f id_ed25519").c_str()), 0);
  ASSERT_EQ(std::system((cd + "ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f id_rsa").c_str()), 0);
  ASSERT_EQ(std::system((cd + "ssh-keygen -q -t ecdsa -b 384 -N '' -C 'bob at home' -f id_ecdsa").c_str()), 0);

  struct Pub {
    const char* file;
    std::string type;
    std::string comment;
  };
  for (const Pub& p : {Pub{"id_ed25519.pub", "ssh-ed25519", "alice@example"}, Pub{"id_rsa.pub", "ssh-rsa", ""},
                       Pub{"id_ecdsa.pub", "ecdsa-sha2-nistp384", "bob at home"}}) {
    const std::string line = File(p.file);
    ASSERT_EQ(line.back(), '\n');
    const std::string b64(kit::Fields(line).at(1));
    const std::vector<KeyArtefact> want = {
        {"openssh-public", "ssh", 0, static_cast<int64_t>(line.size() - 1),
         p.type + " (" + std::to_string(b64.size()) + "-byte payload b64)",
         p.comment.empty() ? "" : "comment: " + p.comment}};
    EXPECT_EQ(Scan(line), want) << p.file;
  }

  // The private key file: one PEM block; its decoded blob carries the
  // magic that the raw scan finds.
  const std::string priv = File("id_ed25519");
  const kit::Bytes blob = PemBody("id_ed25519");
  auto found = Scan(priv);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (KeyArtefact{"openssh-private", "pem", 0, static_cast<int64_t>(priv.size()),
                                   "OPENSSH PRIVATE KEY (" + std::to_string(blob.size()) + " B payload)", ""}));
  const std::string raw = "xx" + kit::ToString(blob);
  EXPECT_EQ(Scan(raw), (std::vector<KeyArtefact>{{"openssh-private-magic", "ssh", 2, 15,
                                                  "OpenSSH v1 private-key magic",
                                                  "magic only; no envelope length inferred"}}));
}

TEST(OpenSSHPublicLines, FieldRules) {
  const std::string b64(68, 'A');
  struct Case {
    const char* name;
    std::string text;
    std::vector<KeyArtefact> want;
  };
  const Case cases[] = {
      {"with a comment", "ssh-ed25519 " + b64 + " me@host\n",
       {{"openssh-public", "ssh", 0, 12 + 68 + 8, "ssh-ed25519 (68-byte payload b64)", "comment: me@host"}}},
      {"glued to a word", "xssh-ed25519 " + b64 + " me@host\n", {}},
      {"after a tab, to a carriage return", "k:\tssh-rsa " + b64 + "\r\n",
       {{"openssh-public", "ssh", 3, 8 + 68, "ssh-rsa (68-byte payload b64)", ""}}},
      {"comment with blanks", "ssh-rsa " + b64 + " a b  c",
       {{"openssh-public", "ssh", 0, 8 + 68 + 7, "ssh-rsa (68-byte payload b64)", "comment: a b  c"}}},
      {"empty comment", "ssh-rsa " + b64 + " \n",
       {{"openssh-public", "ssh", 0, 8 + 68 + 1, "ssh-rsa (68-byte payload b64)", ""}}},
      {"15 characters", "ssh-rsa " + std::string(15, 'A') + "\n", {}},
      {"16 characters", "ssh-rsa " + std::string(16, 'A'),
       {{"openssh-public", "ssh", 0, 8 + 16, "ssh-rsa (16-byte payload b64)", ""}}},
      {"a hyphen in the key", "ssh-rsa " + std::string(20, 'A') + "-" + "\n", {}},
      {"two blanks", "ssh-rsa  " + b64 + "\n", {}},
      {"security-key type", "sk-ssh-ed25519@openssh.com " + b64,
       {{"openssh-public", "ssh", 0, 27 + 68, "sk-ssh-ed25519@openssh.com (68-byte payload b64)", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanOpenSSHPubKeys(kit::AsBytes(c.text)), c.want) << c.name;

  // Key types are searched one after the other, each from the start.
  const std::string two = "ssh-rsa " + b64 + "\nssh-dss " + b64 + "\nssh-rsa " + b64 + "\n";
  auto found = scanOpenSSHPubKeys(kit::AsBytes(two));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Offset, 0);
  EXPECT_EQ(found[1].Offset, 2 * (8 + 68 + 1));
  EXPECT_EQ(found[2].Offset, 8 + 68 + 1);
  EXPECT_FALSE(isBase64Like("AAAAAAAAAAAAAAA"));
  EXPECT_TRUE(isBase64Like("AAAAAAAAAAAAAA+/="));
}

TEST_F(KeysTest, ArmoredOpenPGPKeys) {
  if (!HaveTool("gpg")) GTEST_SKIP() << "gpg missing";
  const std::string home = dir_->Path("gnupg");
  const std::string env = "GNUPGHOME=" + home + " ";
  ASSERT_EQ(std::system(("mkdir -m 700 " + home).c_str()), 0);
  const std::string gen = env +
                          "gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                          "'Quill Mora <quill@example.org>' ed25519 sign never 2>/dev/null";
  const int rc = std::system(gen.c_str());
  const std::string pub = testkit::Run(env + "gpg --armor --export quill@example.org 2>/dev/null");
  const std::string bin = testkit::Run(env + "gpg --export quill@example.org 2>/dev/null");
  const std::string sec = testkit::Run(env + "gpg --batch --pinentry-mode loopback --passphrase '' --armor "
                                             "--export-secret-keys quill@example.org 2>/dev/null");
  std::system((env + "gpgconf --kill gpg-agent 2>/dev/null").c_str());
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(bin.empty());
  const std::vector<KeyArtefact> want_pub = {{"pgp-public", "pem", 0, static_cast<int64_t>(pub.size()),
                                              "PGP PUBLIC KEY BLOCK (" + std::to_string(bin.size()) + " B)", ""}};
  EXPECT_EQ(Scan(pub), want_pub);
  auto found = Scan(sec);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Kind, "pgp-private");
  EXPECT_EQ(found[0].Length, static_cast<int64_t>(sec.size()));
}

TEST_F(KeysTest, MalformedAndHostileInput) {
  const std::string key = File("rsa1.pem");
  const KeyArtefact rsa = {"rsa-private", "pem", 0, static_cast<int64_t>(key.size()),
                           "RSA PRIVATE KEY" + D + "RSA 2048-bit", ""};
  auto at = [&](int64_t off) {
    KeyArtefact a = rsa;
    a.Offset = off;
    return std::vector<KeyArtefact>{a};
  };
  // A block without its END line before the key: the key keeps its own
  // offset.
  const std::string broken = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n";
  EXPECT_EQ(Scan(broken + key), at(static_cast<int64_t>(broken.size())));
  // A well-formed block of an unlisted type is consumed and moves nothing.
  const std::string other = "-----BEGIN THING-----\naGk=\n-----END THING-----\n";
  EXPECT_EQ(Scan(other + key), at(static_cast<int64_t>(other.size())));
  // Truncated: no END, or the body cut before its last line.
  EXPECT_TRUE(Scan(key.substr(0, key.size() / 2)).empty());
  const size_t last_line = key.rfind('\n', key.rfind("-----END") - 2) + 1;
  const std::string cut = key.substr(0, last_line) + key.substr(key.rfind("-----END"));
  auto short_body = Scan(cut);
  ASSERT_EQ(short_body.size(), 1u);
  EXPECT_TRUE(short_body[0].Summary.starts_with("RSA PRIVATE KEY (")) << short_body[0].Summary;
  // 100,000 BEGIN lines that never close, then the key.
  std::string begins;
  for (int i = 0; i < 100000; ++i) begins += "-----BEGIN RSA PRIVATE KEY-----\n";
  EXPECT_TRUE(Scan(begins).empty());
  EXPECT_EQ(Scan(begins + key), at(static_cast<int64_t>(begins.size())));
  // Many loose-DER candidates: only the first 65,536 are examined, so a key
  // after them is not reached.
  std::string candidates;
  for (int i = 0; i < 70000; ++i) candidates += std::string("\x30\x82\x00\x50\x02", 5) + std::string(80, '\0');
  EXPECT_TRUE(Scan(candidates + File("rsa1.der")).empty());
  EXPECT_EQ(Scan(candidates.substr(0, 1000 * 85) + File("rsa1.der")).size(), 1u);
}

TEST_F(KeysTest, WholeDocument) {
  TempFiles tmp;
  // Every scan in its turn: PEM, OpenSSH lines, OpenSSH magic, PKCS#12,
  // loose DER.
  const std::string pem = File("ec.pem");
  const std::string line = "ssh-rsa " + std::string(20, 'B') + "\n";
  const std::string magic = std::string("openssh-key-v1\0", 15);
  const std::string oid = "\x06\x0a\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x01";
  const std::string der = File("rsapub1.der");
  const std::string all = der + oid + magic + "\n" + line + pem;
  auto doc = tmp.Doc(all);
  auto found = ScanKeys(*doc);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<std::string> kinds;
  for (const KeyArtefact& a : *found) kinds.push_back(a.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ec-private", "openssh-public", "openssh-private-magic",
                                             "pkcs12-oid", "rsa-public"}));
  EXPECT_EQ((*found)[0].Offset, static_cast<int64_t>(all.size() - pem.size()));
  EXPECT_EQ((*found)[0].String(), "ec-private pem @0x" + kit::FormatHexInt((*found)[0].Offset) +
                                      " EC PRIVATE KEY" + D + "curve P-256");

  auto empty = tmp.Doc("");
  auto none = ScanKeys(*empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // 64 MiB is scanned; one byte more is refused.
  testkit::TempDir big("quillmora-keys-big");
  auto exact = document::Document::Open(big.WriteZeros("exact", kMaxKeyScan));
  ASSERT_TRUE(exact.has_value());
  auto zeros = ScanKeys(**exact);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_TRUE(zeros->empty());
  auto over = document::Document::Open(big.WriteZeros("over", kMaxKeyScan + 1));
  ASSERT_TRUE(over.has_value());
  auto refused = ScanKeys(**over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "keys.scan: file > 64 MiB; use selection");
}

}  // namespace
}  // namespace quillmora::analysis
