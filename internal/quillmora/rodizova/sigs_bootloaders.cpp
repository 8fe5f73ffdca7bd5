// The bootloader and router firmware family of the catalogue: "uimage",
// "packimg", "uboot", "trx", "tplink", "tplink_rtos", "dlob", "arcadyan",
// "chk", "seama", "cfe", "jboot_arm", "jboot_stag", "jboot_sch2", "binhdr".
//
// Each parser reads one fixed header, or nothing at all for the markers
// whose object starts a known distance before them. Only the header CRCs of
// uImage and TRX are checked; every other magic, flag and checksum field is
// read and left alone.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/jboot.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

int64_t Len(ByteView data) { return static_cast<int64_t>(data.size()); }

// ---- uImage ----

// OS numbers as mkimage writes them (`-O linux` stores 5); 0 is no OS, as
// in the CPU and image-type tables.
constexpr std::pair<int64_t, std::string_view> kUimageOSNames[] = {
    {0, "Invalid"},
    {1, "OpenBSD"},
    {2, "NetBSD"},
    {3, "FreeBSD"},
    {4, "4.4BSD"},
    {5, "Linux"},
    {6, "SVR4"},
    {7, "Esix"},
    {8, "Solaris"},
    {9, "Irix"},
    {10, "SCO"},
    {11, "Dell"},
    {12, "NCR"},
    {13, "LynxOS"},
    {14, "VxWorks"},
    {15, "pSOS"},
    {16, "QNX"},
    {17, "U-Boot"},
    {18, "RTEMS"},
    {19, "ARTOS"},
    {20, "Unity OS"},
    {21, "INTEGRITY"},
    {22, "OSE"},
    {23, "Plan 9"},
    {24, "OpenRTOS"},
    {25, "ARM Trusted Firmware"},
    {26, "Trusted Execution Environment"},
    {27, "RISC-V OpenSBI"},
    {28, "EFI Firmware"},
};

constexpr std::pair<int64_t, std::string_view> kUimageCPUNames[] = {
    {0, "Invalid"},      {1, "Alpha"},      {2, "ARM"},          {3, "Intel x86"},  {4, "IA64"},
    {5, "MIPS"},         {6, "MIPS 64-bit"}, {7, "PowerPC"},     {8, "IBM S390"},   {9, "SuperH"},
    {10, "Sparc"},       {11, "Sparc 64-bit"}, {12, "M68K"},      {13, "Nios-32"},   {14, "MicroBlaze"},
    {15, "Nios-II"},     {16, "Blackfin"},  {17, "AVR32"},        {18, "ST200"},     {19, "Sandbox"},
    {20, "NDS32"},       {21, "OpenRISC 1000"}, {22, "ARM64"},    {23, "ARC"},       {24, "x86_64"},
    {25, "Xtensa"},      {26, "RISC-V"},
};

// Image types as mkimage numbers them (`-T kernel_noload` stores 14, a TEE
// image 31); types without a name here (UBL, OMAP, the Rockchip and Zynq
// images, ...) read "Unknown".
constexpr std::pair<int64_t, std::string_view> kUimageImageTypeNames[] = {
    {0, "Invalid"},     {1, "Standalone"}, {2, "Kernel"},           {3, "RAMDisk"},      {4, "Multi-File"},
    {5, "Firmware"},    {6, "Script"},     {7, "Filesystem"},       {8, "Flat DT"},      {9, "Kwb"},
    {10, "IMX"},        {13, "AIS"},       {14, "Kernel (no load)"}, {15, "PBL"},        {16, "MXS"},
    {17, "GP Header"},  {18, "ATMEL"},     {31, "TEE"},             {32, "FW IVT"},      {33, "PMC"},
    {34, "STM32"},      {40, "ST SunXI"},
};

constexpr std::pair<int64_t, std::string_view> kUimageCompressionNames[] = {
    {0, "none"}, {1, "gzip"}, {2, "bzip2"}, {3, "lzma"}, {4, "lzo"}, {5, "lz4"}, {6, "zstd"},
};

constexpr Layout kUimageHeader{Field("magic", "u32"),         Field("header_crc", "u32"),
                               Field("timestamp", "u32"),     Field("data_size", "u32"),
                               Field("load_address", "u32"),  Field("entry_point", "u32"),
                               Field("data_crc", "u32"),      Field("os_type", "u8"),
                               Field("cpu_type", "u8"),       Field("image_type", "u8"),
                               Field("compression_type", "u8")};

