// The vendor firmware and device image rows: hand-made headers at each size
// boundary and offset rule, and device trees, Android images and QCOW images
// made by their tools, held against the tools' own listings.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

Bytes Sized(Bytes b, size_t len) {
  b.resize(len, 0);
  return b;
}
Bytes Pre(size_t n, const Bytes& b) { return Cat({Bytes(n, 0xEE), b}); }

// An 80-byte DLKE header whose JBOOT ROM header names `size` payload bytes.
Bytes DlkeHeader(uint32_t size) {
  Bytes d = Sized(B("DLK6E8202001"), 80);
  PutBE(d, 20 + 28, size, 4);
  return d;
}

// A DMS header as stored: every pair of bytes exchanged.
Bytes Dms(uint32_t image_size, size_t len) {
  Bytes plain = Sized(Cat({BEBytes(0x12340000, 4), BEBytes(0, 4), BEBytes(image_size, 4)}), 256);
  Bytes d(plain.size());
  for (size_t i = 0; i < plain.size(); i += 2) d[i] = plain[i + 1], d[i + 1] = plain[i];
  Put(d, 4, B("0><1"));
  return Sized(d, len);
}

// A DKBS header at 0: the magic at 7 runs into header_size (bytes 12 to
// 15), whose first byte is therefore always '_': a header names at least
// 0x5F000000 bytes, and only a buffer that large can hold one.
Bytes Dkbs(uint32_t hs_low, uint32_t ds, const std::string& board, size_t len) {
  Bytes d = Sized(Cat({BEBytes(1, 4), Bytes{0, 0, 0}, B("_dkbs_")}), 24);
  PutBE(d, 13, hs_low, 3);
  PutBE(d, 16, ds, 4);
  return Sized(Cat({d, B(board)}), len);
}

Bytes Qcow(uint32_t version, uint32_t bits, uint64_t disk, uint32_t enc, size_t len) {
  return Sized(Cat({B("QFI\xFB"), BEBytes(version, 4), BEBytes(0, 8), BEBytes(0, 4), BEBytes(bits, 4), BEBytes(disk, 8), BEBytes(enc, 4)}), len);
}

Bytes Matter(size_t len) {
  return Sized(Cat({LEBytes(0x1BEEF11E, 4), LEBytes(200, 4), LEBytes(72, 4), LEBytes(60, 4), LEBytes(0xFFF1, 2), LEBytes(0x8001, 2), LEBytes(5, 4),
                    LEBytes(1, 4), LEBytes(9, 4), LEBytes(128, 4)}),
               len);
}

