// The cryptographic rows: hand-made tables and packets for the edge cases,
// keys and certificates written by openssl and ssh-keygen at test time,
// and hostile buffers of planted magics whose work must stay linear.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/magic.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;
using namespace std::literals;

// A 1024-bit session-key packet: 84 8C 03, key ID, algorithm, bit count,
// and D2 at 142.
Bytes Rsa1024(uint8_t algorithm, uint16_t bits, const Bytes& key_id = Bytes(8, 0x11)) {
  Bytes d = Cat({B("\x84\x8C\x03"), key_id, Bytes{algorithm}});
  PutBE(d, d.size(), bits, 2);
  d.resize(142, 0x5A);
  d.push_back(0xD2);
  return d;
}

Bytes Salted(const Bytes& salt) { return Cat({B("Salted__"), salt, Bytes(16, 0xEE)}); }

Bytes Luks(uint16_t version, const std::string& cipher, const std::string& mode, const std::string& hash,
           uint64_t header_size, size_t total) {
  Bytes d = B("LUKS\xBA\xBE");
  PutBE(d, d.size(), version, 2);
  if (version == 2) {
    PutBE(d, d.size(), header_size, 8);
  }
  d.resize(std::max<size_t>(total, 104), 0);
  if (version != 2) {
    std::copy(cipher.begin(), cipher.end(), d.begin() + 8);
    std::copy(mode.begin(), mode.end(), d.begin() + 40);
  }
  std::copy(hash.begin(), hash.end(), d.begin() + 72);
  return d;
}

