// The archive family of the catalogue: gzip, deb, 7-zip, tar, ZIP, cpio,
// ISO 9660, RAR, Cabinet, ARJ and Dahua ZIP, with their parsers.
//
// Every search from a hit to the end of the buffer, and every walk over an
// archive's entries, goes through the scan context: a buffer packed with
// headers of one archive (or with headers that all lead to the same end
// record) is then searched and walked once per scan, not once per hit.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmora/kit/text.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

// ---- gzip ----

constexpr std::pair<int64_t, std::string_view> kGzipOSNames[] = {
    {0, "FAT filesystem (MS-DOS, OS/2, NT/Win32"},
    {1, "Amiga"},
    {2, "VMS (or OpenVMS)"},
    {3, "Unix"},
    {4, "VM/CMS"},
    {5, "Atari TOS"},
    {6, "HPFS filesystem (OS/2, NT)"},
    {7, "Macintosh"},
    {8, "Z-System"},
    {9, "CP/M"},
    {10, "TOPS-20"},
    {11, "NTFS filesystem (NT)"},
    {12, "QDOS"},
    {13, "Acorn RISCOS"},
    {255, "unknown"},
};

// These fields add up to 10 bytes (2+1+1+4+1+1), the fixed part of the header. gzipParser starts
// its running position at 10 for that reason, so a change to the layout has to be matched there.
constexpr Layout kGzipHeader{Field("magic", "u16"),  Field("compression_method", "u8"), Field("flags", "u8"),
                             Field("timestamp", "u32"), Field("extra_flags", "u8"),     Field("osid", "u8")};

// Checks the fixed header, then steps p through the optional parts in the order gzip stores them:
// extra field, original name, comment, header checksum. The compressed stream itself is not read,
// so its length stays unknown and the result carries size 0.
ParseOutcome gzipParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (!InBounds(data, offset)) return Fail("gzip: offset out of bounds");
  auto h = ParseAt<kGzipHeader>(data, offset, Endian::Little);
  if (!h) return Fail("gzip: failed to parse header");
  const int64_t flags = h->get<"flags">();
  // The top three flag bits are reserved and have to be zero. The test weeds out chance hits of
  // the three-byte magic before any optional part is followed.
  if ((flags & 0xE0) != 0) return Fail("gzip: reserved flags set");
  const int64_t method = h->get<"compression_method">();
  if (method != 8) return Fail("gzip: invalid compression method %d", method);
  // A marker that equals none of the table's names. It is passed to lookupMap as the fallback, so
  // getting it back means the OS number has no entry: 13 passes, 14 is refused, 255 passes as
  // "unknown".
  constexpr std::string_view kNoOS = "\x01";
  const std::string_view os = lookupMap(kGzipOSNames, h->get<"osid">(), kNoOS);
  if (os == kNoOS) return Fail("gzip: unknown OS ID %d", h->get<"osid">());
  // r and p both count from the hit, not from the start of the buffer. Every read below therefore
  // adds offset to p, while the bounds tests compare p with r directly.
  const int64_t r = Remaining(data, offset);
  int64_t p = 10;
  if ((flags & 0x04) != 0) {
    // The two length bytes must be there before they are read. The extra data they announce is not
    // tested at this point; a p pushed beyond r is caught by the tests further down.
    if (r < p + 2) return Fail("gzip: not enough data for extra header");
    const std::optional<uint16_t> xlen = binfmt::LE16(Slice(data, offset + p, 2));
    if (!xlen) return Fail("gzip: failed to parse extra header");
    // Steps over the two length bytes and the extra data. With an extra length of 6, p goes from
    // 10 to 18.
    p = p + 2 + *xlen;
  }
  std::string name;
  if ((flags & 0x08) != 0) {
    // An extra field may already have carried p to the end or past it, so this test has to come
    // before the text is read.
    if (p >= r) return Fail("gzip: not enough data for original name");
    CText t = CTextAt(data, offset + p, ctx);
    name = std::move(t.shown);
    // The added 1 steps over the zero byte that ends the name, so that p stands on the comment,
    // the header checksum or the compressed data.
    p += t.length + 1;
  }
  if ((flags & 0x10) != 0) {
    if (p >= r) return Fail("gzip: not enough data for comment");
    p += CTextAt(data, offset + p, ctx).length + 1;
  }
  // Flag 0x02 announces a two-byte header checksum. Room for it is required, but its value is not
  // compared. This is also the final bounds test for whatever the optional parts added to p.
  const int64_t need = (flags & 0x02) != 0 ? p + 2 : p;
  if (need > r) return Fail("gzip: data shorter than header");
  std::string name_part;
  if (!name.empty()) name_part = " original file name: \"" + name + "\",";
  SignatureResult res;
  // Size 0 means "not known here". Post-processing then stretches the result to the next strong
  // result or to the end of the buffer.
  res.Offset = offset;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = "gzip compressed data," + name_part + " operating system: " + std::string(os) +
                    ", timestamp: " + EpochToString(static_cast<uint32_t>(h->get<"timestamp">()));
  return res;
}

// ---- ZIP and Dahua ZIP ----

constexpr Layout kZipLocalHeader{
    Field("magic", "u32"),           Field("version", "u16"),           Field("flags", "u16"),
    Field("compression", "u16"),     Field("modification_time", "u16"), Field("modification_date", "u16"),
    Field("crc", "u32"),             Field("compressed_size", "u32"),   Field("uncompressed_size", "u32"),
    Field("file_name_len", "u16"),   Field("extra_field_len", "u16")};

