// The kernel, text and capture family of the catalogue: "copyright",
// "wind_kernel", "vxworks_symtab", "ecos", "linux_kernel",
// "linux_boot_image", "linux_arm_zimage", "linux_arm64_boot_image",
// "pcapng", "pjl", "srecord", "srecord_generic".
//
// The text rows read up to the next NUL, a line end or a footer that may lie
// anywhere after the hit: every such search goes through the scan context,
// so a window full of banners or records costs one pass, not one per hit.
// Texts shown in a description are cut to their first 100 bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

// Limits the text in a description, not the reported size: 300 version bytes after "WIND version "
// show as 100 but still give a size of 313.
constexpr size_t kShownText = 100;

// Returns a view into `s`, so the bytes behind it must outlive the result. The cut counts bytes,
// so it can fall inside a multi-byte character.
std::string_view Head(std::string_view s) { return s.substr(0, std::min(s.size(), kShownText)); }

// Whether `needle` occurs wholly inside [from, end).
bool OccursIn(ScanContext& ctx, std::string_view needle, int64_t from, int64_t end) {
  // Looking at the first occurrence is enough: if that one runs past `end`, every later one does
  // too. The bound is on the needle's last byte, so a match that starts inside the text and ends
  // beyond it does not count.
  const int64_t at = ctx.NextOccurrence(kit::AsBytes(needle), from);
  return at >= 0 && at + static_cast<int64_t>(needle.size()) <= end;
}

// ---- Linux kernel banner ----

// The ten digits, each between NULs, as a kernel's symbol table holds them.
constexpr uint8_t kDigitTable[] = {0, '0', 0, '1', 0, '2', 0, '3', 0, '4', 0,
                                   '5', 0, '6', 0, '7', 0, '8', 0, '9', 0};

// Checks the text at the hit first, then looks through the whole buffer for the digit table to
// decide what to report: the entire buffer as one kernel image, or just the banner. The order of
// the checks matters to the tests, since the first one that fails supplies the message. The words
// "Linux version" are not rechecked here.
ParseOutcome linuxKernelVersionParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  // Exactly 100 KiB (102,400 bytes) is still refused; one byte more is enough.
  if (len < 102401) return Fail("Linux kernel version: file too small");
  const CText t = CTextAt(data, offset, ctx);
  // This limit also protects the fixed indexes below: with at least 76 bytes, s[15], s[17] and
  // s[18] all exist.
  if (t.length <= 75) return Fail("Linux kernel version: string too short");
  // `end` is one past the last text byte, so the terminating NUL lies outside the range searched
  // and data[end - 1] is the text's own last byte.
  const int64_t end = offset + t.length;
  if (!OccursIn(ctx, "gcc ", offset, end)) return Fail("Linux kernel version: no gcc version string");
  if (!OccursIn(ctx, "@", offset, end)) return Fail("Linux kernel version: no ampersand");
  if (data[static_cast<size_t>(end - 1)] != '\n') return Fail("Linux kernel version: does not end with newline");
  const std::string_view s = t.shown;  // at least its first 76 bytes
  // "Linux version " takes 14 bytes, so index 14 is a one-digit major and 15 its period. The
  // second period is at 17 for "6.1.0" and at 18 for "6.10.0". A two-digit major such as "10.1"
  // puts '0' at 15 and is refused.
  if (s[15] != '.' || (s[17] != '.' && s[18] != '.')) {
    return Fail("Linux kernel version: periods not at expected offsets");
  }
  // Exactly one table: the banner is taken to lie in a whole kernel image.
  // The table cannot overlap itself by more than its end NUL, so the second
  // non-overlapping one is the first at or after the end of the first.
  const ByteView table(kDigitTable, sizeof kDigitTable);
  // Starts at 0, not at the hit, because the table may lie on either side of the banner.
  const int64_t first = ctx.NextOccurrence(table, 0);
  // The second search begins 21 bytes after the first table starts. With tables at 5000 and 5020
  // it starts at 5021, misses the one that shares a NUL, and the answer is still one table.
  const bool one = first >= 0 && ctx.NextOccurrence(table, first + static_cast<int64_t>(sizeof kDigitTable)) < 0;
  SignatureResult res;
  // With one table the result moves back to the buffer start and covers all of it. With none, or
  // two and more, it stays on the banner and extraction is declined.
  res.Offset = one ? 0 : offset;
  res.Size = one ? len : t.length;
  res.ExtractionDeclined = !one;
  res.Confidence = ConfidenceLow;
  // Trimming comes before the cut, so the final line feed of a banner shorter than 100 bytes does
  // not end up in the middle of the description.
  res.Description = Describe("%s, has symbol table: %t", Head(kit::TrimSpace(s)), one);
  return res;
}