TEST(CryptoParsers, KeysSaltsAndPackets) {
  Bytes id = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88};
  Bytes bad_terminator = Rsa1024(1, 1024);
  bad_terminator[142] = 0xD3;
  Bytes cut = Rsa1024(1, 1024);
  cut.pop_back();
  Bytes rsa2048 = B("\x85\x01\x0C\x03");
  rsa2048.resize(12, 0x22);
  rsa2048.push_back(2);
  PutBE(rsa2048, rsa2048.size(), 2041, 2);
  rsa2048.resize(271, 0);
  rsa2048.push_back(0xD2);
  const std::string rsa = "RSA encrypted session key, 1024 bits, ";
  RunCases({
      {"rsa sign+encrypt", "rsa", Rsa1024(1, 1024), 0, true,
       rsa + "can sign: true, can encrypt: true, key ID: 0X001111111111111111", 143, 0, 128},
      {"rsa encrypt only, 1017 bits", "rsa", Rsa1024(2, 1017), 0, true,
       rsa + "can sign: false, can encrypt: true, key ID: 0X001111111111111111", 143},
      {"rsa key ID high bit", "rsa", Rsa1024(1, 1020, id), 0, true,
       rsa + "can sign: true, can encrypt: true, key ID: 0X00FFEEDDCCBBAA9988"},
      {"rsa algorithm 3", "rsa", Rsa1024(3, 1024), 0, false, "invalid RSA signature"},
      {"rsa bit count 03F8", "rsa", Rsa1024(1, 0x03F8), 0, false, "invalid RSA signature"},
      {"rsa bit count above", "rsa", Rsa1024(1, 1025), 0, false, "invalid RSA signature"},
      {"rsa terminator", "rsa", bad_terminator, 0, false, "invalid RSA signature"},
      {"rsa cut before terminator", "rsa", cut, 0, false, "invalid RSA signature"},
      {"rsa 2048", "rsa", rsa2048, 0, true,
       "RSA encrypted session key, 2048 bits, can sign: false, can encrypt: true, key ID: 0X002222222222222222",
       272},
      {"salt of letters", "openssl", Salted(B("abcdefgh")), 0, false, "OpenSSL salt is invalid"},
      {"salt zero", "openssl", Salted(Bytes(8, 0)), 0, false, "OpenSSL salt is zero"},
      {"salt with 0x80", "openssl", Salted(B("abc\x80" "efgh")), 0, true,
       "OpenSSL encryption, salt: 0X61626380" "65666768", 0, 0, 128},
      {"salt with 0x01", "openssl", Salted(B("\x01" "bcdefgh")), 0, true,
       "OpenSSL encryption, salt: 0X162636465666768", 0, 0, 128},
      {"salt high bit", "openssl", Salted(B("\xF0\x01\x02\x03\x04\x05\x06\x07")), 0, true,
       "OpenSSL encryption, salt: 0XF001020304050607"},
      {"salted not at the start", "openssl", Cat({Bytes(3, 0), Salted(B("\x01" "bcdefgh"))}), 3, true,
       "OpenSSL encryption, salt: 0X162636465666768", 0, 3, 0},
      {"salted short", "openssl", B("Salted__1234567"), 0, false, "insufficient OpenSSL data"},
      {"gpg deflate", "gpg_signed", B("\xA3\x01\x78\x9C"), 0, true, "GPG signed file, compressed data at offset 0",
       0, 0, 250},
      {"gpg not deflate", "gpg_signed", Bytes{0xA3, 0x01, 0x00, 0x00}, 0, false,
       "GPG: invalid deflate method in underlying zlib stream"},
      {"gpg short", "gpg_signed", B("\xA3\x01\x78"), 0, false, "insufficient GPG data"},
      {"der sha256", "pkcs_der_hash", B("\x30\x31\x30\x0D\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"sv),
       0, true, "PKCS DER hash, SHA256", 19, 0, 128},
      {"der sha512", "pkcs_der_hash", B("\x30\x51\x30\x0D\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40"sv),
       0, true, "PKCS DER hash, SHA512", 19},
      {"der sha1", "pkcs_der_hash", B("\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x14"sv), 0, true,
       "PKCS DER hash, SHA1", 15},
      {"der cut", "pkcs_der_hash", B("\x30\x31\x30\x0D\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04"sv), 0,
       false, "DER hash validation failed"},
      {"luks1", "luks", Luks(1, "aes", "xts-plain64", "sha256", 0, 592), 0, true,
       "LUKS header, version: 1, cipher algorithm: aes, cipher mode: xts-plain64, hash fn: sha256", 0, 0, 128},
      {"luks1 no mode", "luks", Luks(1, "aes", "", "sha256", 0, 592), 0, false, "LUKS v1 cipher strings empty"},
      {"luks no hash", "luks", Luks(1, "aes", "cbc", "", 0, 592), 0, false, "LUKS hash function string empty"},
      {"luks2", "luks", Luks(2, "", "", "sha256", 16384, 16385 + 16), 0, true,
       "LUKS header, version: 2, header size: 16384 bytes, hash fn: sha256"},
      {"luks2 size 4032", "luks", Luks(2, "", "", "sha256", 4032, 20000), 0, false, "LUKS v2 header size invalid"},
      {"luks2 size past end", "luks", Luks(2, "", "", "sha256", 16384, 16384), 0, false,
       "LUKS v2 header size invalid"},
      {"luks2 huge size", "luks", Luks(2, "", "", "sha256", ~uint64_t{0}, 20000), 0, false,
       "LUKS v2 header size invalid"},
      {"luks3", "luks", Luks(3, "a", "b", "sha256", 0, 592), 0, false, "unsupported LUKS version: 3"},
      {"luks short", "luks", Luks(1, "a", "b", "c", 0, 104), 50, false, "LUKS hash function data out of bounds"},
      {"luks tiny", "luks", B("LUKS\xBA\xBE\x00\x01"sv), 0, false, "insufficient LUKS data"},
  });
}

