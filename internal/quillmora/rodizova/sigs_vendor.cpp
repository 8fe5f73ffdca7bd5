// The vendor firmware and device image family of the catalogue: "autel",
// "android_sparse", "dtb", "android_bootimg", "dlink_tlv", "dlke", "shrs",
// "dkbs", "dms", "encfw", "encrpted_img", "wince", "mh01", "csman", "dxbc",
// "matter_ota", "rtk", "dpapi", "qcow".
//
// Encrypted and obfuscated images are recognised and sized from their
// headers, never decoded; no checksum, hash or magic field is compared.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/kit/text.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/jboot.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

int64_t Len(ByteView data) { return static_cast<int64_t>(data.size()); }

uint8_t At(ByteView data, int64_t p) { return data[static_cast<size_t>(p)]; }

// Full confidence only where the object starts the buffer.
uint8_t MediumAtStart(int64_t m) { return m == 0 ? ConfidenceMedium : ConfidenceLow; }

// ---- Autel ----

constexpr Layout kAutelHeader{Field("magic", "u64"), Field("data_size", "u32"), Field("header_size", "u32")};

ParseOutcome autelParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 16) return Fail("insufficient data for Autel header");
  auto h = ParseAt<kAutelHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for Autel header");
  const int64_t hs = h->get<"header_size">(), ds = h->get<"data_size">();
  if (Len(data) < m + hs + ds) return Fail("Autel size exceeds data");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs + ds;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, header size: %d bytes, data size: %d, total size: %d",
                             std::string_view("Autel obfuscated firmware"), hs, ds, hs + ds);
  return res;
}

// ---- D-Link TLV, MH01, RTK, SHRS: magic and two sizes ----

constexpr Layout kThreeWords{Field("magic", "u32"), Field("header_size", "u32"), Field("data_size", "u32")};
constexpr Layout kMh01Header{Field("magic", "u32"), Field("header_size", "u32"), Field("total_size", "u32")};
constexpr Layout kRtkHeader{Field("magic", "u32"), Field("header_size", "u32"), Field("image_size", "u32")};

ParseOutcome dlinkTLVParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 32) return Fail("insufficient data for D-Link TLV header");
  auto h = ParseAt<kThreeWords>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for D-Link TLV header");
  const int64_t hs = h->get<"header_size">(), ds = h->get<"data_size">();
  if (Len(data) < m + hs + ds) return Fail("D-Link TLV size exceeds data");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs + ds;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, header size: %d bytes, data size: %d bytes",
                             std::string_view("D-Link TLV firmware"), hs, ds);
  return res;
}

ParseOutcome shrsParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 32) return Fail("insufficient data for SHRS header");
  auto h = ParseAt<kThreeWords>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for SHRS header");
  const int64_t hs = h->get<"header_size">(), ds = h->get<"data_size">();
  if (Len(data) < m + hs + ds) return Fail("SHRS size exceeds data");
  std::string iv;
  if (hs >= 28) iv = kit::HexEncode(Slice(data, m + 12, 16));
  SignatureResult res;
  res.Offset = m;
  res.Size = hs + ds;
  res.Confidence = MediumAtStart(m);
  res.Description = Describe("%s, header size: %d bytes, encrypted data size: %d bytes, IV: %s",
                             std::string_view("SHRS encrypted firmware"), hs, ds, iv);
  return res;
}

ParseOutcome mh01Parser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 32) return Fail("insufficient data for MH01 header");
  auto h = ParseAt<kMh01Header>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for MH01 header");
  const int64_t total = h->get<"total_size">();
  if (Len(data) < m + total) return Fail("MH01 size exceeds data");
  SignatureResult res;
  res.Offset = m;
  res.Size = total;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("D-Link MH01 firmware image"), total);
  return res;
}

ParseOutcome rtkParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 16) return Fail("insufficient data for RTK header");
  auto h = ParseAt<kRtkHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for RTK header");
  const int64_t hs = h->get<"header_size">(), is = h->get<"image_size">();
  if (is != Len(data) - m) return Fail("RTK image size mismatch");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs;
  res.Confidence = ConfidenceMedium;
  res.Description =
      Describe("%s, header size: %d bytes, image size: %d", std::string_view("RTK firmware header"), hs, is);
  return res;
}