// ---- Linux x86 boot image ----

ParseOutcome linuxBootImageParser(ByteView data, int64_t offset, ScanContext&) {
  // 518 is the end of the four-byte tag read at 514, so the slice below stays within the data.
  if (Remaining(data, offset) < 518) return Fail("Linux boot image: insufficient data for HdrS check");
  if (kit::AsText(Slice(data, offset + 514, 4)) != "HdrS") return Fail("Linux boot image: HdrS signature not found");
  SignatureResult res;
  res.Offset = offset;
  // The length is not worked out here; the size stays 0.
  res.Size = 0;
  res.Confidence = ConfidenceLow;
  res.Description = "Linux kernel boot image";
  return res;
}

// ---- Linux ARM zImage ----

constexpr Layout kZImageStart{Field("nop1", "u32"), Field("nop2", "u32"), Field("nop3", "u32"), Field("nop4", "u32"),
                              Field("nop5", "u32"), Field("nop6", "u32"), Field("nop7", "u32"), Field("nop8", "u32")};

ParseOutcome linuxARMzImageParser(ByteView data, int64_t offset, ScanContext&) {
  // The hit is on the word at byte 36 of the image, so the start is 36 bytes back. A smaller
  // offset would make the start negative.
  if (offset < 36) return Fail("ARM zImage: offset too small");
  const int64_t s = offset - 36;
  // Counts from the image start and covers the eight words alone. The word at 32 and the magic at
  // 36 are not read, so the parser itself does not require them to be present.
  if (Remaining(data, s) < 32) return Fail("ARM zImage: insufficient data");
  // Read as little endian whatever the image is; the value that comes out then tells the byte
  // order.
  auto h = ParseAt<kZImageStart>(data, s, Endian::Little);
  if (!h) return Fail("ARM zImage: insufficient data");
  const int64_t nop = h->get<"nop1">();
  const int64_t words[] = {h->get<"nop2">(), h->get<"nop3">(), h->get<"nop4">(), h->get<"nop5">(),
                           h->get<"nop6">(), h->get<"nop7">(), h->get<"nop8">()};
  // Uniformity is tested before the value, so eight equal but unknown words reach the
  // "unrecognized" message, while one differing word gives "not uniform".
  if (std::any_of(std::begin(words), std::end(words), [&](int64_t w) { return w != nop; })) {
    return Fail("ARM zImage: NOP instructions not uniform");
  }
  std::string_view order;
  // Bytes 00 00 A0 E1 read little endian give 0xE1A00000, a little-endian image. The same
  // instruction stored as E1 A0 00 00 reads as 0x0000A0E1, a big-endian one.
  if (nop == 0xE1A00000) {
    order = "little";
  } else if (nop == 0x0000A0E1) {
    order = "big";
  } else {
    return Fail("ARM zImage: unrecognized NOP value");
  }
  SignatureResult res;
  res.Offset = s;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, %s endian", std::string_view("Linux ARM boot executable zImage"), order);
  return res;
}

// ---- Linux ARM64 image ----

constexpr Layout kArm64Header{Field("code0", "u32"),     Field("code1", "u32"),     Field("image_load_offset", "u64"),
                              Field("image_size", "u64"), Field("flags", "u64"),     Field("reserved1", "u64"),
                              Field("reserved2", "u64"),  Field("reserved3", "u64"), Field("magic", "u32"),
                              Field("pe_offset", "u32")};

ParseOutcome linuxARM64BootImageParser(ByteView data, int64_t offset, ScanContext&) {
  // The row's pattern starts at the eight zero bytes of reserved3, at byte 48 of the header, and
  // runs on into the magic at 56. The start is therefore 48 bytes before the hit.
  if (offset < 48) return Fail("ARM64 boot image: offset too small");
  const int64_t s = offset - 48;
  if (Remaining(data, s) < 64) return Fail("ARM64 boot image: insufficient data");
  auto h = ParseAt<kArm64Header>(data, s, Endian::Little);
  if (!h) return Fail("ARM64 boot image: insufficient data");
  // In a hit from the scan reserved3 is already zero by the pattern; the other two are first
  // tested here.
  if (h->get<"reserved1">() != 0 || h->get<"reserved2">() != 0 || h->get<"reserved3">() != 0) {
    return Fail("ARM64 boot image: reserved fields not zero");
  }
  const int64_t pe = h->get<"pe_offset">();
  // The offset counts from the image start. It is held in 64 bits, so adding 2 to 0xFFFFFFFF does
  // not wrap. With an offset of 64, 66 bytes are enough and 65 are not.
  if (Remaining(data, s) < pe + 2) return Fail("ARM64 boot image: PE offset out of bounds");
  if (kit::AsText(Slice(data, s + pe, 2)) != "PE") return Fail("ARM64 boot image: PE signature not found");
  // A u64 with its top bit set reads as negative: reserved bits all the same.
  const int64_t flags = h->get<"flags">();
  // The low four bits may be set freely. Bit 0 picks the endianness named below, so flags of 15
  // read as big endian.
  if (flags < 0 || flags > 15) return Fail("ARM64 boot image: reserved flag bits set");
  SignatureResult res;
  res.Offset = s;
  // Covers the 64-byte header. The image size field is shown in the description but does not set
  // the result's size.
  res.Size = 64;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, %s endian, effective image size: %d bytes",
                             std::string_view("Linux kernel ARM64 boot image"),
                             std::string_view((flags & 1) != 0 ? "big" : "little"), h->get<"image_size">());
  return res;
}