TEST(CryptoParsers, AlgorithmTables) {
  const Bytes crc_le = B("\x00\x00\x00\x00\x96\x30\x07\x77\x2C\x61\x0E\xEE\xBA\x51\x09\x99"sv);
  const Bytes crc_be = B("\x00\x00\x00\x00\x77\x07\x30\x96\xEE\x0E\x61\x2C\x99\x09\x51\xBA"sv);
  Bytes crc_be_cut(crc_be.begin(), crc_be.end() - 1);
  RunCases({
      {"crc32 little", "crc32", crc_le, 0, true, "CRC32 polynomial table, little endian", 16, 0, 0},
      {"crc32 big", "crc32", Cat({Bytes(5, 1), crc_be, Bytes(3, 0)}), 5, true, "CRC32 polynomial table, big endian",
       16, 5},
      {"crc32 big in the last 15 bytes", "crc32", crc_be_cut, 0, true, "CRC32 polynomial table, little endian", 16},
      {"sha256 big", "sha256", B("\x42\x8A\x2F\x98\x71\x37\x44\x91\xB5\xC0\xFB\xCF\xE9\xB5\xDB\xA5"), 0, true,
       "SHA256 hash constants, big endian"},
      {"md5 little", "md5", B("\x78\xA4\x6A\xD7\x56\xB7\xC7\xE8\xDB\x70\x20\x24\xEE\xCE\xBD\xC1"), 0, true,
       "MD5 hash constants, little endian"},
      {"aes sbox", "aes_sbox", B("\x63\x7C\x77\x7B\xF2\x6B\x6F\xC5"), 0, true, "AES S-Box", 0, 0, 0},
      {"aes rcon", "aes_rcon", B("\x01\x02\x04\x08\x10\x20\x40\x80\x1B\x36"), 0, true, "AES RCON", 0},
      {"aes forward", "aes_forward_table", Bytes(16, 0), 0, true, "AES Forward Table"},
      {"aes reverse", "aes_reverse_table", Bytes(16, 0), 0, true, "AES Reverse Table"},
      {"aes acceleration", "aes_acceleration_table", Bytes(16, 0), 0, true, "AES Acceleration Table"},
  });
}

TEST(CryptoParsers, BuiltMagics) {
  std::vector<Bytes> accel, rsa;
  for (const Signature& s : AllSignatures()) {
    if (s.Name == "aes_acceleration_table") accel = s.Magic;
    if (s.Name == "rsa") rsa = s.Magic;
  }
  ASSERT_EQ(accel.size(), 8u);
  EXPECT_EQ(Bytes(accel[0].begin(), accel[0].begin() + 4), B("\xA5\x84\x99\x8D"));
  EXPECT_EQ(Bytes(accel[1].begin(), accel[1].begin() + 4), B("\xC6\xF8\xEE\xF6"));
  EXPECT_EQ(accel[0].size(), 16u);
  const char* starts[] = {"\x00\x02\x04\x06", "\x00\x03\x06\x05", "\x00\x09\x12\x1B",
                          "\x00\x0B\x16\x1D", "\x00\x0D\x1A\x17", "\x00\x0E\x1C\x12"};
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_EQ(accel[2 + i].size(), 24u);
    EXPECT_EQ(Bytes(accel[2 + i].begin(), accel[2 + i].begin() + 4), Bytes(starts[i], starts[i] + 4));
  }
  // 23 * 14 in the field: the last byte of the last table.
  EXPECT_EQ(accel[7][23], 0xCA);
  ASSERT_EQ(rsa.size(), 5u);
  EXPECT_EQ(rsa[0], B("\x84\x8C\x03"));
  EXPECT_EQ(rsa[4], B("\x85\x04\x0C\x03"));
}

// ---- PEM ----

std::string Block(const std::string& label, const std::string& body, const std::string& nl = "\n") {
  std::string b = "-----BEGIN " + label + "-----" + nl;
  for (char c : body) {
    if (c == '\n') {
      b += nl;
    } else {
      b += c;
    }
  }
  return b + "-----END " + label + "-----" + nl;
}