// These fields add up to 22 bytes, the number parseZipLike adds to reach the end of the record.
// The archive comment, comment_length bytes long, follows directly.
constexpr Layout kZipEndRecord{Field("magic", "u32"),
                               Field("disk_number", "u16"),
                               Field("central_directory_disk_number", "u16"),
                               Field("central_directory_disk_entries", "u16"),
                               Field("central_directory_total_entries", "u16"),
                               Field("central_directory_size", "u32"),
                               Field("central_directory_offset", "u32"),
                               Field("comment_length", "u16")};

// Shared by the check of the hit itself and by the walk over later entries, so both apply one
// rule. A method added here is accepted in both places.
constexpr int64_t kZipMethodsAccepted[] = {0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 12, 14,
                                           18, 19, 20, 93, 94, 95, 96, 97, 98, 99};

// The end record's signature, and the same with both disk numbers 0.
constexpr uint8_t kZipEndSignature[] = {0x50, 0x4B, 0x05, 0x06};
// The four zero bytes cover disk_number and central_directory_disk_number, so a record of an
// archive split over several disks does not match this needle.
constexpr uint8_t kZipEndNeedle[] = {0x50, 0x4B, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00};

// The length of the entry whose local header is at p, when the header reads
// and is acceptable.
std::optional<int64_t> ZipEntryLength(ByteView data, int64_t p) {
  // The mask 0xD780 covers bits 7 to 10, 12, 14 and 15. Flags such as 0x0008 (sizes follow the
  // data) and 0x0800 (UTF-8 names) pass. parseZipLike makes the same two tests with its own
  // messages, so the two have to change together.
  auto h = ParseAt<kZipLocalHeader>(data, p, Endian::Little);
  if (!h || (h->get<"flags">() & 0xD780) != 0 || !containsInt(kZipMethodsAccepted, h->get<"compression">())) {
    return std::nullopt;
  }
  int64_t size = h->get<"compressed_size">();
  // A compressed size of 0 falls back to the uncompressed size. If both are 0, as for a directory,
  // the entry is just its header, name and extra field.
  if (size == 0) size = h->get<"uncompressed_size">();
  // 30 is the size of the fixed local header. A name of 8 bytes, no extra field and 100 bytes of
  // data give 138. The result is at least 30, so a walk built on it moves forward at each step.
  return 30 + h->get<"file_name_len">() + h->get<"extra_field_len">() + size;
}

// The first acceptable end record at or after `from`, or the buffer
// length. The candidates form a chain (each one leads to the next
// occurrence of the record's signature), walked through the context so
// that every hit of a scan shares one pass over them. The chain is found
// with the bare signature and the first candidate with the full needle, so
// that the remembered searches of the two, one asked from the hits and one
// from the candidates, never undo each other.
int64_t ZipFirstEndRecord(ByteView data, int64_t from, ScanContext& ctx) {
  // The buffer length doubles as the "nothing found" answer. It can't be mistaken for a position,
  // since a record has to start before it.
  const int64_t len = static_cast<int64_t>(data.size());
  const ByteView needle(kZipEndNeedle, sizeof kZipEndNeedle);
  const ByteView signature(kZipEndSignature, sizeof kZipEndSignature);
  const int64_t first = ctx.NextOccurrence(needle, from);
  if (first < 0) return len;
  auto step = [&](int64_t p) -> std::optional<int64_t> {
    // Candidates after the first come from the bare signature, so the disk numbers still have to
    // be compared here. The four-iterator form of std::equal compares lengths too, so a slice cut
    // short by the end of the buffer does not match.
    const ByteView at = Slice(data, p, 8);
    if (std::equal(at.begin(), at.end(), std::begin(kZipEndNeedle), std::end(kZipEndNeedle))) {
      auto e = ParseAt<kZipEndRecord>(data, p, Endian::Little);
      // Both entry counts have to agree and be above zero. The end record of an empty archive is
      // therefore passed over and the search goes on behind it.
      if (e && e->get<"central_directory_disk_entries">() == e->get<"central_directory_total_entries">() &&
          e->get<"central_directory_total_entries">() > 0) {
        return std::nullopt;  // accepted: the walk stops here
      }
    }
    // Searching from p + 1 keeps the chain moving forward. When no signature is left, the step
    // leads to len, which lies outside the buffer and so ends the walk.
    const int64_t next = ctx.NextOccurrence(signature, p + 1);
    return next < 0 ? len : next;
  };
  const ScanContext::WalkEnd w = ctx.Walk<WalkKind::kZipEndRecords>(first, step);
  // A walk that ran off the end is brought down to exactly len, which is what the caller's "end_at
  // < len" test relies on.
  return std::min(w.end, len);
}