// ---- DLKE: two 80-byte headers, each with a JBOOT ROM header 20 bytes in ----

ParseOutcome dlkeParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 80) return Fail("insufficient data for DLKE header");
  auto first = ParseAt<kJbootROMHeader>(data, m + 20, Endian::Big);
  if (!first) return Fail("insufficient data for DLKE header");
  const int64_t s1 = first->get<"data_size">();
  if (Len(data) < m + s1 + 160) return Fail("DLKE second header beyond EOF");
  auto second = ParseAt<kJbootROMHeader>(data, m + s1 + 100, Endian::Big);
  if (!second) return Fail("DLKE second header beyond EOF");
  const int64_t s2 = second->get<"data_size">();
  SignatureResult res;
  res.Offset = m;
  res.Size = s1 + s2 + 160;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, signature size: %d bytes, encrypted data size: %d bytes",
                             std::string_view("DLK encrypted firmware"), s1, s2);
  return res;
}

// ---- DKBS (the magic lies 7 bytes into the header) ----

constexpr Layout kDkbsHeader{Field("version", "u32"), Field("magic", "u32"), Field("padding", "u32"),
                             Field("header_size", "u32"), Field("data_size", "u32")};

ParseOutcome dkbsParser(ByteView data, int64_t m, ScanContext& ctx) {
  if (m < 7) return Fail("DKBS magic offset too small");
  if (Len(data) < m + 57) return Fail("insufficient data for DKBS header");
  const int64_t head = m - 7;
  auto h = ParseAt<kDkbsHeader>(data, head, Endian::Big);
  if (!h) return Fail("insufficient data for DKBS header");
  const int64_t hs = h->get<"header_size">(), ds = h->get<"data_size">();
  if (Len(data) - head < hs + ds) return Fail("DKBS size exceeds data");
  SignatureResult res;
  res.Offset = head;
  res.Size = hs;
  res.Confidence = m == 7 ? ConfidenceHigh : ConfidenceMedium;
  res.Description = Describe("%s, board ID: %s, header size: %d bytes, data size: %d",
                             std::string_view("DKBS firmware header"), GetCString(data, head + 24, ctx), hs, ds);
  return res;
}

// ---- DMS (a header stored with the bytes of every pair exchanged) ----

constexpr Layout kDmsHeader{Field("magic", "u32"), Field("unk1", "u32"), Field("image_size", "u32")};

ParseOutcome dmsParser(ByteView data, int64_t m, ScanContext&) {
  if (m < 4) return Fail("DMS magic offset too small");
  if (Len(data) < m + 252) return Fail("insufficient data for DMS header");
  const int64_t head = m - 4;
  // The header's first 12 bytes are all that is read of the swapped copy.
  std::array<uint8_t, 12> swapped{};
  for (size_t i = 0; i < swapped.size(); i += 2) {
    swapped[i] = At(data, head + static_cast<int64_t>(i) + 1);
    swapped[i + 1] = At(data, head + static_cast<int64_t>(i));
  }
  auto h = Parse<kDmsHeader>(ByteView(swapped.data(), swapped.size()), Endian::Big);
  if (!h) return Fail("insufficient data for DMS header");
  const int64_t size = h->get<"image_size">();
  if (size <= 0 || Len(data) < head + size) return Fail("invalid DMS image size");
  SignatureResult res;
  res.Offset = head;
  res.Size = size;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("DMS firmware image"), size);
  return res;
}

// ---- Known encrypted firmware, by its first four bytes ----

struct KnownFirmware {
  std::array<uint8_t, 4> key;
  std::string_view model;
};

constexpr KnownFirmware kEncfwKnownFirmware[] = {
    {{0xDF, 0x8C, 0x39, 0x0D}, "D-Link DIR-822 rev C"},
    {{0x35, 0x66, 0x6F, 0x68}, "D-Link DAP-1665"},
    {{0xF5, 0x2A, 0xA0, 0xB4}, "D-Link DIR-842 rev C"},
    {{0xE3, 0x13, 0x00, 0x5B}, "D-Link DIR-850 rev A"},
    {{0x0A, 0x14, 0xE4, 0x24}, "D-Link DIR-850 rev B"},
};