TEST(VendorParsers, Cases) {
  const std::string iv_hex = "000102030405060708090a0b0c0d0e0f";
  Bytes iv;
  for (uint8_t i = 0; i < 16; ++i) iv.push_back(i);
  auto shrs = [&](uint32_t hs, uint32_t ds, size_t len) {
    return Sized(Cat({B("SHRS"), BEBytes(hs, 4), BEBytes(ds, 4), iv}), len);
  };
  auto three_be = [](const char* magic, uint32_t a, uint32_t b, size_t len) {
    return Sized(Cat({B(magic), BEBytes(a, 4), BEBytes(b, 4)}), len);
  };
  auto three_le = [](const char* magic, uint32_t a, uint32_t b, size_t len) {
    return Sized(Cat({B(magic), LEBytes(a, 4), LEBytes(b, 4)}), len);
  };
  const Bytes tlv_magic = BEBytes(0x64801940, 4);
  auto tlv = [&](uint32_t hs, uint32_t ds, size_t len) { return Sized(Cat({tlv_magic, BEBytes(hs, 4), BEBytes(ds, 4)}), len); };
  auto autel = [](uint32_t ds, uint32_t hs, size_t len) {
    return Sized(Cat({B(std::string("ECC0101\0", 8)), LEBytes(ds, 4), LEBytes(hs, 4)}), len);
  };
  auto dtb = [](uint32_t total, uint32_t strings_size, size_t len) {
    return Sized(Cat({BEBytes(0xD00DFEED, 4), BEBytes(total, 4), BEBytes(56, 4), BEBytes(80, 4), BEBytes(40, 4), BEBytes(17, 4), BEBytes(16, 4),
                      BEBytes(3, 4), BEBytes(strings_size, 4), BEBytes(24, 4)}),
                 len);
  };
  auto csman = [](bool little, uint32_t size, size_t len) {
    return Sized(little ? Cat({B("CS"), LEBytes(2, 2), LEBytes(size, 4)}) : Cat({B("SC"), BEBytes(2, 2), BEBytes(size, 4)}), len);
  };
  auto dxbc = [](uint32_t total, size_t len) {
    return Sized(Cat({B("DXBC"), Bytes(16, 0x11), LEBytes(1, 4), LEBytes(total, 4), LEBytes(2, 4)}), len);
  };
  const Bytes dpapi = Sized(Cat({LEBytes(1, 4), Bytes{0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15, 0xD1, 0x11, 0x8C, 0x7A, 0x00, 0xC0,
                                                0x4F, 0xC2, 0x97, 0xEB},
                                 LEBytes(1, 4), Bytes(16, 0), LEBytes(0x20000000, 4)}),
                            44);
  auto shrs_text = [](const std::string& v) {
    return "SHRS encrypted firmware, header size: " + v;
  };
  RunCases({
      {"autel: 15", "autel", autel(0, 16, 15), 0, false, "insufficient data for Autel header"},
      {"autel: exact", "autel", autel(20, 16, 36), 0, true,
       "Autel obfuscated firmware, header size: 16 bytes, data size: 20, total size: 36", 36, 0, 128},
      {"autel: one past", "autel", autel(21, 16, 36), 0, false, "Autel size exceeds data"},
      {"dlink_tlv: 31", "dlink_tlv", tlv(32, 0, 31), 0, false, "insufficient data for D-Link TLV header"},
      {"dlink_tlv: exact", "dlink_tlv", tlv(32, 8, 40), 0, true,
       "D-Link TLV firmware, header size: 32 bytes, data size: 8 bytes", 40, 0, 250},
      {"dlink_tlv: one past", "dlink_tlv", tlv(32, 9, 40), 0, false, "D-Link TLV size exceeds data"},
      {"dlke: 79", "dlke", Sized(DlkeHeader(0), 79), 0, false, "insufficient data for DLKE header"},
      {"dlke: second header exactly fits", "dlke",
       Cat({DlkeHeader(10), Bytes(10, 1), DlkeHeader(1000)}), 0, true,
       "DLK encrypted firmware, signature size: 10 bytes, encrypted data size: 1000 bytes", 1170, 0, 250},
      {"dlke: one byte short", "dlke", Cat({DlkeHeader(10), Bytes(10, 1), Sized(DlkeHeader(1000), 79)}), 0, false,
       "DLKE second header beyond EOF"},
      {"shrs: 31", "shrs", shrs(28, 0, 31), 0, false, "insufficient data for SHRS header"},
      {"shrs: header 27", "shrs", shrs(27, 5, 32), 0, true,
       shrs_text("27 bytes, encrypted data size: 5 bytes, IV: "), 32, 0, 128},
      {"shrs: header 28", "shrs", shrs(28, 4, 32), 0, true,
       shrs_text("28 bytes, encrypted data size: 4 bytes, IV: " + iv_hex), 32, 0, 128},
      {"shrs: at 1", "shrs", Pre(1, shrs(28, 4, 32)), 1, true,
       shrs_text("28 bytes, encrypted data size: 4 bytes, IV: " + iv_hex), 32, 1, 0},
      {"shrs: one past", "shrs", shrs(28, 5, 32), 0, false, "SHRS size exceeds data"},
      {"dkbs: at 6", "dkbs", Dkbs(0x40, 0, "B", 100), 6, false, "DKBS magic offset too small"},
      {"dkbs: 56 after", "dkbs", Dkbs(0x40, 0, "B", 63), 7, false, "insufficient data for DKBS header"},
      {"dkbs: 57 after, sizes past the end", "dkbs", Dkbs(0x40, 0, "B", 64), 7, false, "DKBS size exceeds data"},
      {"dms: at 3", "dms", Dms(300, 300), 3, false, "DMS magic offset too small"},
      {"dms: 251 after", "dms", Dms(255, 255), 4, false, "insufficient data for DMS header"},
      {"dms: size 0", "dms", Dms(0, 300), 4, false, "invalid DMS image size"},
      {"dms: exact", "dms", Dms(300, 300), 4, true, "DMS firmware image, total size: 300 bytes", 300, 0, 128},
      {"dms: one past", "dms", Dms(301, 300), 4, false, "invalid DMS image size"},
      {"encfw: DIR-822", "encfw", Bytes{0xDF, 0x8C, 0x39, 0x0D}, 0, true,
       "Known encrypted firmware, D-Link DIR-822 rev C", 0, 0, 128},
      {"encfw: DAP-1665", "encfw", Bytes{0x35, 0x66, 0x6F, 0x68}, 0, true, "Known encrypted firmware, D-Link DAP-1665"},
      {"encfw: DIR-842", "encfw", Bytes{0xF5, 0x2A, 0xA0, 0xB4}, 0, true,
       "Known encrypted firmware, D-Link DIR-842 rev C"},
      {"encfw: DIR-850 A", "encfw", Bytes{0xE3, 0x13, 0x00, 0x5B}, 0, true,
       "Known encrypted firmware, D-Link DIR-850 rev A"},
      {"encfw: DIR-850 B at 1", "encfw", Bytes{0, 0x0A, 0x14, 0xE4, 0x24}, 1, true,
       "Known encrypted firmware, D-Link DIR-850 rev B", 0, 1, 0},
      {"encfw: other", "encfw", Bytes{0x0A, 0x14, 0xE4, 0x25}, 0, false, "unknown encfw magic"},
      {"encfw: 3 bytes", "encfw", Bytes{0xDF, 0x8C, 0x39}, 0, false, "insufficient data for encfw"},
      {"encrpted_img", "encrpted_img", B("encrpted_img"), 0, true, "D-Link Encrpted Image", 0, 0, 128},
      {"android_bootimg: 39", "android_bootimg", Sized(B("ANDROID!"), 39), 0, false,
       "insufficient data for Android boot image header"},
      {"android_bootimg: 40 at 2", "android_bootimg",
       Pre(2, Sized(Cat({B("ANDROID!"), LEBytes(100, 4), LEBytes(0x10008000, 4), LEBytes(50, 4), LEBytes(0x11000000, 4)}), 40)), 2, true,
       "Android boot image, kernel size: 100 bytes, kernel load address: 0x10008000, ramdisk size: 50 bytes, ramdisk "
       "load address: 0x11000000",
       0, 2, 0},
      {"android_sparse: 27", "android_sparse", Sized(LEBytes(0xED26FF3A, 4), 27), 0, false,
       "insufficient data for Android sparse header"},
      {"android_sparse: 28", "android_sparse",
       Cat({LEBytes(0xED26FF3A, 4), LEBytes(1, 2), LEBytes(0, 2), LEBytes(28, 2), LEBytes(12, 2), LEBytes(4096, 4), LEBytes(10, 4), LEBytes(3, 4), LEBytes(0, 4)}), 0,
       true, "Android sparse image, version 1.0, header size: 28, block size: 4096, chunk count: 3", 28, 0, 250},
      {"wince: 15", "wince", Sized(B("B000FF\n"), 15), 0, false, "insufficient data for WinCE header"},
      {"wince: size past the end kept", "wince", Cat({B("B000FF\n"), Bytes(1, 0), LEBytes(0x80001000, 4), LEBytes(99999, 4)}), 0,
       true, "Windows CE binary image, base address: 0x80001000, image size: 99999 bytes", 99999, 0, 250},
      {"mh01: 31", "mh01", three_be("MH01", 32, 32, 31), 0, false, "insufficient data for MH01 header"},
      {"mh01: exact", "mh01", three_be("MH01", 32, 40, 40), 0, true, "D-Link MH01 firmware image, total size: 40 bytes",
       40, 0, 250},
      {"mh01: one past", "mh01", three_be("MH01", 32, 41, 40), 0, false, "MH01 size exceeds data"},
      {"csman: 7", "csman", csman(true, 8, 7), 0, false, "insufficient data for CSman header"},
      {"csman: little-endian CS", "csman", csman(true, 16, 16), 0, true, "CSman DAT file, total size: 16 bytes", 16, 0,
       250},
      {"csman: big-endian SC", "csman", csman(false, 16, 16), 0, true, "CSman DAT file, total size: 16 bytes", 16},
      {"csman: one past", "csman", csman(false, 17, 16), 0, false, "invalid CSman size"},
      {"csman: size 0", "csman", csman(true, 0, 16), 0, false, "invalid CSman size"},
      {"dxbc: 31", "dxbc", dxbc(40, 31), 0, false, "insufficient data for DXBC header"},
      {"dxbc: total 32", "dxbc", dxbc(32, 64), 0, false, "invalid DXBC size"},
      {"dxbc: total 33", "dxbc", dxbc(33, 33), 0, true, "DirectX shader bytecode, total size: 33 bytes", 33, 0, 250},
      {"dxbc: one past", "dxbc", dxbc(34, 33), 0, false, "invalid DXBC size"},
      {"dtb: 39", "dtb", dtb(40, 0, 39), 0, false, "insufficient data for DTB header"},
      {"dtb: exact", "dtb", dtb(100, 20, 100), 0, true, "Device tree blob (DTB), version: 17, CPU ID: 3, total size: 100 bytes",
       100, 0, 128},
      {"dtb: total one past", "dtb", dtb(101, 20, 100), 0, false, "invalid DTB total size"},
      {"dtb: total 0", "dtb", dtb(0, 20, 100), 0, false, "invalid DTB total size"},
      {"dtb: strings one past", "dtb", dtb(100, 21, 100), 0, false, "DTB offsets exceed data"},
      {"matter_ota: 31", "matter_ota", Matter(31), 0, false, "insufficient data for Matter OTA header"},
      {"matter_ota: 35", "matter_ota", Matter(35), 0, false, "structure parse error"},
      {"matter_ota: 36", "matter_ota", Matter(36), 0, true,
       "Matter OTA firmware, total size: 200 bytes, header size: 72 bytes, vendor id: 0xfff1, product id: 0x8001, "
       "version: 5, payload size: 128 bytes",
       72, 0, 250},
      {"rtk: 15", "rtk", three_le("RTK0", 16, 15, 15), 0, false, "insufficient data for RTK header"},
      {"rtk: exact", "rtk", three_le("RTK0", 16, 64, 64), 0, true, "RTK firmware header, header size: 16 bytes, image size: 64",
       16, 0, 128},
      {"rtk: one larger", "rtk", three_le("RTK0", 16, 65, 64), 0, false, "RTK image size mismatch"},
      {"rtk: one smaller", "rtk", three_le("RTK0", 16, 63, 64), 0, false, "RTK image size mismatch"},
      {"dpapi: 43", "dpapi", Bytes(dpapi.begin(), dpapi.end() - 1), 0, false, "insufficient data for DPAPI blob header"},
      {"dpapi: 44", "dpapi", dpapi, 0, true, "DPAPI blob data, version: 1, flags: 536870912", 0, 0, 128},
      {"qcow: 23", "qcow", Qcow(2, 16, 0, 0, 23), 0, false, "insufficient data for QCOW header"},
      {"qcow: 35", "qcow", Qcow(2, 16, 0, 0, 35), 0, false, "structure parse error"},
      {"qcow: 36, bits 16", "qcow", Qcow(3, 16, 0x40000000, 2, 36), 0, true,
       "QEMU QCOW Image, version: 3, storage media size: 0x40000000 bytes, cluster block size: 0x10000 bytes, "
       "encryption method: LUKS",
       0, 0, 128},
      {"qcow: bits 64, top bit, method 3", "qcow", Qcow(2, 64, 0x8000000000000010ULL, 3, 36), 0, true,
       "QEMU QCOW Image, version: 2, storage media size: 0x-7ffffffffffffff0 bytes, cluster block size: 0x0 bytes, "
       "encryption method: unknown"},
      {"qcow: bits 63, AES", "qcow", Qcow(2, 63, 1, 1, 36), 0, true,
       "QEMU QCOW Image, version: 2, storage media size: 0x1 bytes, cluster block size: 0x-8000000000000000 bytes, "
       "encryption method: AES"},
  });
}