// Sizes the archive in one of two ways: up to and including the first acceptable end record or,
// when there is none, by stepping from local header to local header until one is not acceptable.
// base is the text the description starts with.
ParseOutcome parseZipLike(ByteView data, int64_t offset, ScanContext& ctx, std::string_view base) {
  if (!InBounds(data, offset)) return Fail("zip: offset out of bounds");
  auto h = ParseAt<kZipLocalHeader>(data, offset, Endian::Little);
  if (!h) return Fail("zip: failed to parse local file header");
  if ((h->get<"flags">() & 0xD780) != 0) return Fail("zip: unused flags set");
  if (!containsInt(kZipMethodsAccepted, h->get<"compression">())) {
    return Fail("zip: unsupported compression method %d", h->get<"compression">());
  }
  const int64_t len = static_cast<int64_t>(data.size());
  const int64_t version = h->get<"version">();
  int64_t size = 0;
  // Set only when an end record was found, and later used to choose between the two descriptions.
  std::optional<int64_t> file_count;
  const int64_t end_at = ZipFirstEndRecord(data, offset, ctx);
  // A position below len is one where the walk has already parsed and accepted the record. That is
  // why e is used here without a test.
  if (end_at < len) {
    auto e = ParseAt<kZipEndRecord>(data, end_at, Endian::Little);
    // Distance to the record, plus its 22 fixed bytes and the comment. A hit at 100 with the
    // record at 1000 and a 4-byte comment gives 900 + 22 + 4 = 926.
    size = end_at - offset + 22 + e->get<"comment_length">();
    file_count = e->get<"central_directory_total_entries">();
  } else {
    // The header at offset has just passed the same tests ZipEntryLength makes, so the optional
    // holds a value. If those tests drift apart, this dereference loses its ground.
    const int64_t next = offset + *ZipEntryLength(data, offset);
    int64_t end = next;
    // The walk starts only from a position the check accepts. Otherwise end stays at next and the
    // size is that of the first entry alone.
    if (IsOffsetSafe(len, next, offset)) {
      // The walk ends on the first position whose header is not acceptable, and the archive is
      // taken to end there. Entries of 50 and 70 bytes from offset 0 followed by other data give a
      // size of 120.
      end = ctx.Walk<WalkKind::kZipLocalHeaders>(next, [&](int64_t p) -> std::optional<int64_t> {
                  const std::optional<int64_t> l = ZipEntryLength(data, p);
                  if (!l) return std::nullopt;
                  return p + *l;
                }).end;
    }
    size = end - offset;
  }
  if (size <= 0) return Fail("zip: could not determine archive size");
  SignatureResult res;
  res.Offset = offset;
  res.Size = size;
  res.Confidence = ConfidenceHigh;
  if (file_count) {
    // The version number holds major and minor as tens and units: 20 is shown as 2.0 and 45 as
    // 4.5.
    res.Description = Describe("%s, version: %d.%d, file count: %d, total size: %d bytes", base, version / 10,
                               version % 10, *file_count, size);
  } else {
    res.Description =
        Describe("%s, version: %d.%d, missing end-of-central-directory header, total size: %d bytes", base,
                 version / 10, version % 10, size);
  }
  return res;
}

ParseOutcome zipParser(ByteView data, int64_t offset, ScanContext& ctx) {
  return parseZipLike(data, offset, ctx, "ZIP archive");
}

// The shared parser reads the magic field but does not compare it, so a header starting 44 48 goes
// through the same checks and sizing as a plain ZIP one. Only the error prefix and the description
// differ.
ParseOutcome dahuaZipParser(ByteView data, int64_t offset, ScanContext& ctx) {
  ParseOutcome r = parseZipLike(data, offset, ctx, "ZIP archive");
  if (!r) return std::unexpected(r.error().Wrap("dahua_zip"));
  constexpr std::string_view kFrom = "ZIP archive";
  // This relies on parseZipLike putting base into the description unchanged. If the text is not
  // found, the description is left as it is.
  const size_t at = r->Description.find(kFrom);
  if (at != std::string::npos) r->Description.replace(at, kFrom.size(), "Dahua ZIP archive");
  return r;
}

// ---- tar ----

int64_t tarballOctal(ByteView field, size_t digits) {
  // Reads from the left and stops at the first byte that is not a digit, such as the zero or space
  // that ends a tar number. "144" followed by a zero byte gives 100; a field with no leading digit
  // gives 0.
  int64_t v = 0;
  for (size_t i = 0; i < std::min(digits, field.size()); ++i) {
    const uint8_t c = field[i];
    if (c < '0' || c > '9') break;
    v = v * 8 + (c - '0');
  }
  return v;
}

// Adds up the header's bytes with the eight checksum bytes counted as spaces, which is how tar
// defines the sum. A block of zeros sums to 8 * 32 = 256 but stores 0, so it fails. The zero
// blocks closing an archive thus end the walk in tarballParser. The header needs its full 512
// bytes.
bool tarballHeaderChecksumValid(ByteView header) {
  int64_t sum = 0;
  for (size_t i = 0; i < header.size(); ++i) sum += (i >= 148 && i < 156) ? 0x20 : header[i];
  return tarballOctal(header.subspan(148, 8), 8) == sum;
}

// Gives the whole length of an entry: one 512-byte header block plus the data rounded up to full
// blocks. Size 0 gives 512, sizes 1 to 512 give 1024, and 513 gives 1536.
std::optional<int64_t> tarballEntrySize(ByteView header) {
  static constexpr std::string_view kUstar = "ustar";
  // Five bytes are compared, without what follows them, so both magics of the tarball row pass:
  // the one ending in a zero byte and the one ending in spaces.
  if (kit::AsText(header.subspan(257, 5)) != kUstar) return std::nullopt;
  const int64_t size = tarballOctal(header.subspan(124, 11), 11);
  return 512 * ((size + 511) / 512 + 1);
}