std::vector<kit::Bytes> EncfwMagics() {
  std::vector<kit::Bytes> out;
  for (const KnownFirmware& f : kEncfwKnownFirmware) out.emplace_back(f.key.begin(), f.key.end());
  return out;
}

ParseOutcome encfwParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 4) return Fail("insufficient data for encfw");
  const ByteView key = Slice(data, m, 4);
  for (const KnownFirmware& f : kEncfwKnownFirmware) {
    if (std::equal(key.begin(), key.end(), f.key.begin(), f.key.end())) {
      SignatureResult res;
      res.Offset = m;
      res.Size = 0;
      res.Confidence = MediumAtStart(m);
      res.Description = Describe("%s, %s", std::string_view("Known encrypted firmware"), f.model);
      return res;
    }
  }
  return Fail("unknown encfw magic");
}

ParseOutcome encrptedImgParser(ByteView, int64_t m, ScanContext&) {
  SignatureResult res;
  res.Offset = m;
  res.Size = 0;
  res.Confidence = MediumAtStart(m);
  res.Description = "D-Link Encrpted Image";
  return res;
}

// ---- Android ----

constexpr Layout kAndroidBootHeader{Field("magic", "u64"),        Field("kernel_size", "u32"),
                                    Field("kernel_load_addr", "u32"), Field("ramdisk_size", "u32"),
                                    Field("ramdisk_load_addr", "u32")};

ParseOutcome androidBootimgParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 40) return Fail("insufficient data for Android boot image header");
  auto h = ParseAt<kAndroidBootHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for Android boot image header");
  SignatureResult res;
  res.Offset = m;
  res.Size = 0;
  res.Confidence = MediumAtStart(m);
  res.Description = Describe(
      "%s, kernel size: %d bytes, kernel load address: 0x%X, ramdisk size: %d bytes, ramdisk load address: 0x%X",
      std::string_view("Android boot image"), h->get<"kernel_size">(), h->get<"kernel_load_addr">(),
      h->get<"ramdisk_size">(), h->get<"ramdisk_load_addr">());
  return res;
}

constexpr Layout kAndroidSparseHeader{Field("magic", "u32"),        Field("major_version", "u16"),
                                      Field("minor_version", "u16"), Field("header_size", "u16"),
                                      Field("chunk_header_size", "u16"), Field("block_size", "u32"),
                                      Field("total_blocks", "u32"),  Field("total_chunks", "u32"),
                                      Field("checksum", "u32")};

ParseOutcome androidSparseParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 28) return Fail("insufficient data for Android sparse header");
  auto h = ParseAt<kAndroidSparseHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for Android sparse header");
  SignatureResult res;
  res.Offset = m;
  res.Size = h->get<"header_size">();
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, version %d.%d, header size: %d, block size: %d, chunk count: %d",
                             std::string_view("Android sparse image"), h->get<"major_version">(),
                             h->get<"minor_version">(), h->get<"header_size">(), h->get<"block_size">(),
                             h->get<"total_chunks">());
  return res;
}

// ---- Windows CE, CSman, DXBC ----

constexpr Layout kWinceHeader{Field("magic1", "u32"), Field("magic2", "u32"), Field("base_address", "u32"),
                              Field("image_size", "u32")};

ParseOutcome winceParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 16) return Fail("insufficient data for WinCE header");
  auto h = ParseAt<kWinceHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for WinCE header");
  SignatureResult res;
  res.Offset = m;
  res.Size = h->get<"image_size">();
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, base address: 0x%X, image size: %d bytes",
                             std::string_view("Windows CE binary image"), h->get<"base_address">(),
                             h->get<"image_size">());
  return res;
}

constexpr Layout kCsmanHeader{Field("magic", "u16"), Field("count", "u16"), Field("size", "u32")};

ParseOutcome csmanParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 8) return Fail("insufficient data for CSman header");
  const Endian order = At(data, m) == 'C' && At(data, m + 1) == 'S' ? Endian::Little : Endian::Big;
  auto h = ParseAt<kCsmanHeader>(data, m, order);
  if (!h) return Fail("insufficient data for CSman header");
  const int64_t size = h->get<"size">();
  if (size <= 0 || Len(data) < m + size) return Fail("invalid CSman size");
  SignatureResult res;
  res.Offset = m;
  res.Size = size;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("CSman DAT file"), size);
  return res;
}