// The accept path needs a buffer of 0x5F000000 bytes and more: an
// anonymous mapping, of which only the pages written and read are ever
// touched.
class BigMapping {
 public:
  explicit BigMapping(size_t n) : n_(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~BigMapping() {
    if (p_ != nullptr) ::munmap(p_, n_);
  }
  BigMapping(const BigMapping&) = delete;
  BigMapping& operator=(const BigMapping&) = delete;
  uint8_t* data() const { return p_; }
  kit::ByteView view(size_t n) const { return {p_, n}; }

 private:
  size_t n_;
  uint8_t* p_ = nullptr;
};

TEST(DkbsParser, AcceptedOnlyInABufferOfItsSize) {
  const uint32_t hs = 0x5F000040;
  const size_t room = size_t{hs} + 4 + 1;
  BigMapping map(room);
  if (map.data() == nullptr) GTEST_SKIP() << "no room for a mapping of " << room << " bytes";
  ParserFn dkbs = ParserOf("dkbs");
  ASSERT_NE(dkbs, nullptr);
  struct Probe {
    const char* what;
    size_t at;         // header start
    size_t len;        // buffer length
    std::string want;  // description or rejection
    int64_t offset;
    int confidence;
  } probes[] = {
      {"exact, header first", 0, size_t{hs} + 4, "DKBS firmware header, board ID: " + std::string(5000, 'k').substr(0, 4096) +
                                                      ", header size: 1593835584 bytes, data size: 4",
       0, 250},
      {"one byte short", 0, size_t{hs} + 3, "DKBS size exceeds data", 0, 0},
      {"header at 1", 1, size_t{hs} + 5, "DKBS firmware header, board ID: " + std::string(4096, 'k') +
                                             ", header size: 1593835584 bytes, data size: 4",
       1, 128},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    std::fill(map.data(), map.data() + 8192, 0);
    const Bytes h = Dkbs(0x40, 4, std::string(5000, 'k'), 5024);
    std::copy(h.begin(), h.end(), map.data() + p.at);
    const kit::ByteView data = map.view(p.len);
    ScanContext ctx(data);
    ParseOutcome r = dkbs(data, static_cast<int64_t>(p.at) + 7, ctx);
    ASSERT_EQ(r.has_value(), p.want.starts_with("DKBS firmware")) << (r ? r->Description : r.error().Text());
    if (!r) {
      EXPECT_EQ(r.error().Text(), p.want);
      continue;
    }
    EXPECT_EQ(r->Description, p.want);
    EXPECT_EQ(r->Offset, p.offset);
    EXPECT_EQ(r->Size, hs);
    EXPECT_EQ(r->Confidence, p.confidence);
  }
}

// ---- Device trees, Android images and QCOW images made by their tools ----

class DeviceImageFixtures : public testkit::TempDirTest {
 protected:
  DeviceImageFixtures() : TempDirTest("quillmora-rodizova-devimg") {}
  Bytes Make(const std::string& out, const std::string& cmd) {
    testkit::Shell("cd " + dir_ + " && (" + cmd + ") >/dev/null 2>&1");
    return testkit::ReadBytes(tmp_.Path(out));
  }
  // The number after `key` in the tool's listing.
  static int64_t Listed(const std::string& text, const std::string& key, int base = 10) {
    const size_t at = text.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << key << " not in " << text;
      return -1;
    }
    return std::stoll(text.substr(at + key.size()), nullptr, base);
  }
};