// Follows valid headers from the archive's start and takes the place where they stop as its end.
// The number of steps is the number of headers accepted, so directories and other special entries
// count as files too.
ParseOutcome tarballParser(ByteView data, int64_t offset, ScanContext& ctx) {
  // The magic sits 257 bytes into a header, so the archive starts that far before the hit. A hit
  // closer than that to the start of the buffer can't be a tar header.
  const int64_t start = offset - 257;
  if (start < 0) return Fail("tarball: invalid start offset");
  auto step = [data](int64_t p) -> std::optional<int64_t> {
    // Both helpers take fixed subspans of the header, so a full 512 bytes have to be present
    // before either is called.
    if (Remaining(data, p) < 512) return std::nullopt;
    const ByteView header = data.subspan(static_cast<size_t>(p), 512);
    if (!tarballHeaderChecksumValid(header)) return std::nullopt;
    const std::optional<int64_t> l = tarballEntrySize(header);
    if (!l) return std::nullopt;
    return p + *l;
  };
  const ScanContext::WalkEnd w = ctx.Walk<WalkKind::kTarHeaders>(start, step);
  const int64_t total = w.end - start;
  // If the first header fails, the walk ends where it began and total is 0. One accepted header
  // already gives 512.
  if (total < 512) return Fail("tarball: archive too small");
  SignatureResult res;
  res.Offset = start;
  res.Size = total;
  // Each step is a header with a correct checksum, so a longer chain is stronger evidence: 9
  // headers give medium confidence, 10 give high.
  res.Confidence = w.steps < 10 ? ConfidenceMedium : ConfidenceHigh;
  res.Description = Describe("POSIX tar archive, file count: %d", w.steps);
  return res;
}

// ---- 7-zip ----

constexpr Layout kSevenZipHeader{Field("magic_p1", "u16"),        Field("magic_p2", "u32"),
                                 Field("major_version", "u8"),    Field("minor_version", "u8"),
                                 Field("header_crc", "u32"),      Field("next_header_offset", "u64"),
                                 Field("next_header_size", "u64"), Field("next_header_crc", "u32")};

// Two checksums have to agree: that of the start header's own fields, then that of the next header
// they point to. The second lies at the end of the archive, which is how the total size is found
// without reading the packed data.
ParseOutcome sevenzipParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (!InBounds(data, offset)) return Fail("7zip: offset out of bounds");
  auto h = ParseAt<kSevenZipHeader>(data, offset, Endian::Little);
  if (!h) return Fail("7zip: failed to parse header");
  if (Remaining(data, offset) < 32) return Fail("7zip: not enough data for header CRC");
  // The checksum covers bytes 12 to 31: next header offset, size and checksum. Comparing it first
  // means the positions computed below come from an intact header.
  if (CRC32(data.subspan(static_cast<size_t>(offset) + 12, 20)) != static_cast<uint32_t>(h->get<"header_crc">())) {
    return Fail("7zip: header CRC mismatch");
  }
  // The u64 fields read negative beyond the signed range: outside any buffer.
  const int64_t nh_offset = h->get<"next_header_offset">();
  // Both values are relative: the offset counts from the end of the 32-byte start header, and the
  // size from there on.
  const int64_t nh_size = h->get<"next_header_size">();
  const int64_t len = static_cast<int64_t>(data.size());
  if (nh_offset < 0 || nh_size < 0) return Fail("7zip: not enough data for next header CRC");
  // Saturating sums keep huge field values from wrapping round to small, valid-looking positions.
  // A sum that hits the ceiling shows up as INT64_MAX and is refused below.
  const int64_t nh_start = kit::SatAdd(offset + 32, nh_offset);
  const int64_t nh_end = kit::SatAdd(nh_start, nh_size);
  // This has to come before the checksum, which reads the range. With offset 0, next header offset
  // 1000 and size 50, the range is 1032 to 1082 and the buffer needs at least 1082 bytes.
  if (nh_end > len || nh_start > len || nh_end == INT64_MAX) return Fail("7zip: not enough data for next header CRC");
  // Through the context: many start headers may name one next header.
  if (ctx.RangeCRC32(nh_start, nh_size) != static_cast<uint32_t>(h->get<"next_header_crc">())) {
    return Fail("7zip: next header CRC mismatch");
  }
  SignatureResult res;
  res.Offset = offset;
  // This sum can't overflow, since the same distance was just shown to end inside the buffer.
  res.Size = 32 + nh_offset + nh_size;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("7-zip archive data, version %d.%d, total size: %d bytes", h->get<"major_version">(),
                             h->get<"minor_version">(), res.Size);
  return res;
}

// ---- RAR ----

constexpr Layout kRarMarker{Field("magic_p1", "u32"), Field("magic_p2", "u16"), Field("version", "u8")};
// An array of bytes rather than a string, so that the zero bytes within it count: sizeof gives 7,
// and all 7 are searched for and added to the archive size.
constexpr uint8_t kRar4End[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
// The counterpart for version byte 1, 8 bytes long. The length is taken from the marker chosen, so
// the two need not be equally long.
constexpr uint8_t kRar5End[] = {0x1D, 0x77, 0x56, 0x51, 0x03, 0x05, 0x04, 0x00};

// Chooses the end marker by the version byte that follows the six magic bytes, then takes the
// nearest occurrence at or after the hit as the end of the archive. No block in between is parsed.
ParseOutcome rarParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (!InBounds(data, offset)) return Fail("rar: offset out of bounds");
  auto h = ParseAt<kRarMarker>(data, offset, Endian::Little);
  if (!h) return Fail("rar: failed to parse header");
  const int64_t v = h->get<"version">();
  if (v != 0 && v != 1) return Fail("rar: unknown version %d", v);
  const ByteView marker = v == 0 ? ByteView(kRar4End, sizeof kRar4End) : ByteView(kRar5End, sizeof kRar5End);
  const int64_t at = ctx.NextOccurrence(marker, offset);
  // Stays 0 when no marker is found. The hit is still reported, with a note in its description,
  // and post-processing settles its extent.
  int64_t size = 0;
  const char* suffix = "";
  if (at >= 0) {
    // The marker belongs to the archive. A version 0 hit at 200 with its marker at 1200 gives 1000
    // + 7 = 1007.
    size = at - offset + static_cast<int64_t>(marker.size());
  } else {
    suffix = " (failed to locate RAR EOF)";
  }
  SignatureResult res;
  res.Offset = offset;
  res.Size = size;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("RAR archive, version: %d, total size: %d bytes%s", v == 0 ? 4 : 5, size, suffix);
  return res;
}