ParseOutcome uimageParser(ByteView data, int64_t m, ScanContext& ctx) {
  if (Len(data) < m + 64) return Fail("insufficient data for uImage header");
  auto h = ParseAt<kUimageHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for uImage header");
  const int64_t data_size = h->get<"data_size">();
  if (data_size == 0) return Fail("uImage data size is 0");
  if (Len(data) < m + data_size + 64) return Fail("uImage extends beyond EOF");
  // The header CRC is taken over the header with its own field zeroed.
  std::array<uint8_t, 64> copy{};
  const ByteView head = Slice(data, m, 64);
  std::copy(head.begin(), head.end(), copy.begin());
  copy[4] = copy[5] = copy[6] = copy[7] = 0;
  const uint32_t crc = CRC32(ByteView(copy.data(), copy.size()));
  const bool good = crc == static_cast<uint32_t>(h->get<"header_crc">());
  SignatureResult res;
  res.Offset = m;
  res.Size = data_size + 64;
  res.Description = Describe(
      "%s, header size: %d bytes, data size: %d bytes, compression: %s, CPU: %s, OS: %s, image type: %s, "
      "load address: 0x%X, entry point: 0x%X, creation time: %s, image name: \"%s\"",
      std::string_view("uImage firmware image"), 64, data_size,
      lookupMap(kUimageCompressionNames, h->get<"compression_type">(), "Unknown"),
      lookupMap(kUimageCPUNames, h->get<"cpu_type">(), "Unknown"),
      lookupMap(kUimageOSNames, h->get<"os_type">(), "Unknown"),
      lookupMap(kUimageImageTypeNames, h->get<"image_type">(), "Unknown"), h->get<"load_address">(),
      h->get<"entry_point">(), EpochToString(h->get<"timestamp">()), GetCString(data, m + 32, ctx, 32));
  if (good) {
    res.Confidence = ConfidenceHigh;
  } else {
    res.Description += ", invalid checksum";
    res.ExtractionDeclined = true;
    res.Confidence = m == 0 ? ConfidenceMedium : ConfidenceLow;
  }
  return res;
}

// ---- U-Boot version text ----

ParseOutcome ubootParser(ByteView data, int64_t m, ScanContext& ctx) {
  if (Len(data) <= m + 7) return Fail("insufficient data");
  if (!IsASCIINumber(data[static_cast<size_t>(m + 7)])) return Fail("expected version number");
  CText t = CTextAt(data, m + 7, ctx);
  const int64_t size = std::min<int64_t>(t.length, 100);
  if (static_cast<int64_t>(t.shown.size()) > size) t.shown.resize(static_cast<size_t>(size));
  SignatureResult res;
  res.Offset = m;
  res.Size = size;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s: %s", std::string_view("U-Boot version string"), t.shown);
  return res;
}

// ---- TRX ----

constexpr Layout kTrxHeader{Field("magic", "u32"),      Field("total_size", "u32"), Field("header_crc", "u32"),
                            Field("version", "u16"),    Field("flags", "u16"),      Field("partition1", "u32"),
                            Field("partition2", "u32"), Field("partition3", "u32")};

ParseOutcome trxParser(ByteView data, int64_t m, ScanContext& ctx) {
  auto h = ParseAt<kTrxHeader>(data, m, Endian::Little);
  if (Len(data) < m + 28 || !h) return Fail("insufficient data for TRX header");
  const int64_t total = h->get<"total_size">();
  if (total <= 28 || m + total > Len(data)) return Fail("invalid TRX size");
  // Everything after the CRC field up to the stated size; through the
  // context, so a buffer of headers naming overlapping ranges stays linear.
  if (ctx.RangeCRC32(m + 12, total - 12) != static_cast<uint32_t>(h->get<"header_crc">())) {
    return Fail("TRX CRC mismatch");
  }
  const int64_t parts = (h->get<"partition1">() > 0 ? 1 : 0) + (h->get<"partition2">() > 0 ? 1 : 0) +
                        (h->get<"partition3">() > 0 ? 1 : 0);
  SignatureResult res;
  res.Offset = m;
  res.Size = total;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, version %d, partition count: %d, header size: 28 bytes, total size: %d bytes",
                             std::string_view("TRX firmware image"), h->get<"version">(), parts, total);
  return res;
}