TEST_F(DeviceImageFixtures, DtbAgreesWithFdtdump) {
  for (const char* t : {"dtc", "fdtdump"}) {
    if (!testkit::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
  }
  tmp_.Write("t.dts", "/dts-v1/;\n/ { model = \"quillmora\"; cpus { cpu@0 { reg = <0>; }; }; };\n");
  for (int boot_cpu : {0, 3}) {
    SCOPED_TRACE(boot_cpu);
    const Bytes dtb = Make("t.dtb", "dtc -I dts -O dtb -b " + std::to_string(boot_cpu) + " -o t.dtb t.dts");
    const std::string dump = testkit::RunOk("fdtdump " + tmp_.Path("t.dtb") + " 2>/dev/null");
    const int64_t total = Listed(dump, "// totalsize:\t\t0x", 16);
    EXPECT_EQ(total, static_cast<int64_t>(dtb.size()));
    const Bytes buf = Cat({Bytes(16, 0), dtb, Bytes(8, 0)});
    const Verdict v = Judge("dtb", buf, 16);
    ASSERT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.size, total);
    EXPECT_EQ(v.text, "Device tree blob (DTB), version: " + std::to_string(Listed(dump, "// version:\t\t")) +
                          ", CPU ID: " + std::to_string(Listed(dump, "// boot_cpuid_phys:\t0x", 16)) +
                          ", total size: " + std::to_string(total) + " bytes");
    EXPECT_NE(v.text.find("CPU ID: " + std::to_string(boot_cpu) + ","), std::string::npos);
  }
}