// ---- Cabinet ----

constexpr Layout kCabHeader{Field("magic", "u32"),
                            Field("reserved1", "u32"),
                            Field("size", "u32"),
                            Field("reserved2", "u32"),
                            Field("first_file_offset", "u32"),
                            Field("reserved3", "u32"),
                            Field("minor_version", "u8"),
                            Field("major_version", "u8"),
                            Field("folder_count", "u16"),
                            Field("file_count", "u16"),
                            Field("flags", "u16"),
                            Field("id", "u16"),
                            Field("set_number", "u16"),
                            Field("extra_header_size", "u16"),
                            Field("cbCFFolder", "u8"),
                            Field("cbCFData", "u8")};
// 20 bytes in all, read directly after the 40 bytes of kCabHeader. The 60 bytes cabParser asks for
// are these two together.
constexpr Layout kCabExtraHeader{Field("unknown1", "u32"), Field("data_offset", "u32"), Field("data_size", "u32"),
                                 Field("unknown2", "u32"), Field("unknown3", "u32")};

// Takes the size from the header and, when flag 0x04 is set, adds the block of data that the extra
// header describes. The context is not needed, since nothing is searched or walked.
ParseOutcome cabParser(ByteView data, int64_t offset, ScanContext&) {
  if (!InBounds(data, offset)) return Fail("cab: offset out of bounds");
  auto h = ParseAt<kCabHeader>(data, offset, Endian::Little);
  if (!h) return Fail("cab: failed to parse header");
  // The row's magic already takes in reserved1, the four zero bytes after "MSCF". The other two
  // reserved fields are tested only here.
  if (h->get<"reserved1">() != 0 || h->get<"reserved2">() != 0 || h->get<"reserved3">() != 0) {
    return Fail("cab: reserved fields not zero");
  }
  if (h->get<"major_version">() != 1 || h->get<"minor_version">() != 3) {
    return Fail("cab: invalid version %d.%d", h->get<"major_version">(), h->get<"minor_version">());
  }
  const int64_t r = Remaining(data, offset);
  int64_t total = h->get<"size">();
  if ((h->get<"flags">() & 0x04) != 0) {
    // With flag 0x04 set, one form of extra header is accepted: exactly 20 bytes, the size of
    // kCabExtraHeader. Any other length would make the fields below mean something else.
    if (h->get<"extra_header_size">() != 20) return Fail("cab: extra data flag set but wrong extra header size");
    if (r < 60) return Fail("cab: not enough data for extra header");
    auto x = ParseAt<kCabExtraHeader>(data, offset + 40, Endian::Little);
    if (!x) return Fail("cab: failed to parse extra header");
    // The extra data has to start exactly where the cabinet proper ends, otherwise adding its
    // length would not give the end of the file. Size 5000, data offset 5000 and data size 300
    // give a total of 5300.
    if (x->get<"data_offset">() != h->get<"size">()) return Fail("cab: extra data offset mismatch");
    total += x->get<"data_size">();
  }
  // Both parts are 32-bit values held in 64 bits, so total can't have wrapped before this
  // comparison.
  if (total > r) return Fail("cab: reported size exceeds available data");
  SignatureResult res;
  res.Offset = offset;
  res.Size = total;
  res.Confidence = ConfidenceMedium;
  res.Description =
      Describe("Microsoft Cabinet archive, file count: %d, folder count: %d, header size: %d, total size: %d bytes",
               h->get<"file_count">(), h->get<"folder_count">(), StructSize(kCabHeader), total);
  return res;
}

// ---- deb ----