TEST(PemParser, Blocks) {
  // The body above is not a whole number of quanta: a valid one.
  const std::string body = "QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\nQUJDQUJDQUJDQUJDRA==\n";
  const std::string cert = Block("CERTIFICATE", body);
  const std::string crlf = Block("CERTIFICATE", body, "\r\n");
  std::string no_final_lf = cert;
  no_final_lf.pop_back();
  const std::string legacy = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                             "DEK-Info: AES-128-CBC,0123456789ABCDEF0123456789ABCDEF\n\n" +
                             body + "-----END RSA PRIVATE KEY-----\n";
  const std::string header_no_blank = "-----BEGIN CERTIFICATE-----\nComment: x\n" + body + "-----END CERTIFICATE-----\n";
  const std::string tail = "trailing";
  RunCases({
      {"certificate", "pem_certificate", B(cert + tail), 0, true, "PEM certificate",
       static_cast<int64_t>(cert.size()), 0, 250},
      {"crlf", "pem_certificate", B(crlf + tail), 0, true, "PEM certificate", static_cast<int64_t>(crlf.size())},
      {"no final line feed", "pem_certificate", B("xx" + no_final_lf), 2, true, "PEM certificate",
       static_cast<int64_t>(no_final_lf.size()), 2},
      {"public key", "pem_public_key", B(Block("PUBLIC KEY", body)), 0, true, "PEM public key"},
      {"long label by its start", "pem_public_key", B(Block("ECDSA PUBLIC KEY", body)), 0, true, "PEM public key"},
      {"private key", "pem_private_key", B(Block("EC PRIVATE KEY", body)), 0, true, "PEM private key"},
      {"openssh", "pem_private_key", B(Block("OPENSSH PRIVATE KEY", body)), 0, true, "PEM private key"},
      {"encrypted legacy block", "pem_private_key", B(legacy), 0, true, "PEM private key",
       static_cast<int64_t>(legacy.size())},
      {"header without blank line", "pem_certificate", B(header_no_blank), 0, false,
       "PEM validation failed: no PEM base64 data found"},
      {"no end line", "pem_certificate", B("-----BEGIN CERTIFICATE-----\n" + body), 0, false,
       "PEM end delimiter not found"},
      {"empty body", "pem_certificate", B(Block("CERTIFICATE", "")), 0, false,
       "PEM validation failed: no PEM base64 data found"},
      {"bad base64", "pem_certificate", B(Block("CERTIFICATE", "QUJD*EVG\n")), 0, false,
       "PEM validation failed: PEM base64 decode failed: illegal base64 data at input byte 4"},
      {"unpadded base64", "pem_certificate", B(Block("CERTIFICATE", "QUJDRA\n")), 0, false,
       "PEM validation failed: PEM base64 decode failed: illegal base64 data at input byte 4"},
      {"longer label by its first 26 bytes", "pem_private_key", B(Block("OPENSSH PRIVATE KEYRING", body)), 0, true,
       "PEM private key"},
      {"other label", "pem_certificate", B(Block("X509 CRL", body)), 0, false, "PEM magic not recognised"},
      {"short", "pem_certificate", B("-----BEGIN CERTIFICATE---"), 0, false, "insufficient PEM data"},
  });
  // A block that is the whole buffer is not offered for extraction.
  ScanContext ctx(B(cert));
  const Bytes whole = B(cert);
  ScanContext c2(whole);
  auto r = ParserOf("pem_certificate")(whole, 0, c2);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ExtractionDeclined);
  const Bytes more = B(cert + tail);
  ScanContext c3(more);
  EXPECT_FALSE(ParserOf("pem_certificate")(more, 0, c3)->ExtractionDeclined);
}

// ---- Real keys, certificates and encrypted files ----

class CryptoFixtures : public testkit::TempDirTest {
 protected:
  CryptoFixtures() : TempDirTest("quillmora-rodizova-crypto") {}
  Bytes Make(const std::string& out, const std::string& cmd) {
    testkit::Shell("cd " + dir_ + " && (" + cmd + ") >/dev/null 2>&1");
    return testkit::ReadBytes(tmp_.Path(out));
  }
};