// ---- VxWorks ----

ParseOutcome windKernelParser(ByteView data, int64_t offset, ScanContext& ctx) {
  // 13 is "WIND version" plus its space. At least one byte must follow, so a buffer that ends with
  // the space fails here and not in the text read.
  if (offset + 13 >= static_cast<int64_t>(data.size())) return Fail("WIND kernel version offset out of bounds");
  const CText t = CTextAt(data, offset + 13, ctx);
  if (t.length == 0) return Fail("WIND kernel version string empty");
  SignatureResult res;
  res.Offset = offset;
  // Adds the prefix back and leaves out the NUL: "WIND version 2.5.1" gives 5 + 13 = 18.
  res.Size = t.length + 13;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s %s", std::string_view("VxWorks WIND kernel version"), Head(t.shown));
  return res;
}

// The hit falls on `type`, the third field, which is why the parser steps back 8 bytes.
constexpr Layout kVxSymbol{Field("name_ptr", "u32"), Field("value_ptr", "u32"), Field("type", "u32"),
                           Field("group", "u32")};

ParseOutcome vxworksSymtabParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 8) return Fail("VxWorks symbol table: offset too small");
  // A big-endian type 0x500 reads 00 00 05 00, a little-endian one 00 05 00 00.
  const Endian order = InBounds(data, offset + 1) && data[static_cast<size_t>(offset + 1)] == 0 ? Endian::Big
                                                                                               : Endian::Little;
  // Comes after the byte order test, which therefore has its own bounds check. The 16-byte entry
  // starts 8 before the hit, so 8 bytes from the hit complete it.
  if (Remaining(data, offset) < 8) return Fail("VxWorks symbol table: insufficient data");
  auto e = ParseAt<kVxSymbol>(data, offset - 8, order);
  if (!e) return Fail("VxWorks symbol table: insufficient data");
  const int64_t type = e->get<"type">();
  // The pattern already fixes these values for a scan hit, but a direct call can bring others,
  // such as 0x600.
  if (type != 0x500 && type != 0x700 && type != 0x900) return Fail("VxWorks symbol table: invalid type %#x", type);
  if (e->get<"name_ptr">() == 0 || e->get<"value_ptr">() == 0) return Fail("VxWorks symbol table: null pointers");
  SignatureResult res;
  res.Offset = offset - 8;
  res.Size = 16;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("VxWorks symbol table"), 16);
  return res;
}

// ---- eCos ----

ParseOutcome ecosExceptionHandlerParser(ByteView data, int64_t offset, ScanContext&) {
  // The two little-endian patterns begin with 00 and the two big-endian ones with 40, so the first
  // byte settles the order.
  const bool little = InBounds(data, offset) && data[static_cast<size_t>(offset)] == 0;
  SignatureResult res;
  res.Offset = offset;
  res.Size = 0;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s, MIPS %s endian", std::string_view("eCos kernel exception handler"),
                             std::string_view(little ? "little" : "big"));
  return res;
}

// ---- Copyright notices ----

// A notice ends at its first NUL or line feed, or after this many bytes, so
// one notice in a text file does not run over every later one.
constexpr int64_t kMaxNotice = 4096;

// Cuts the text at the first line feed and reports just that line, so a notice on the following
// line remains outside this result's range.
ParseOutcome copyrightParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const CText t = CTextAt(data, offset, ctx, kMaxNotice);
  const std::string_view s = t.shown;  // the whole text: it is at most 4,096 bytes
  const size_t lf = s.find('\n');
  const std::string_view notice = lf == std::string_view::npos ? s : s.substr(0, lf);
  if (notice.size() < 10) return Fail("copyright string too short");
  SignatureResult res;
  res.Offset = offset;
  res.Size = static_cast<int64_t>(notice.size());
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s: \"%s\"", std::string_view("Copyright text"), Head(notice));
  return res;
}