// A member size field: the text trimmed, read as a decimal number of zero
// or more.
std::optional<int64_t> DebSize(std::string_view field) {
  // An empty or non-numeric field gives no value, and neither does a negative number, which would
  // pull the positions computed from it backwards. The callers do the trimming.
  const std::optional<int64_t> v = kit::ParseIntBase(field, 10);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// A deb is an ar archive with three members: version, control and data. The first has a fixed
// length, so the control member's size field lies at a fixed place, and its value leads to the
// size field of the data member.
ParseOutcome debParser(ByteView data, int64_t offset, ScanContext&) {
  if (!InBounds(data, offset)) return Fail("deb: offset out of bounds");
  const int64_t r = Remaining(data, offset);
  // The control size field starts at 120: 8 bytes of ar magic, 60 of the first member header, 4 of
  // its content and 48 into the second header. It is 10 characters long, hence 130.
  if (r < 130) return Fail("deb: not enough data for control file size");
  const std::string_view control_text = kit::TrimSpace(kit::AsText(Slice(data, offset + 120, 10)));
  const std::optional<int64_t> control = DebSize(control_text);
  if (!control) return Fail("deb: invalid control file size: %s", std::string(control_text));
  // The control content starts at 132, so the data member's size field is at 132 + control + 48,
  // which is control + 180, plus its 10 characters.
  if (r < *control + 190) return Fail("deb: not enough data for data file size");
  const std::string_view data_text = kit::TrimSpace(kit::AsText(Slice(data, offset + *control + 180, 10)));
  const std::optional<int64_t> body = DebSize(data_text);
  if (!body) return Fail("deb: invalid data file size: %s", std::string(data_text));
  // 192 is all that surrounds the two contents: 8 + 60 + 4 and two more headers of 60. Control
  // 1000 and data 50000 give 51192.
  const int64_t total = *control + *body + 192;
  if (total > r) return Fail("deb: reported size exceeds available data");
  SignatureResult res;
  res.Offset = offset;
  res.Size = total;
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("Debian package file, total size: %d bytes", total);
  return res;
}

// ---- cpio (ASCII "new" headers) ----

constexpr std::string_view kCpioMagic[] = {"070701", "070702"};
// The name of the entry that closes a cpio archive. cpioParser stops on it and accepts no archive
// without it.
constexpr std::string_view kCpioTrailer = "TRAILER!!!";

// The bytes needed to reach the next multiple of 4: 112 needs 0, 113 needs 3, 115 needs 1.
int64_t cpioBytePadding(int64_t v) { return v % 4 != 0 ? 4 - v % 4 : 0; }

// The two views point into the scanned buffer, so an entry must not outlive it. Both sizes include
// their padding, so their sum is the distance to the next entry.
struct CpioEntry {
  std::string_view magic;
  std::string_view fileName;
  int64_t headerSize = 0;
  int64_t dataSize = 0;
};

// Reads one entry whose fixed header is 110 characters long: the magic and 13 fields of 8 hex
// digits. The magic is handed back without being checked; CpioEntryAt does that.
std::expected<CpioEntry, Reject> parseCPIOEntryHeader(ByteView entry) {
  if (entry.size() <= 110) return Fail("cpio: not enough data");
  CpioEntry e;
  e.magic = kit::AsText(entry.first(6));
  const std::optional<int64_t> file_size = kit::ParseIntBase(kit::AsText(entry.subspan(54, 8)), 16);
  if (!file_size) return Fail("cpio: invalid file data size");
  const std::optional<int64_t> name_size = kit::ParseIntBase(kit::AsText(entry.subspan(94, 8)), 16);
  if (!name_size) return Fail("cpio: invalid file name size");
  // The name size counts the closing zero byte, so it is at least 1. The last byte of the name
  // proper must lie in the buffer, which is what the subspan below needs; hence 109 and not 110.
  if (*name_size < 1 || 109 + *name_size > static_cast<int64_t>(entry.size())) {
    return Fail("cpio: file name out of bounds");
  }
  e.fileName = kit::AsText(entry.subspan(110, static_cast<size_t>(*name_size - 1)));
  // Header and name are padded as one piece, the data on its own. A 6-byte name size gives 116,
  // already a multiple of 4; 10 bytes of data become 12, so the next entry is 128 bytes on.
  e.headerSize = 110 + *name_size + cpioBytePadding(110 + *name_size);
  e.dataSize = *file_size + cpioBytePadding(*file_size);
  return e;
}

// The entry at p when it reads and carries an accepted magic.
std::optional<CpioEntry> CpioEntryAt(ByteView data, int64_t p) {
  if (!InBounds(data, p)) return std::nullopt;
  // The entry is given everything up to the end of the buffer, since its length is not known until
  // its size fields are read.
  auto e = parseCPIOEntryHeader(data.subspan(static_cast<size_t>(p)));
  if (!e || std::find(std::begin(kCpioMagic), std::end(kCpioMagic), e->magic) == std::end(kCpioMagic)) {
    return std::nullopt;
  }
  return *e;
}

// An archive counts only when the chain of entries from the hit reaches the trailer. Running into
// something else, or off the end of the buffer, rejects the hit.
ParseOutcome cpioParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (!InBounds(data, offset)) return Fail("cpio: offset out of bounds");
  const int64_t len = static_cast<int64_t>(data.size());
  // The walk steps over the entries before the trailer and stops on it. A
  // step that does not move forward ends the archive without a result, like
  // one past the buffer's end, so it is sent to the end.
  auto step = [&](int64_t p) -> std::optional<int64_t> {
    const std::optional<CpioEntry> e = CpioEntryAt(data, p);
    if (!e || e->fileName == kCpioTrailer) return std::nullopt;
    // The sizes come from the file, so the sums saturate instead of wrapping. A huge entry then
    // leads past the end of the buffer, which ends the walk.
    const int64_t q = kit::SatAdd(p, kit::SatAdd(e->headerSize, e->dataSize));
    return q > p ? q : len;
  };
  const ScanContext::WalkEnd w = ctx.Walk<WalkKind::kCpioEntries>(offset, step);
  // The walk returns just a position and a step count, so the entry it stopped on is read again,
  // both to tell the trailer from a broken entry and to get its size.
  const std::optional<CpioEntry> trailer = w.end < len ? CpioEntryAt(data, w.end) : std::nullopt;
  // Zero steps with a valid trailer means the hit was the trailer itself, whose magic matches like
  // any other entry's. It is not an archive of its own.
  if (!trailer || trailer->fileName != kCpioTrailer || w.steps == 0) return Fail("cpio: no valid archive found");
  SignatureResult res;
  res.Offset = offset;
  // The trailer is part of the archive but not of the file count. Entries of 128 and 200 bytes and
  // a trailer of 124 (110 + 11 + 3 of padding) give 452 bytes and 2 files.
  res.Size = kit::SatAdd(w.end - offset, kit::SatAdd(trailer->headerSize, trailer->dataSize));
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("CPIO ASCII archive, file count: %d", w.steps);
  return res;
}