// ---- TP-Link ----

constexpr Layout kTplinkHeader{Field("version", "u32"),
                               Field("fw_version", "u32"),
                               Field("hw_id", "u32"),
                               Field("hw_rev", "u32"),
                               Field("unk1", "u32"),
                               Field("kernel_data_offset", "u32"),
                               Field("kernel_load_address", "u32"),
                               Field("kernel_entry_point", "u32"),
                               Field("kernel_data_length", "u32")};

ParseOutcome tplinkParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 512) return Fail("insufficient data for TP-Link header");
  auto h = ParseAt<kTplinkHeader>(data, m + 64, Endian::Big);
  if (!h) return Fail("insufficient data for TP-Link header");
  SignatureResult res;
  res.Offset = m;
  res.Size = 512;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, kernel load address: 0x%X, kernel entry point: 0x%X, header size: %d bytes",
                             std::string_view("TP-Link firmware header"), h->get<"kernel_load_address">(),
                             h->get<"kernel_entry_point">(), 512);
  return res;
}

constexpr Layout kTplinkRTOSHeader{Field("magic", "u32"),        Field("header_size", "u32"),
                                   Field("total_size", "u32"),   Field("model_number", "u32"),
                                   Field("hw_rev_major", "u32"), Field("hw_rev_minor", "u32")};

ParseOutcome tplinkRTOSParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 512) return Fail("insufficient data for TP-Link RTOS header");
  auto h = ParseAt<kTplinkRTOSHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for TP-Link RTOS header");
  SignatureResult res;
  res.Offset = m;
  res.Size = h->get<"header_size">();
  res.Confidence = ConfidenceMedium;
  res.Description = Describe(
      "%s, model number: %X, hardware version: %X.%X, header size: %d bytes, total size: %d bytes",
      std::string_view("TP-Link RTOS firmware"), h->get<"model_number">(), h->get<"hw_rev_major">(),
      h->get<"hw_rev_minor">(), h->get<"header_size">(), h->get<"total_size">());
  return res;
}

// ---- DLOB ----

constexpr Layout kDlobHeader{Field("magic", "u32"), Field("header_size", "u32"), Field("data_size", "u32")};

ParseOutcome dlobParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 16) return Fail("insufficient data for DLOB header");
  auto h = ParseAt<kDlobHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for DLOB header");
  const int64_t hs = h->get<"header_size">(), ds = h->get<"data_size">();
  if (Len(data) - m < hs + ds) return Fail("DLOB size exceeds available data");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, header size: %d bytes, data size: %d", std::string_view("DLOB firmware header"),
                             hs, ds);
  return res;
}

// ---- Arcadyan and CFE: markers a fixed distance into their object ----

ParseOutcome arcadyanParser(ByteView, int64_t m, ScanContext&) {
  if (m <= 103) return Fail("arcadyan magic offset too small");
  SignatureResult res;
  res.Offset = m - 104;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = "Arcadyan obfuscated LZMA";
  return res;
}

ParseOutcome cfeParser(ByteView, int64_t m, ScanContext&) {
  if (m < 28) return Fail("CFE magic offset too small");
  SignatureResult res;
  res.Offset = m - 28;
  res.Size = 0;
  res.Confidence = m == 28 ? ConfidenceMedium : ConfidenceLow;
  res.Description = "CFE bootloader";
  return res;
}

// ---- CHK ----

constexpr Layout kChkHeader{Field("magic", "u32"),           Field("header_size", "u32"),
                            Field("reserved", "u32"),        Field("kernel_checksum", "u32"),
                            Field("rootfs_checksum", "u32"), Field("kernel_size", "u32"),
                            Field("rootfs_size", "u32"),     Field("image_checksum", "u32"),
                            Field("header_checksum", "u32")};

ParseOutcome chkParser(ByteView data, int64_t m, ScanContext& ctx) {
  if (Len(data) < m + 40) return Fail("insufficient data for CHK header");
  auto h = ParseAt<kChkHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for CHK header");
  const int64_t hs = h->get<"header_size">();
  const int64_t payload = h->get<"kernel_size">() + h->get<"rootfs_size">();
  const int64_t total = hs + payload;
  if (Len(data) - m < total || hs >= total) return Fail("invalid CHK sizes");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, board ID: %s, header size: %d bytes, data size: %d bytes",
                             std::string_view("CHK firmware header"), GetCString(data, m + 40, ctx), hs, payload);
  return res;
}