// Every PEM block openssl and ssh-keygen write is found once, with the
// size through its END line, in a document of all of them.
TEST_F(CryptoFixtures, PemFromOpensslAndSshKeygen) {
  if (!testkit::HaveTool("openssl") || !testkit::HaveTool("ssh-keygen")) GTEST_SKIP() << "no openssl/ssh-keygen";
  struct Want {
    std::string file, row;
  };
  const std::vector<std::pair<std::string, std::string>> made = {
      {"rsa.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"},
      {"rsa.pub", "openssl pkey -in rsa.pem -pubout -out rsa.pub"},
      {"rsa_trad.pem", "openssl pkey -in rsa.pem -traditional -out rsa_trad.pem"},
      {"rsa_enc.pem", "openssl pkey -in rsa.pem -aes128 -traditional -passout pass:pw -out rsa_enc.pem"},
      {"pkcs8_enc.pem", "openssl pkey -in rsa.pem -aes128 -passout pass:pw -out pkcs8_enc.pem"},
      {"ec.pem", "openssl ecparam -name prime256v1 -genkey -noout -out ec.pem"},
      {"cert.pem", "openssl req -x509 -key rsa.pem -subj /CN=t -days 2 -out cert.pem"},
      {"ed", "ssh-keygen -q -t ed25519 -N '' -f ed"},
  };
  std::string doc;
  std::vector<std::pair<int64_t, std::string>> blocks;  // offset, text
  for (const auto& [file, cmd] : made) {
    const Bytes b = Make(file, cmd);
    ASSERT_FALSE(b.empty()) << cmd;
    doc += "== " + file + " ==\n";
    blocks.emplace_back(static_cast<int64_t>(doc.size()), std::string(b.begin(), b.end()));
    doc += blocks.back().second;
  }
  const Scanner scanner = New();
  const std::vector<SignatureResult> rs = scanner.Scan(B(doc));
  std::vector<SignatureResult> pems;
  for (const SignatureResult& r : rs) {
    if (r.Name.starts_with("pem_")) pems.push_back(r);
  }
  ASSERT_EQ(pems.size(), blocks.size());
  const char* rows[] = {"pem_private_key", "pem_public_key",  "pem_private_key", "pem_private_key",
                        "pem_private_key", "pem_private_key", "pem_certificate", "pem_private_key"};
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(made[i].first);
    EXPECT_EQ(pems[i].Offset, blocks[i].first);
    EXPECT_EQ(pems[i].Size, static_cast<int64_t>(blocks[i].second.size()));
    EXPECT_EQ(pems[i].Name, rows[i]);
  }
}

// DER keys and certificates hold DigestInfo-free data; an encrypted file of
// `openssl enc` is found at its start with its salt, which `openssl enc -P`
// prints.
TEST_F(CryptoFixtures, OpensslEncSalt) {
  if (!testkit::HaveTool("openssl")) GTEST_SKIP() << "no openssl";
  tmp_.Write("plain.txt", std::string(1000, 'p'));
  const Bytes enc = Make("a.enc", "openssl enc -aes-256-cbc -pbkdf2 -pass pass:pw -in plain.txt -out a.enc");
  ASSERT_GE(enc.size(), 16u);
  const Bytes salt(enc.begin() + 8, enc.begin() + 16);
  const Verdict v = Judge("openssl", enc, 0);
  uint64_t s = 0;
  for (uint8_t b : salt) s = s << 8 | b;
  char want[64];
  std::snprintf(want, sizeof want, "OpenSSL encryption, salt: 0X%llX", static_cast<unsigned long long>(s));
  if (std::all_of(salt.begin(), salt.end(), [](uint8_t b) { return b == 0 || (b >= 10 && b <= 126); })) {
    EXPECT_FALSE(v.ok);  // one chance in about 2^5 per byte... all eight text-like
  } else {
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.text, want);
    EXPECT_EQ(v.confidence, 128);
  }
}

// gpg's signed (compressed) output begins with A3 01 and a zlib header.
TEST_F(CryptoFixtures, GpgSignedOutput) {
  if (!testkit::HaveTool("gpg")) GTEST_SKIP() << "no gpg";
  tmp_.Write("m.txt", std::string(3000, 'm'));
  const Bytes g = Make("m.gpg",
                       "export GNUPGHOME=$PWD/gh && mkdir -m 700 gh && gpg --batch --passphrase '' --quick-gen-key "
                       "t@example.invalid ed25519 sign never && gpg --batch --compress-algo zlib -o m.gpg -s m.txt");
  if (g.size() < 4 || g[0] != 0xA3) GTEST_SKIP() << "gpg wrote no old-format compressed packet";
  const std::string packets =
      testkit::Run("cd " + dir_ + " && GNUPGHOME=$PWD/gh gpg --list-packets m.gpg 2>/dev/null");
  EXPECT_NE(packets.find("compressed packet: algo=2"), std::string::npos) << packets;
  const Verdict v = Judge("gpg_signed", g, 0);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.text, "GPG signed file, compressed data at offset 0");
}