// ---- ARJ ----

constexpr std::pair<int64_t, std::string_view> kArjHostOSNames[] = {
    {0, "MS-DOS"}, {1, "PRIMOS"},   {2, "UNIX"},     {3, "AMIGA"}, {4, "MAX-OS"},
    {5, "OS/2"},   {6, "APPLE GS"}, {7, "ATARI ST"}, {8, "NeXT"},  {9, "VAX VMS"},
};
constexpr std::pair<int64_t, std::string_view> kArjMethodNames[] = {
    {0, "stored"}, {1, "compressed most"}, {2, "compressed"}, {3, "compressed faster"}, {4, "compressed fastest"},
};
// Type 2 has a second use: arjParser sets ExtractionDeclined on headers of any other type.
constexpr std::pair<int64_t, std::string_view> kArjFileTypeNames[] = {
    {0, "binary"}, {1, "7-bit text"}, {2, "comment header"}, {3, "directory"}, {4, "volume label"},
};

// The first two fields take 4 bytes, and the length in extra_header_size is counted from behind
// them. arjParser adds 4 to it to find the name.
constexpr Layout kArjMainHeader{
    Field("magic", "u16"),         Field("basic_header_size", "u16"), Field("extra_header_size", "u8"),
    Field("archiver_version", "u8"), Field("min_version", "u8"),       Field("host_os", "u8"),
    Field("internal_flags", "u8"), Field("compression_method", "u8"), Field("file_type", "u8"),
    Field("reserved1", "u8"),      Field("datetime_file", "u32"),     Field("compressed_filesize", "u32"),
    Field("original_filesize", "u32")};

// The magic is only two bytes long and turns up by chance, so each field with a limited set of
// values is checked and one bad value rejects the hit. The result describes a header, not a whole
// archive.
ParseOutcome arjParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (!InBounds(data, offset)) return Fail("arj: offset out of bounds");
  auto h = ParseAt<kArjMainHeader>(data, offset, Endian::Little);
  if (!h) return Fail("arj: failed to parse header");
  const int64_t ver = h->get<"archiver_version">();
  const int64_t min_ver = h->get<"min_version">();
  // Both versions have to lie in 1 to 16, and the version needed to extract can't be above the one
  // that wrote the archive: 11 with minimum 1 passes, 3 with minimum 4 does not.
  if (ver < 1 || ver > 16 || min_ver < 1 || min_ver > 16 || min_ver > ver) return Fail("arj: invalid version info");
  const int64_t iflags = h->get<"internal_flags">();
  std::string flags = (iflags & 0x01) != 0 ? "password" : "no password";
  if ((iflags & 0x04) != 0) flags += "|multi-volume";
  if ((iflags & 0x10) != 0) flags += "|slash-switched";
  if ((iflags & 0x20) != 0) flags += "|backup";
  // The fallback for the three lookups below. No table holds this text, so getting it back means
  // the number is unknown and the hit is refused.
  constexpr std::string_view kNone = "\x01";
  const std::string_view os = lookupMap(kArjHostOSNames, h->get<"host_os">(), kNone);
  if (os == kNone) return Fail("arj: unknown host OS %d", h->get<"host_os">());
  const std::string_view method = lookupMap(kArjMethodNames, h->get<"compression_method">(), kNone);
  if (method == kNone) {
    return Fail("arj: unknown compression method %d", h->get<"compression_method">());
  }
  const std::string_view type = lookupMap(kArjFileTypeNames, h->get<"file_type">(), kNone);
  if (type == kNone) return Fail("arj: unknown file type %d", h->get<"file_type">());
  const int64_t csize = h->get<"compressed_filesize">();
  const int64_t usize = h->get<"original_filesize">();
  // The fields are read as unsigned into 64 bits, so a negative 32-bit size shows as a set bit 31
  // and not as a value below zero.
  if ((csize & 0x80000000) != 0) return Fail("arj: negative compressed file size");
  if ((usize & 0x80000000) != 0) return Fail("arj: negative uncompressed file size");
  const int64_t n = h->get<"extra_header_size">();
  const int64_t r = Remaining(data, offset);
  std::string name;
  // The original name follows the header proper. When that place lies outside the buffer the name
  // stays empty, and the hit is not refused for it.
  if (n + 4 < r) name = CTextAt(data, offset + n + 4, ctx).shown;
  const std::string date = EpochToString(static_cast<uint32_t>(h->get<"datetime_file">()));
  if (n > r) return Fail("arj: header size exceeds available data");
  SignatureResult res;
  res.Offset = offset;
  // The length of the header as its one-byte field gives it, so at most 255. The compressed size
  // goes into the description but not into this number.
  res.Size = n;
  res.Confidence = ConfidenceMedium;
  // A header that is not a comment header is still reported, but marked.
  res.ExtractionDeclined = h->get<"file_type">() != 2;
  res.Description =
      "ARJ archive data, header size: " + std::to_string(n) + ", version " + std::to_string(ver) +
      ", minimum version to extract: " + std::to_string(min_ver) + ", flags: " + flags +
      ", compression method: " + std::string(method) + ", file type: " + std::string(type) +
      ", original name: " + name + ", original file date: " + date +
      ", compressed file size: " + std::to_string(csize) + ", uncompressed file size: " + std::to_string(usize) +
      ", os: " + std::string(os);
  return res;
}

// ---- ISO 9660 ----