constexpr Layout kDxbcHeader{Field("magic", "u32"), Field("hash1", "u32"),   Field("hash2", "u32"),
                             Field("hash3", "u32"), Field("hash4", "u32"),   Field("version", "u32"),
                             Field("total_size", "u32"), Field("chunk_count", "u32")};

ParseOutcome dxbcParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 32) return Fail("insufficient data for DXBC header");
  auto h = ParseAt<kDxbcHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for DXBC header");
  const int64_t total = h->get<"total_size">();
  if (total <= 32 || Len(data) < m + total) return Fail("invalid DXBC size");
  SignatureResult res;
  res.Offset = m;
  res.Size = total;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("DirectX shader bytecode"), total);
  return res;
}

// ---- Device tree blob ----

constexpr Layout kDtbHeader{Field("magic", "u32"),          Field("total_size", "u32"),
                            Field("struct_offset", "u32"),  Field("strings_offset", "u32"),
                            Field("mem_reserve_offset", "u32"), Field("version", "u32"),
                            Field("last_comp_version", "u32"), Field("cpu_id", "u32"),
                            Field("strings_size", "u32"),   Field("struct_size", "u32")};

ParseOutcome dtbParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 40) return Fail("insufficient data for DTB header");
  auto h = ParseAt<kDtbHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for DTB header");
  if (Len(data) < m + h->get<"struct_offset">() + h->get<"struct_size">() ||
      Len(data) < m + h->get<"strings_offset">() + h->get<"strings_size">()) {
    return Fail("DTB offsets exceed data");
  }
  const int64_t total = h->get<"total_size">();
  if (total <= 0 || Len(data) < m + total) return Fail("invalid DTB total size");
  SignatureResult res;
  res.Offset = m;
  res.Size = total;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, version: %d, CPU ID: %d, total size: %d bytes",
                             std::string_view("Device tree blob (DTB)"), h->get<"version">(), h->get<"cpu_id">(),
                             total);
  return res;
}

// ---- Matter OTA ----

constexpr Layout kMatterOTAHeader{Field("magic", "u32"),       Field("total_size", "u32"),
                                  Field("header_size", "u32"), Field("header_tlv_size", "u32"),
                                  Field("vendor_id", "u16"),   Field("product_id", "u16"),
                                  Field("version", "u32"),     Field("min_version", "u32"),
                                  Field("max_version", "u32"), Field("payload_size", "u32")};

ParseOutcome matterOTAParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 32) return Fail("insufficient data for Matter OTA header");
  auto h = ParseAt<kMatterOTAHeader>(data, m, Endian::Little);
  if (!h) return std::unexpected(h.error());
  SignatureResult res;
  res.Offset = m;
  res.Size = h->get<"header_size">();
  res.Confidence = ConfidenceHigh;
  res.Description = Describe(
      "%s, total size: %d bytes, header size: %d bytes, vendor id: 0x%x, product id: 0x%x, version: %d, "
      "payload size: %d bytes",
      std::string_view("Matter OTA firmware"), h->get<"total_size">(), h->get<"header_size">(),
      h->get<"vendor_id">(), h->get<"product_id">(), h->get<"version">(), h->get<"payload_size">());
  return res;
}

// ---- DPAPI ----

constexpr Layout kDpapiHeader{Field("version", "u32"),        Field("provider_guid1", "u32"),
                              Field("provider_guid2", "u32"), Field("provider_guid3", "u32"),
                              Field("provider_guid4", "u32"), Field("mk_version", "u32"),
                              Field("mk_guid1", "u32"),       Field("mk_guid2", "u32"),
                              Field("mk_guid3", "u32"),       Field("mk_guid4", "u32"),
                              Field("flags", "u32")};

ParseOutcome dpapiParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 44) return Fail("insufficient data for DPAPI blob header");
  auto h = ParseAt<kDpapiHeader>(data, m, Endian::Little);
  if (!h) return Fail("insufficient data for DPAPI blob header");
  SignatureResult res;
  res.Offset = m;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, version: %d, flags: %d", std::string_view("DPAPI blob data"),
                             h->get<"version">(), h->get<"flags">());
  return res;
}

// ---- QCOW ----