// ---- HP PJL ----

ParseOutcome pjlParser(ByteView data, int64_t offset, ScanContext& ctx) {
  // 9 is the escape byte plus "%-12345X". The text read from there starts with "@PJL", which is
  // why the description shows it.
  if (offset + 9 >= static_cast<int64_t>(data.size())) return Fail("PJL: insufficient data");
  const CText t = CTextAt(data, offset + 9, ctx);
  if (t.length == 0) return Fail("PJL: no command text found");
  std::string shown;
  for (const char c : t.shown) {
    // A carriage return becomes a space and a line feed vanishes, so a CR LF pair leaves one
    // space. A bare line feed joins its neighbours: "INFO\nX" shows as "INFOX".
    if (c == '\r') {
      shown += ' ';
    } else if (c != '\n') {
      shown += c;
    }
    // Counts bytes kept, not bytes read, so dropped line feeds do not shorten the shown text.
    if (shown.size() == kShownText) break;
  }
  SignatureResult res;
  res.Offset = offset;
  res.Size = t.length;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s: \"%s\"", std::string_view("HP Printer Job Language data"), shown);
  return res;
}

// ---- Motorola S-records ----

ParseOutcome srecordParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  // An S9 footer anywhere after the header wins over an earlier S8 or S7.
  for (const std::string_view footer : {"\nS9", "\nS8", "\nS7"}) {
    // The leading line feed in each footer ties it to the start of a line, so "S9" in the middle
    // of a line is no match. Searching from the header ignores footers before it.
    const int64_t at = ctx.NextOccurrence(kit::AsBytes(footer), offset);
    if (at < 0) continue;
    // Both searches start after the three matched bytes; otherwise the line feed in front of the
    // footer would be taken for its end.
    const int64_t cr = ctx.NextOccurrence(kit::AsBytes("\r"), at + 3);
    const int64_t lf = ctx.NextOccurrence(kit::AsBytes("\n"), at + 3);
    // A footer line that never ends is passed over, so an unfinished S9 falls back to a complete
    // S8 or S7.
    if (cr < 0 && lf < 0) continue;
    int64_t end = 0;
    std::string_view origin;
    // The nearer line ending decides. A line feed first means Unix; a carriage return first must
    // have a line feed directly behind it, and if not the parse fails without trying the remaining
    // footers.
    if (lf >= 0 && (cr < 0 || lf < cr)) {
      origin = "Unix";
      end = lf;
    } else {
      origin = "Windows";
      if (cr + 1 >= len) return Fail("S-record: unexpected end after footer");
      if (data[static_cast<size_t>(cr + 1)] != '\n') return Fail("S-record: invalid termination");
      end = cr + 1;
    }
    SignatureResult res;
    res.Offset = offset;
    // `end` is the index of the last line feed, hence the + 1. An 11-byte header, a 43-byte data
    // line and an 11-byte footer put it at 64, for a size of 65.
    res.Size = end - offset + 1;
    res.Confidence = ConfidenceHigh;
    res.Description = Describe("%s, origin OS: %s, total size: %d bytes", std::string_view("Motorola S-record"),
                               origin, res.Size);
    return res;
  }
  return Fail("S-record: no valid footer found");
}

// ---- Pcap-NG ----

constexpr Layout kPcapngSection{Field("block_type", "u32"),    Field("block_size", "u32"),
                                Field("endian_magic", "u32"),  Field("major_version", "u16"),
                                Field("minor_version", "u16"), Field("section_length", "u32")};
// The first two fields again, read a second time once the byte order is known.
constexpr Layout kPcapngBlock{Field("block_type", "u32"), Field("block_size", "u32")};
constexpr Layout kPcapngBlockEnd{Field("block_size", "u32")};