// LUKS1 and LUKS2 headers of cryptsetup luksFormat on a plain file (as
// root, no device mapper needed), beside cryptsetup luksDump.
TEST_F(CryptoFixtures, LuksHeadersBesideLuksDump) {
  if (!testkit::HaveTool("cryptsetup") || ::geteuid() != 0) GTEST_SKIP() << "no cryptsetup or not root";
  auto field = [](const std::string& dump, const std::string& key) {
    for (const std::string& line : testkit::Lines(dump)) {
      if (line.starts_with(key)) {
        const size_t v = line.find_first_not_of(" \t", key.size());
        return v == std::string::npos ? std::string() : line.substr(v);
      }
    }
    return std::string();
  };
  for (const char* type : {"luks1", "luks2"}) {
    SCOPED_TRACE(type);
    const std::string f = std::string(type) + ".img";
    const Bytes img = Make(f, "truncate -s 20M " + f + " && printf pw | cryptsetup luksFormat -q --type " + type +
                                  " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file - " + f);
    ASSERT_GT(img.size(), 16384u);
    const std::string dump = testkit::RunOk("cryptsetup luksDump " + tmp_.Path(f));
    // Only the header is handed to the parser, with the rest of the file.
    const Bytes head(img.begin(), img.begin() + (1 << 20));
    const Verdict v = Judge("luks", head, 0);
    ASSERT_TRUE(v.ok) << v.text;
    if (std::string(type) == "luks1") {
      EXPECT_EQ(v.text, "LUKS header, version: 1, cipher algorithm: " + field(dump, "Cipher name:") +
                            ", cipher mode: " + field(dump, "Cipher mode:") + ", hash fn: " + field(dump, "Hash spec:"));
    } else {
      std::string area = field(dump, "Metadata area:");
      area = area.substr(0, area.find(' '));
      EXPECT_EQ(v.text, "LUKS header, version: 2, header size: " + area + " bytes, hash fn: sha256");
    }
  }
}

// ---- Hostile buffers ----

// BEGIN lines one after another on one line, then one line feed, a long
// body and one END line: every candidate reads the same lines, which the
// remembered line-feed and END searches keep to one search each.
TEST(CryptoHostile, BeginLinesBeforeOneLongBody) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  std::string doc;
  for (int i = 0; i < 20000; ++i) doc += begin;
  doc += "\n";
  for (int i = 0; i < 2000; ++i) doc += "QUJD\n";
  doc += "QUJ*\n-----END CERTIFICATE-----\n";
  const Bytes data = B(doc);
  ScanContext ctx(data);
  EXPECT_EQ(CountAccepted("pem_certificate", data, B(begin), ctx), 0);
  EXPECT_LE(ctx.SearchedBytes(), 4 * static_cast<int64_t>(data.size()));
}

TEST(CryptoHostile, TablesEveryEightBytesStayUnderTheCap) {
  // The S-box start every 8 bytes over 1 MiB: 131,072 candidates, more than
  // the scan keeps; it stops at its cap and says so.
  Bytes data;
  const Bytes sbox = B("\x63\x7C\x77\x7B\xF2\x6B\x6F\xC5");
  while (data.size() < (1u << 20)) data.insert(data.end(), sbox.begin(), sbox.end());
  const Scanner scanner = New();
  BufferScan scan = scanner.ScanBuffer(data, 10000);
  EXPECT_TRUE(scan.truncated());
  EXPECT_LE(scan.PeakCandidates(), 10000u);
}

}  // namespace
}  // namespace quillmora::rodizova