// ---- SEAMA ----

constexpr Layout kSeamaHeader{Field("magic", "u32"), Field("meta_size", "u16"), Field("data_size", "u32")};

ParseOutcome seamaParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 12) return Fail("insufficient data for SEAMA header");
  const Endian order = data[static_cast<size_t>(m)] == 0x17 ? Endian::Little : Endian::Big;
  auto h = ParseAt<kSeamaHeader>(data, m, order);
  if (!h) return Fail("insufficient data for SEAMA header");
  const int64_t meta = h->get<"meta_size">(), ds = h->get<"data_size">();
  if (Len(data) < m + meta + ds + 12) return Fail("SEAMA size exceeds data");
  SignatureResult res;
  res.Offset = m;
  res.Size = meta + 12;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s, header size: %d bytes, data size: %d bytes",
                             std::string_view("SEAMA firmware header"), meta + 12, ds);
  return res;
}

// ---- JBOOT ----

ParseOutcome jbootARMParser(ByteView data, int64_t m, ScanContext&) {
  if (m < 48) return Fail("JBOOT ARM magic offset too small");
  if (Len(data) < m + 32) return Fail("insufficient data for JBOOT ARM header");
  const int64_t head = m - 48;
  auto h = ParseAt<kJbootROMHeader>(data, head + 20, Endian::Big);
  if (!h) return Fail("insufficient data for JBOOT ARM header");
  SignatureResult res;
  res.Offset = head;
  res.Size = 80;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe(
      "%s, header size: %d bytes, ROM ID: %d, erase offset: 0x%X, erase size: 0x%X, data flash offset: 0x%X, "
      "data size: 0x%X",
      std::string_view("JBOOT firmware header"), 80, h->get<"rom_id">(), h->get<"erase_offset">(),
      h->get<"erase_size">(), h->get<"data_offset">(), h->get<"data_size">());
  return res;
}

constexpr Layout kJbootSTAGHeader{Field("tag", "u32"), Field("header_size", "u16"), Field("flags", "u16"),
                                  Field("image_size", "u32")};

ParseOutcome jbootSTAGParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 16) return Fail("insufficient data for JBOOT STAG header");
  auto h = ParseAt<kJbootSTAGHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for JBOOT STAG header");
  const int64_t hs = h->get<"header_size">(), is = h->get<"image_size">();
  if (m + hs + is > Len(data)) return Fail("JBOOT STAG size exceeds data");
  const std::string_view kind = (h->get<"flags">() & 1) != 0 ? "system upgrade image" : "factory image";
  SignatureResult res;
  res.Offset = m;
  res.Size = hs;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s, %s, header size: %d bytes, kernel data size: %d bytes",
                             std::string_view("JBOOT STAG header"), kind, hs, is);
  return res;
}

constexpr std::pair<int64_t, std::string_view> kJbootCompressionNames[] = {
    {0, "none"}, {1, "gzip"}, {2, "bzip2"}, {3, "lzma"}};

constexpr Layout kJbootSCH2Header{Field("magic", "u32"),           Field("header_size", "u32"),
                                  Field("kernel_size", "u32"),     Field("kernel_checksum", "u32"),
                                  Field("kernel_entry_point", "u32"), Field("compression", "u8")};

ParseOutcome jbootSCH2Parser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 32) return Fail("insufficient data for JBOOT SCH2 header");
  auto h = ParseAt<kJbootSCH2Header>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for JBOOT SCH2 header");
  const std::string_view comp = lookupMap(kJbootCompressionNames, h->get<"compression">(), "unknown");
  const int64_t hs = h->get<"header_size">(), ks = h->get<"kernel_size">();
  if (Len(data) < m + hs + ks) return Fail("JBOOT SCH2 extends beyond EOF");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs + ks;
  res.Confidence = ConfidenceHigh;
  res.Description =
      Describe("%s, header size: %d bytes, kernel size: %d bytes, kernel compression: %s, kernel entry point: 0x%X",
               std::string_view("JBOOT SCH2 header"), hs, ks, comp, h->get<"kernel_entry_point">());
  return res;
}

// ---- PackImg ----