ParseOutcome pcapngParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 20) return Fail("Pcap-NG: insufficient data");
  // The byte order is unknown at this point. A little-endian read of the magic gives 0x1A2B3C4D or
  // its byte-swapped form, and that settles it.
  auto shb = ParseAt<kPcapngSection>(data, offset, Endian::Little);
  if (!shb) return Fail("Pcap-NG: insufficient data");
  Endian order = Endian::Little;
  if (shb->get<"endian_magic">() == 0x1A2B3C4D) {
    order = Endian::Little;
  } else if (shb->get<"endian_magic">() == 0x4D3C2B1A) {
    order = Endian::Big;
  } else {
    return Fail("Pcap-NG: invalid endian magic");
  }
  auto b = ParseAt<kPcapngBlock>(data, offset, order);
  if (!b) return Fail("Pcap-NG: insufficient data");
  // The four type bytes read the same in both directions, so this one constant serves both orders.
  if (b->get<"block_type">() != 0x0A0D0D0A) return Fail("Pcap-NG: unexpected block type");
  const int64_t size = b->get<"block_size">();
  // The closing size field is read at size - 4; a smaller size would place it before the block.
  if (size < 4) return Fail("Pcap-NG: block size too small");
  // Must come before the footer read, since the size is whatever the data claims. It may equal the
  // bytes left, when the block ends with the buffer.
  if (size > Remaining(data, offset)) return Fail("Pcap-NG: block footer out of bounds");
  auto e = ParseAt<kPcapngBlockEnd>(data, offset + size - 4, order);
  if (!e || e->get<"block_size">() != size) return Fail("Pcap-NG: block size mismatch between header and footer");
  SignatureResult res;
  res.Offset = offset;
  res.Size = size;
  res.Confidence = ConfidenceHigh;
  // Declined when the section is the whole buffer, as the extracted range would be the input
  // itself. One extra byte on either side lifts this.
  res.ExtractionDeclined = offset == 0 && size == static_cast<int64_t>(data.size());
  res.Description = Describe("%s, total size: %d bytes", std::string_view("Pcap-NG capture file"), size);
  return res;
}

// In a pattern, quoted text and hex bytes can be mixed and `;` separates alternatives; the 20
// after "WIND version" is its space. Each parser's fixed steps (back 8, 36 or 48, on 9 or 13)
// count from where the row's pattern starts, so change the two together. Both S-record rows share
// one parser.
constexpr SignatureRow kKernelRows[] = {
    {.name = "copyright",
     .description = "Copyright text",
     .magics = R"("copyright"; "Copyright"; "COPYRIGHT")",
     .parser = copyrightParser},
    {.name = "wind_kernel",
     .flags = kAlways,
     .description = "VxWorks WIND kernel version",
     .magics = R"("WIND version" 20)",
     .parser = windKernelParser},
    {.name = "vxworks_symtab",
     .flags = kAlways,
     .description = "VxWorks symbol table",
     .magics = "00 00 05 00 00 00 00 00; 00 00 07 00 00 00 00 00; 00 00 09 00 00 00 00 00; "
               "00 05 00 00 00 00 00 00; 00 07 00 00 00 00 00 00; 00 09 00 00 00 00 00 00",
     .parser = vxworksSymtabParser},
    {.name = "ecos",
     .flags = kAlways,
     .description = "eCos kernel exception handler",
     .magics = "00 68 1A 40 00 00 00 00 7F 00 5A 33; 00 68 1A 40 7F 00 5A 33; "
               "40 1A 68 00 00 00 00 00 33 5A 00 7F; 40 1A 68 00 33 5A 00 7F",
     .parser = ecosExceptionHandlerParser},
    {.name = "linux_kernel",
     .flags = kAlways,
     .description = "Linux kernel version",
     .magics = R"("Linux version" 20)",
     .parser = linuxKernelVersionParser},
    {.name = "linux_boot_image",
     .description = "Linux kernel boot image",
     .magics = "B8 C0 07 8E D8 B8 00 90 8E C0 B9 00 01 29 F6 29",
     .parser = linuxBootImageParser},
    {.name = "linux_arm_zimage",
     .description = "Linux ARM boot executable zImage",
     .magics = "18 28 6F 01; 01 6F 28 18",
     .parser = linuxARMzImageParser},
    {.name = "linux_arm64_boot_image",
     .description = "Linux kernel ARM64 boot image",
     .magics = R"(00 00 00 00 00 00 00 00 "ARMd")",
     .parser = linuxARM64BootImageParser},
    {.name = "pcapng", .description = "Pcap-NG capture file", .magics = "0A 0D 0D 0A", .parser = pcapngParser},
    {.name = "pjl", .description = "HP Printer Job Language data", .magics = R"(1B "%-12345X@PJL")", .parser = pjlParser},
    {.name = "srecord", .description = "Motorola S-record", .magics = R"("S00600004844521B")", .parser = srecordParser},
    {.name = "srecord_generic",
     .flags = kShort,
     .description = "Motorola S-record (generic)",
     .magics = R"("S0")",
     .parser = srecordParser},
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const SignatureRow> kernelSignatureRows() { return kKernelRows; }

}  // namespace quillmora::rodizova