TEST_F(DeviceImageFixtures, AndroidBootAndSparseImages) {
  for (const char* t : {"mkbootimg", "img2simg"}) {
    if (!testkit::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
  }
  tmp_.Write("kernel", std::string(5000, 'k'));
  tmp_.Write("ramdisk", std::string(777, 'r'));
  const Bytes boot = Make("boot.img",
                          "mkbootimg --kernel kernel --ramdisk ramdisk --base 0x10000000 --kernel_offset 0x00008000 "
                          "--ramdisk_offset 0x01000000 -o boot.img");
  const Verdict b = Judge("android_bootimg", boot, 0);
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.text,
            "Android boot image, kernel size: 5000 bytes, kernel load address: 0x10008000, ramdisk size: 777 bytes, "
            "ramdisk load address: 0x11000000");
  EXPECT_EQ(b.confidence, 128);

  // A raw image of 3 data blocks and a hole of 6: img2simg writes raw and
  // don't-care chunks.
  Make("raw.img", "dd if=/dev/urandom of=raw.img bs=4096 count=3 && truncate -s 36864 raw.img");
  const Bytes sparse = Make("s.img", "img2simg raw.img s.img 4096");
  const Verdict s = Judge("android_sparse", sparse, 0);
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_EQ(s.text, "Android sparse image, version 1.0, header size: 28, block size: 4096, chunk count: 2");
  EXPECT_EQ(s.size, 28);
}