constexpr Layout kIsoVolumeDescriptor{
    Field("unused1", "u64"),             Field("volume_size_lsb", "u32"),     Field("volume_size_msb", "u32"),
    Field("unused2", "u64"),             Field("unused3", "u64"),             Field("unused4", "u64"),
    Field("unused5", "u64"),             Field("set_size_lsb", "u16"),        Field("set_size_msb", "u16"),
    Field("sequence_number_lsb", "u16"), Field("sequence_number_msb", "u16"), Field("block_size_lsb", "u16"),
    Field("block_size_msb", "u16"),      Field("path_table_size_lsb", "u32"), Field("path_table_size_msb", "u32")};

// ISO 9660 stores its numbers twice, once in each byte order. The layout is read as little-endian
// throughout, so the big-endian copy has to be turned round before the two are compared: block
// size 2048 is stored as 08 00, reads as 0x0008 and becomes 0x0800.
uint16_t swapU16(int64_t v) { return static_cast<uint16_t>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }
// The same for four bytes: 0x01020304 becomes 0x04030201. The cast to unsigned keeps the shifts
// within 32 bits.
uint32_t swapU32(int64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return (u >> 24) | ((u >> 8) & 0xFF00U) | ((u << 8) & 0xFF0000U) | (u << 24);
}

// The magic opens the primary volume descriptor, which lies 0x8000 bytes into the image. The
// evidence beyond the magic is that the unused fields are zero and that the five numbers stored in
// both byte orders agree with themselves.
ParseOutcome iso9660Parser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 0x8000) return Fail("iso9660: not enough data before magic offset");
  // The layout starts 72 bytes into the descriptor, behind the 8 magic bytes and two 32-byte
  // names. This makes sure it starts inside the buffer; a layout cut off further on is left to
  // ParseAt.
  if (offset + 72 >= static_cast<int64_t>(data.size())) return Fail("iso9660: not enough data for header");
  auto h = ParseAt<kIsoVolumeDescriptor>(data, offset + 72, Endian::Little);
  if (!h) return Fail("iso9660: failed to parse header");
  if (h->get<"unused1">() != 0 || h->get<"unused2">() != 0 || h->get<"unused3">() != 0 || h->get<"unused4">() != 0 ||
      h->get<"unused5">() != 0) {
    return Fail("iso9660: unused fields not zero");
  }
  // From here on each pair is tested the same way, and one mismatch is enough to refuse the hit.
  if (swapU16(h->get<"set_size_msb">()) != h->get<"set_size_lsb">()) return Fail("iso9660: set_size mismatch");
  if (swapU16(h->get<"block_size_msb">()) != h->get<"block_size_lsb">()) return Fail("iso9660: block_size mismatch");
  if (swapU32(h->get<"volume_size_msb">()) != h->get<"volume_size_lsb">()) {
    return Fail("iso9660: volume_size mismatch");
  }
  if (swapU16(h->get<"sequence_number_msb">()) != h->get<"sequence_number_lsb">()) {
    return Fail("iso9660: sequence_number mismatch");
  }
  if (swapU32(h->get<"path_table_size_msb">()) != h->get<"path_table_size_lsb">()) {
    return Fail("iso9660: path_table_size mismatch");
  }
  SignatureResult res;
  res.Offset = offset - 0x8000;
  // Block count times block size, measured from the start of the image, so the 0x8000 bytes before
  // the descriptor are included. 1000 blocks of 2048 give 2048000. A 32-bit and a 16-bit factor
  // can't overflow 64 bits.
  res.Size = h->get<"volume_size_lsb">() * h->get<"block_size_lsb">();
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("ISO9660 primary volume, total size: %d bytes", res.Size);
  return res;
}

// ---- Rows ----

constexpr SignatureRow kArchiveRows[] = {
    {.name = "gzip", .description = "gzip compressed data", .magics = "1F 8B 08", .parser = gzipParser},
    {.name = "deb",
     .description = "Debian package file",
     .magics = R"("!<arch>" 0A "debian-binary" 20 20 20)",
     .parser = debParser},
    {.name = "7zip", .description = "7-zip archive data", .magics = "37 7A BC AF 27 1C", .parser = sevenzipParser},
    {.name = "tarball",
     .description = "POSIX tar archive",
     .magics = R"("ustar" 00; "ustar" 20 20 00)",
     .parser = tarballParser},
    {.name = "zip", .description = "ZIP archive", .magics = "50 4B 03 04", .parser = zipParser},
    {.name = "cpio", .description = "CPIO ASCII archive", .magics = R"("070701"; "070702")", .parser = cpioParser},
    {.name = "iso9660",
     .description = "ISO9660 primary volume",
     .magics = R"(01 "CD001" 01 00)",
     .parser = iso9660Parser},
    {.name = "rar", .description = "RAR archive", .magics = R"("Rar!" 1A 07)", .parser = rarParser},
    {.name = "cab", .description = "Microsoft Cabinet archive", .magics = R"("MSCF" 00 00 00 00)", .parser = cabParser},
    {.name = "arj", .description = "ARJ archive data", .magics = "60 EA", .parser = arjParser},
    {.name = "dahua_zip", .description = "Dahua ZIP archive", .magics = "44 48 03 04", .parser = dahuaZipParser},
};

}  // namespace

// The span refers to a constant array of static lifetime, so callers may keep it. It is the only
// name in this namespace visible outside, which makes the row table the one way to the parsers
// above.
std::span<const SignatureRow> archiveSignatureRows() { return kArchiveRows; }

}  // namespace quillmora::rodizova