constexpr std::pair<int64_t, std::string_view> kQcowEncryptionNames[] = {{0, "none"}, {1, "AES"}, {2, "LUKS"}};

constexpr Layout kQcowHeader{Field("magic", "u32"),         Field("version", "u32"),
                             Field("backing_file_offset", "u64"), Field("backing_file_size", "u32"),
                             Field("cluster_bits", "u32"),  Field("disk_size", "u64"),
                             Field("encryption_method", "u32")};

ParseOutcome qcowParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 24) return Fail("insufficient data for QCOW header");
  auto h = ParseAt<kQcowHeader>(data, m, Endian::Big);
  if (!h) return std::unexpected(h.error());
  const int64_t bits = h->get<"cluster_bits">();
  const int64_t cluster = bits < 64 ? static_cast<int64_t>(uint64_t{1} << bits) : 0;
  SignatureResult res;
  res.Offset = m;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe(
      "%s, version: %d, storage media size: 0x%x bytes, cluster block size: 0x%x bytes, encryption method: %s",
      std::string_view("QEMU QCOW Image"), h->get<"version">(), h->get<"disk_size">(), cluster,
      lookupMap(kQcowEncryptionNames, h->get<"encryption_method">(), "unknown"));
  return res;
}

constexpr SignatureRow kVendorRows[] = {
    {.name = "autel", .description = "Autel obfuscated firmware", .magics = R"("ECC0101" 00)",
     .parser = autelParser},
    {.name = "android_sparse", .description = "Android sparse image", .magics = "3A FF 26 ED",
     .parser = androidSparseParser},
    {.name = "dtb", .description = "Device tree blob (DTB)", .magics = "D0 0D FE ED", .parser = dtbParser},
    {.name = "android_bootimg", .description = "Android boot image", .magics = R"("ANDROID!")",
     .parser = androidBootimgParser},
    {.name = "dlink_tlv", .description = "D-Link TLV firmware", .magics = "64 80 19 40",
     .parser = dlinkTLVParser},
    {.name = "dlke", .description = "DLK encrypted firmware", .magics = R"("DLK6E8202001"; "DLK6E6110002")",
     .parser = dlkeParser},
    {.name = "shrs", .description = "SHRS encrypted firmware", .magics = R"("SHRS")", .parser = shrsParser},
    {.name = "dkbs", .description = "DKBS firmware header", .magics = R"("_dkbs_")", .parser = dkbsParser},
    {.name = "dms", .description = "DMS firmware image", .magics = R"("0><1")", .parser = dmsParser},
    {.name = "encfw", .flags = kShort | kAlways, .description = "Known encrypted firmware",
     .magics = BuiltBy(EncfwMagics), .parser = encfwParser},
    {.name = "encrpted_img", .flags = kShort, .description = "D-Link Encrpted Image",
     .magics = R"("encrpted_img")", .parser = encrptedImgParser},
    {.name = "wince", .description = "Windows CE binary image", .magics = R"("B000FF" 0A)",
     .parser = winceParser},
    {.name = "mh01", .description = "D-Link MH01 firmware image", .magics = R"("MH01")", .parser = mh01Parser},
    {.name = "csman", .flags = kShort, .description = "CSman DAT file", .magics = R"("SC"; "CS")",
     .parser = csmanParser},
    {.name = "dxbc", .description = "DirectX shader bytecode", .magics = R"("DXBC")", .parser = dxbcParser},
    {.name = "matter_ota", .flags = kShort, .description = "Matter OTA firmware", .magics = "1E F1 EE 1B",
     .parser = matterOTAParser},
    {.name = "rtk", .flags = kShort, .description = "RTK firmware header", .magics = R"("RTK0")",
     .parser = rtkParser},
    {.name = "dpapi", .flags = kShort | kAlways, .description = "DPAPI blob data",
     .magics = "01 00 00 00 D0 8C 9D DF 01 15 D1 11 8C 7A 00 C0 4F C2 97 EB", .parser = dpapiParser},
    {.name = "qcow", .flags = kShort | kAlways, .description = "QEMU QCOW Image", .magics = R"("QFI" FB)",
     .parser = qcowParser},
};

}  // namespace

std::span<const SignatureRow> vendorSignatureRows() { return kVendorRows; }

}  // namespace quillmora::rodizova