TEST_F(DeviceImageFixtures, QcowAgreesWithQemuImgInfo) {
  if (!testkit::HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  struct Want {
    const char* name;
    const char* options;
    const char* encryption;
  } wants[] = {
      {"plain.qcow2", "", "none"},
      {"big.qcow2", "-o cluster_size=2M", "none"},
      {"aes.qcow2", "--object secret,id=s0,data=pw -o encrypt.format=aes,encrypt.key-secret=s0", "AES"},
      {"luks.qcow2", "--object secret,id=s0,data=pw -o encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10",
       "LUKS"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    // qemu-img times its LUKS key derivation by the thread's CPU clock;
    // where that clock cannot be read (some sandboxes) it makes no image,
    // and the LUKS reading is left to the hand-made header of the table.
    testkit::Run("cd " + dir_ + " && qemu-img create -f qcow2 " + w.options + " " + w.name + " 96M >/dev/null 2>&1");
    const Bytes img = testkit::ReadBytes(tmp_.Path(w.name));
    if (img.empty() && std::string(w.encryption) == "LUKS") {
      std::cout << "qemu-img made no LUKS image here; skipped\n";
      continue;
    }
    ASSERT_FALSE(img.empty());
    const std::string info = testkit::RunOk("qemu-img info --output=json " + tmp_.Path(w.name));
    const int64_t virt = Listed(info, "\"virtual-size\": ");
    const int64_t cluster = Listed(info, "\"cluster-size\": ");
    const bool encrypted = info.find("\"encrypted\": true") != std::string::npos;
    EXPECT_EQ(encrypted, std::string(w.encryption) != "none");
    const Verdict v = Judge("qcow", img, 0);
    ASSERT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.text, Describe("QEMU QCOW Image, version: 3, storage media size: 0x%x bytes, cluster block size: 0x%x "
                               "bytes, encryption method: %s",
                               virt, cluster, std::string_view(w.encryption)));
  }
}

}  // namespace
}  // namespace quillmora::rodizova