constexpr Layout kPackimgHeader{Field("magic1", "u32"), Field("magic2", "u32"), Field("magic3", "u32"),
                                Field("data_size", "u32"), Field("header_size", "u32")};

ParseOutcome packimgParser(ByteView data, int64_t m, ScanContext&) {
  if (Len(data) < m + 24) return Fail("insufficient data for PackImg header");
  auto h = ParseAt<kPackimgHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for PackImg header");
  const int64_t hs = h->get<"header_size">(), ds = h->get<"data_size">();
  if (Len(data) - m < hs + ds) return Fail("PackImg size exceeds data");
  SignatureResult res;
  res.Offset = m;
  res.Size = hs;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s, header size: %d bytes, data size: %d bytes",
                             std::string_view("PackImg firmware header"), hs, ds);
  return res;
}

// ---- BIN header (the board ID stands before the magic) ----

constexpr Layout kBinHeader{Field("magic", "u32"), Field("hw_rev", "u16"), Field("fw_major", "u8"),
                            Field("fw_minor", "u8")};

ParseOutcome binhdrParser(ByteView data, int64_t m, ScanContext& ctx) {
  if (m < 14) return Fail("BIN header magic offset too small");
  if (Len(data) < m + 10) return Fail("insufficient data for BIN header");
  const int64_t head = m - 14;
  const std::string board = GetCString(data, head, ctx, 14);
  auto h = ParseAt<kBinHeader>(data, m, Endian::Big);
  if (!h) return Fail("insufficient data for BIN header");
  SignatureResult res;
  res.Offset = head;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, board ID: %s, hardware revision: %d, firmware version: %d.%d",
                             std::string_view("BIN firmware header"), board, h->get<"hw_rev">(),
                             h->get<"fw_major">(), h->get<"fw_minor">());
  return res;
}

constexpr SignatureRow kBootloaderRows[] = {
    {.name = "uimage", .description = "uImage firmware image", .magics = R"(27 05 19 56; "OKLI")",
     .parser = uimageParser},
    {.name = "packimg", .description = "PackImg firmware header", .magics = R"("--PaCkImGs--")",
     .parser = packimgParser},
    {.name = "uboot", .flags = kAlways, .description = "U-Boot version string", .magics = R"("U-Boot" 20)",
     .parser = ubootParser},
    {.name = "trx", .description = "TRX firmware image", .magics = R"("HDR0")", .parser = trxParser},
    {.name = "tplink",
     .description = "TP-Link firmware header",
     .magics = R"(01 00 00 00 "TP-LINK Technologies" 00 00 00 00 "ver. 1.0")",
     .parser = tplinkParser},
    {.name = "tplink_rtos", .description = "TP-Link RTOS firmware", .magics = "00 14 2F C0",
     .parser = tplinkRTOSParser},
    {.name = "dlob", .description = "DLOB firmware header", .magics = "5E A3 A4 17", .parser = dlobParser},
    {.name = "arcadyan", .description = "Arcadyan obfuscated LZMA", .magics = "00 D5 08 00",
     .parser = arcadyanParser},
    {.name = "chk", .description = "CHK firmware header", .magics = R"("*#$^")", .parser = chkParser},
    {.name = "seama", .flags = kAlways, .description = "SEAMA firmware header",
     .magics = "5E A3 A4 17 00 00; 17 A4 A3 5E 00 00", .parser = seamaParser},
    {.name = "cfe", .flags = kAlways, .description = "CFE bootloader", .magics = R"("CFE1CFE1")",
     .parser = cfeParser},
    {.name = "jboot_arm", .description = "JBOOT firmware header",
     .magics = R"(00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "BH")", .parser = jbootARMParser},
    {.name = "jboot_stag", .description = "JBOOT STAG header", .magics = "04 04 24 2B; FF 04 24 2B",
     .parser = jbootSTAGParser},
    {.name = "jboot_sch2", .description = "JBOOT SCH2 header",
     .magics = "24 21 00 02; 24 21 01 02; 24 21 02 02; 24 21 03 02", .parser = jbootSCH2Parser},
    {.name = "binhdr", .description = "BIN firmware header", .magics = R"("U2ND")", .parser = binhdrParser},
};

}  // namespace

std::span<const SignatureRow> bootloaderSignatureRows() { return kBootloaderRows; }

}  // namespace quillmora::rodizova
