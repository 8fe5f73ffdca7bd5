// JPEG metadata: the marker segments up to the first start of scan, with
// comments, application segments, EXIF directories and XMP packets. A
// segment's payload is at most 65,533 bytes and is read whole; the EXIF
// directories are a fixed sequence (IFD0, IFD1, Exif, GPS, Interop), read
// once each, so no pointer in the file can make the walk loop.
#include <algorithm>
#include <array>
#include <cstring>

#include "quillmora/binfmt/reader.h"
#include "quillmora/kit/text.h"
#include "quillmora/stego/meta.h"

namespace quillmora::stego::meta {

namespace {

using namespace std::string_view_literals;

// Walks the segments of a JPEG and turns comments and application segments into MetaEntry rows.
// ScanJPEG drives the walk and hands APP1 payloads to DecodeJPEGApp1, which tells EXIF, XMP and
// other content apart. DecodeEXIF checks the TIFF header and calls ReadIFD for one directory after
// another, with a shared Pointers value carrying offsets from earlier directories to later ones.
// Tag names come from two sorted tables. The decoders leave offset, length and container blank,
// and ScanJPEG fills them in.
struct TagName {
  uint16_t Tag;
  std::string_view Name;
};

// Must stay sorted by tag, since Lookup does a binary search. It serves all directories except
// GPS. The three pointer tags are listed too, because they appear as ordinary entries in a
// directory read without a Pointers argument, such as IFD1.
constexpr TagName kExifTagNames[] = {
    {0x0100, "ImageWidth"},
    {0x0101, "ImageLength"},
    {0x0102, "BitsPerSample"},
    {0x0103, "Compression"},
    {0x0106, "PhotometricInterpretation"},
    {0x010A, "FillOrder"},
    {0x010D, "DocumentName"},
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0111, "StripOffsets"},
    {0x0112, "Orientation"},
    {0x0115, "SamplesPerPixel"},
    {0x0116, "RowsPerStrip"},
    {0x0117, "StripByteCounts"},
    {0x011A, "XResolution"},
    {0x011B, "YResolution"},
    {0x011C, "PlanarConfiguration"},
    {0x0128, "ResolutionUnit"},
    {0x012D, "TransferFunction"},
    {0x0131, "Software"},
    {0x0132, "DateTime"},
    {0x013B, "Artist"},
    {0x013C, "HostComputer"},
    {0x013E, "WhitePoint"},
    {0x013F, "PrimaryChromaticities"},
    {0x0201, "JPEGInterchangeFormat"},
    {0x0202, "JPEGInterchangeFormatLength"},
    {0x0211, "YCbCrCoefficients"},
    {0x0212, "YCbCrSubSampling"},
    {0x0213, "YCbCrPositioning"},
    {0x0214, "ReferenceBlackWhite"},
    {0x02BC, "XMP"},
    {0x8298, "Copyright"},
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x83BB, "IPTCNAA"},
    {0x8769, "ExifIFDPointer"},
    {0x8773, "InterColorProfile"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8825, "GPSIFDPointer"},
    {0x8827, "ISOSpeedRatings"},
    {0x8828, "OECF"},
    {0x9000, "ExifVersion"},
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9010, "OffsetTime"},
    {0x9011, "OffsetTimeOriginal"},
    {0x9012, "OffsetTimeDigitized"},
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"},
    {0x927C, "MakerNote"},
    {0x9286, "UserComment"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"},
    {0xA000, "FlashpixVersion"},
    {0xA001, "ColorSpace"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    {0xA004, "RelatedSoundFile"},
    {0xA005, "InteropIFDPointer"},
    {0xA20B, "FlashEnergy"},
    {0xA20C, "SpatialFrequencyResponse"},
    {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"},
    {0xA210, "FocalPlaneResolutionUnit"},
    {0xA214, "SubjectLocation"},
    {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"},
    {0xA300, "FileSource"},
    {0xA301, "SceneType"},
    {0xA302, "CFAPattern"},
    {0xA401, "CustomRendered"},
    {0xA402, "ExposureMode"},
    {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"},
    {0xA405, "FocalLengthIn35mmFilm"},
    {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"},
    {0xA408, "Contrast"},
    {0xA409, "Saturation"},
    {0xA40A, "Sharpness"},
    {0xA40B, "DeviceSettingDescription"},
    {0xA40C, "SubjectDistanceRange"},
    {0xA420, "ImageUniqueID"},
    {0xA430, "OwnerName"},
    {0xA431, "SerialNumber"},
    {0xA432, "LensSpecification"},
    {0xA433, "LensMake"},
    {0xA434, "LensModel"},
    {0xA435, "LensSerialNumber"},
};

// Kept apart from the other table because tag numbers are reused between directories: 0x0001 means
// GPSLatitudeRef in the GPS directory but not in the Interop one.
constexpr TagName kGPSTagNames[] = {
    {0x0000, "GPSVersionID"},       {0x0001, "GPSLatitudeRef"},      {0x0002, "GPSLatitude"},
    {0x0003, "GPSLongitudeRef"},    {0x0004, "GPSLongitude"},        {0x0005, "GPSAltitudeRef"},
    {0x0006, "GPSAltitude"},        {0x0007, "GPSTimeStamp"},        {0x0008, "GPSSatellites"},
    {0x0009, "GPSStatus"},          {0x000A, "GPSMeasureMode"},      {0x000B, "GPSDOP"},
    {0x000C, "GPSSpeedRef"},        {0x000D, "GPSSpeed"},            {0x000E, "GPSTrackRef"},
    {0x000F, "GPSTrack"},           {0x0010, "GPSImgDirectionRef"},  {0x0011, "GPSImgDirection"},
    {0x0012, "GPSMapDatum"},        {0x0013, "GPSDestLatitudeRef"},  {0x0014, "GPSDestLatitude"},
    {0x0015, "GPSDestLongitudeRef"}, {0x0016, "GPSDestLongitude"},   {0x0017, "GPSDestBearingRef"},
    {0x0018, "GPSDestBearing"},     {0x0019, "GPSDestDistanceRef"},  {0x001A, "GPSDestDistance"},
    {0x001B, "GPSProcessingMethod"}, {0x001C, "GPSAreaInformation"}, {0x001D, "GPSDateStamp"},
    {0x001E, "GPSDifferential"},    {0x001F, "GPSHPositioningError"},
};

template <size_t N>
constexpr bool Ascending(const TagName (&t)[N]) {
  // Equal neighbours fail as well, so a tag entered twice stops the build.
  for (size_t i = 1; i < N; ++i) {
    if (t[i - 1].Tag >= t[i].Tag) return false;
  }
  return true;
}
// Adding or removing a row means changing the count here too.
static_assert(std::size(kExifTagNames) == 104 && Ascending(kExifTagNames));
static_assert(std::size(kGPSTagNames) == 32 && Ascending(kGPSTagNames));

template <size_t N>
std::string_view Lookup(const TagName (&t)[N], uint16_t tag) {
  // lower_bound gives the first row whose tag is not below the wanted one, which may be a
  // different tag or the table's end, hence the check that follows. An unknown tag yields an empty
  // name, and callers then print its number.
  const auto* it = std::lower_bound(std::begin(t), std::end(t), tag,
                                    [](const TagName& row, uint16_t v) { return row.Tag < v; });
  return it != std::end(t) && it->Tag == tag ? it->Name : std::string_view();
}

constexpr std::string_view kGPSDir = "GPSIFD";

// The directory is recognised by its text, so the GPS directory has to be read under the name
// kGPSDir. Tag 0x0001 under "InteropIFD" comes out as "tag 0x0001".
std::string ExifTagName(uint16_t tag, std::string_view dir) {
  if (dir == kGPSDir) {
    const std::string_view n = Lookup(kGPSTagNames, tag);
    return n.empty() ? kit::Sprintf("GPS tag 0x%04x", tag) : std::string(n);
  }
  const std::string_view n = Lookup(kExifTagNames, tag);
  return n.empty() ? kit::Sprintf("tag 0x%04x", tag) : std::string(n);
}

// The TIFF data of an EXIF block and its byte order; every read is checked
// against the data's end and reads beyond it give nothing.
class Tiff {
 public:
  Tiff(kit::ByteView data, binfmt::Endian order) : data_(data), order_(order) {}

  int64_t size() const { return static_cast<int64_t>(data_.size()); }
  binfmt::Endian order() const { return order_; }
  // Whether n bytes at off lie inside the data.
  bool Has(int64_t off, int64_t n) const { return off >= 0 && n >= 0 && off <= size() && n <= size() - off; }
  // An empty view means the range does not fit, and callers test for that. Has compares n with the
  // space left after off instead of adding the two, so a large offset cannot overflow.
  kit::ByteView At(int64_t off, int64_t n) const {
    return Has(off, n) ? data_.subspan(static_cast<size_t>(off), static_cast<size_t>(n)) : kit::ByteView();
  }
  // Decodes the first two bytes of b in the file's byte order; a view too short to decode reads as
  // 0.
  uint16_t U16(kit::ByteView b) const {
    return (order_ == binfmt::Endian::Big ? binfmt::BE16(b) : binfmt::LE16(b)).value_or(0);
  }
  uint32_t U32(kit::ByteView b) const {
    return (order_ == binfmt::Endian::Big ? binfmt::BE32(b) : binfmt::LE32(b)).value_or(0);
  }

 private:
  // A view, not a copy: the segment's bytes must outlive this object.
  kit::ByteView data_;
  binfmt::Endian order_;
};

// Zero marks a type that is not decoded; ReadEXIFValue then prints the raw type and count instead
// of a value.
int64_t UnitSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 7: return 1;  // BYTE, ASCII, UNDEFINED
    case 3: return 2;                  // SHORT
    case 4: case 9: return 4;          // LONG, SLONG
    case 5: case 10: return 8;         // RATIONAL, SRATIONAL
    default: return 0;
  }
}

constexpr std::string_view kEllipsis = "\u2026";

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

// The field is the last four bytes of a directory entry. A value of up to four bytes sits in it
// directly, and a longer one is replaced there by its offset in the TIFF data. Two SHORTs take 4
// bytes and are read in place; one RATIONAL takes 8 and is fetched through the offset. A count of
// 0 gives an empty view and so no values.
std::string ReadEXIFValue(const Tiff& t, uint16_t type, uint32_t count, kit::ByteView field) {
  const int64_t unit = UnitSize(type);
  if (unit == 0) return kit::Sprintf("type=%u count=%u", type, count);
  const int64_t total = unit * int64_t{count};  // at most 8 * (2^32 - 1)
  kit::ByteView v;
  if (total > 4) {
    const int64_t off = t.U32(field);
    // A value that lies partly outside the data is not shown in part. Past this check v holds
    // exactly total bytes, which the subspan calls below rely on.
    if (!t.Has(off, total)) return kit::Sprintf("type=%u count=%u (oob)", type, count);
    v = t.At(off, total);
  } else {
    v = field.first(static_cast<size_t>(total));
  }

  // The values shown, at most max of them, each unit bytes wide.
  auto each = [&](int64_t max, auto&& show) {
    std::vector<std::string> parts;
    // Bounds the work by max, whatever count the file claims, which can be as high as 2^32 - 1.
    const int64_t n = std::min<int64_t>(count, max);
    for (int64_t i = 0; i < n; ++i) parts.push_back(show(v.subspan(static_cast<size_t>(i * unit))));
    return parts;
  };
  switch (type) {
    case 1:
    case 7: {
      // Unit is 1 for these types, so total is a byte count. 32 bytes print as 64 hex digits; 33
      // bytes print the first 32, an ellipsis and "(33 bytes)".
      if (total <= 32) return kit::HexEncode(v);
      return kit::HexEncode(v.first(32)) + std::string(kEllipsis) + kit::Sprintf(" (%lld bytes)", static_cast<long long>(total));
    }
    case 2: {
      // ASCII values are normally stored with a closing zero. Zeros at the end are dropped, while
      // one in the middle is passed on to SafeText.
      size_t n = v.size();
      while (n > 0 && v[n - 1] == 0) --n;
      return SafeText(v.first(n));
    }
    case 3: {
      auto parts = each(8, [&](kit::ByteView b) { return std::to_string(t.U16(b)); });
      // Nine values show as eight numbers followed by the ellipsis as a last list item.
      if (count > 8) parts.emplace_back(kEllipsis);
      return Joined(parts);
    }
    case 4: {
      auto parts = each(6, [&](kit::ByteView b) { return std::to_string(t.U32(b)); });
      if (count > 6) parts.emplace_back(kEllipsis);
      return Joined(parts);
    }
    case 9:
      // The cast turns the raw bits into a signed number: FF FF FF FF prints as -1.
      return Joined(each(6, [&](kit::ByteView b) { return std::to_string(static_cast<int32_t>(t.U32(b))); }));
    case 5:
      return Joined(each(4, [&](kit::ByteView b) {
        // The numerator comes first, then the denominator four bytes later. They are printed as a
        // fraction, such as 72/1, and never divided, so a zero denominator needs no special case.
        return std::to_string(t.U32(b)) + "/" + std::to_string(t.U32(b.subspan(4)));
      }));
    default:  // 10, SRATIONAL
      return Joined(each(4, [&](kit::ByteView b) {
        return std::to_string(static_cast<int32_t>(t.U32(b))) + "/" +
               std::to_string(static_cast<int32_t>(t.U32(b.subspan(4))));
      }));
  }
}

// Pointers to the other directories, as IFD0 and the Exif directory hold
// them.
struct Pointers {
  // Zero means that no pointer was found, and DecodeEXIF then skips that directory.
  uint32_t Exif = 0;
  uint32_t GPS = 0;
  uint32_t Interop = 0;
};

// Limits the entries read from one directory, whose 16-bit count could claim 65,535.
constexpr int64_t kIFDEntryCap = 512;

// The entries of the directory at off. With ptrs, the pointer tags fill it
// and give no entry; with next, the offset of the following directory is
// stored there when it can be read.
void ReadIFD(const Tiff& t, int64_t off, std::string_view name, Pointers* ptrs, uint32_t* next,
             std::vector<MetaEntry>& out) {
  // An offset outside the data leaves the directory without entries and is not reported as an
  // error.
  const kit::ByteView cb = t.At(off, 2);
  if (cb.empty()) return;
  const int64_t count = t.U16(cb);
  for (int64_t i = 0; i < std::min(count, kIFDEntryCap); ++i) {
    // An entry has 12 bytes: tag (2), type (2), count (4) and value field (4). Entries lie back to
    // back, so when one does not fit, no later one can.
    const kit::ByteView e = t.At(off + 2 + 12 * i, 12);
    if (e.empty()) break;
    const uint16_t tag = t.U16(e);
    const kit::ByteView field = e.subspan(8, 4);
    // If a pointer tag is repeated, the last one read wins.
    if (ptrs != nullptr && (tag == 0x8769 || tag == 0x8825 || tag == 0xA005)) {
      uint32_t& slot = tag == 0x8769 ? ptrs->Exif : tag == 0x8825 ? ptrs->GPS : ptrs->Interop;
      slot = t.U32(field);
      continue;
    }
    const uint16_t type = t.U16(e.subspan(2));
    const uint32_t n = t.U32(e.subspan(4));
    MetaEntry m;
    m.Kind = std::string(name);
    m.Keyword = ExifTagName(tag, name);
    // The maker note's count is printed as it stands. Its bytes are not fetched, so no bounds
    // check is needed.
    m.Value = tag == 0x927C ? kit::Sprintf("%u bytes (vendor-specific, not decoded)", n)
                            : ReadEXIFValue(t, type, n, field);
    out.push_back(std::move(m));
  }
  if (next != nullptr) {
    // The link follows the last declared entry, so the position uses the full count and not the
    // capped one: with 600 entries it is at off + 2 + 7200, though 512 were read.
    const kit::ByteView nb = t.At(off + 2 + 12 * count, 4);
    if (!nb.empty()) *next = t.U32(nb);
  }
}

// Offsets inside the block count from the first byte of data, the byte-order mark. A bad header is
// an error, but damage further in merely yields fewer entries.
Result<std::vector<MetaEntry>> DecodeEXIF(kit::ByteView data) {
  if (data.size() < 8) return kit::Fail("short TIFF header");
  binfmt::Endian order;
  if (data[0] == 'I' && data[1] == 'I') {
    order = binfmt::Endian::Little;
  } else if (data[0] == 'M' && data[1] == 'M') {
    order = binfmt::Endian::Big;
  } else {
    return kit::Fail("bad TIFF byte-order mark");
  }
  const Tiff t(data, order);
  // The magic number is read in the order just chosen, so little-endian data must hold 2A 00 and
  // big-endian data 00 2A.
  if (t.U16(data.subspan(2)) != 42) return kit::Fail("bad TIFF magic");

  std::vector<MetaEntry> out;
  Pointers ptrs;
  uint32_t next = 0;
  // Has to come first: it supplies next and the pointers that the calls below depend on.
  ReadIFD(t, t.U32(data.subspan(4)), "IFD0", &ptrs, &next, out);
  // No next argument is passed, so the chain of directories is followed no further than IFD1.
  if (next != 0) ReadIFD(t, next, "IFD1", nullptr, nullptr, out);
  // The Exif directory gets the Pointers value as well, since the Interop offset is normally
  // stored there. The GPS and Interop reads must therefore stay after this call.
  if (ptrs.Exif != 0) ReadIFD(t, ptrs.Exif, "ExifIFD", &ptrs, nullptr, out);
  if (ptrs.GPS != 0) ReadIFD(t, ptrs.GPS, kGPSDir, nullptr, nullptr, out);
  if (ptrs.Interop != 0) ReadIFD(t, ptrs.Interop, "InteropIFD", nullptr, nullptr, out);
  return out;
}

// Gives the identifier that application segments usually start with: "JFIF" followed by a zero
// yields "JFIF". The search covers 17 bytes, enough for 16 characters and their zero. Without a
// zero, a payload longer than 16 bytes gives its first 16, and a shorter or equal one gives an
// empty string.
std::string SniffMarker(kit::ByteView payload) {
  if (payload.empty()) return {};
  const size_t look = std::min<size_t>(payload.size(), 17);
  const void* z = std::memchr(payload.data(), 0, look);
  if (z != nullptr) return std::string(kit::AsText(payload.first(static_cast<size_t>(static_cast<const uint8_t*>(z) - payload.data()))));
  return payload.size() > 16 ? std::string(kit::AsText(payload.first(16))) : std::string();
}

std::string PayloadSize(kit::ByteView payload) { return kit::Sprintf("%zu bytes", payload.size()); }

constexpr std::string_view kXMPNamespace = "http://ns.adobe.com/xap/1.0/";  // then a zero byte

std::vector<MetaEntry> DecodeJPEGApp1(kit::ByteView payload) {
  const std::string_view text = kit::AsText(payload);
  // The sv suffix keeps the two zeros in the comparison, which a plain literal would lose. They
  // make the prefix 6 bytes long, the amount skipped before the TIFF data.
  if (text.starts_with("Exif\0\0"sv)) {
    auto exif = DecodeEXIF(payload.subspan(6));
    // A header that fails to decode still produces one entry, carrying the message, so the segment
    // remains visible in the result.
    if (!exif) return {MetaEntry{0, 0, {}, "APP1/EXIF", {}, {}, exif.error().message()}};
    return std::move(*exif);
  }
  if (text.starts_with(kXMPNamespace)) {
    // A payload that stops before the signature's zero byte has an empty
    // packet.
    const size_t skip = std::min(payload.size(), kXMPNamespace.size() + 1);
    // The namespace has 28 characters, so the packet normally starts at byte 29. A payload of
    // exactly 28 bytes skips 28 and leaves nothing.
    return {MetaEntry{0, 0, {}, "APP1/XMP", "xmp", SafeText(payload.subspan(skip)), {}}};
  }
  return {MetaEntry{0, 0, {}, "APP1", SniffMarker(payload), PayloadSize(payload), {}}};
}

}  // namespace

// Starts at offset 2, past the start-of-image marker, which is not checked here. Damage ends the
// walk quietly, and entries added before it are kept.
void ScanJPEG(document::DocCursor& cur, EntryList& out) {
  const int64_t size = cur.Size();
  // Four bytes are the least a segment needs, marker plus length. Full is asked between segments,
  // not between the entries of one.
  for (int64_t p = 2; size - p >= 4 && !out.Full();) {
    auto w = cur.Read(p, 4);
    if (!w || (*w)[0] != 0xFF) return;
    const uint8_t marker = (*w)[1];
    // Start, end and restart markers stand alone without a length field, so the step is just the
    // marker's two bytes.
    if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7)) {
      p += 2;
      continue;
    }
    const int64_t len = binfmt::BE16(w->view().subspan(2)).value_or(0);
    // The length counts its own two bytes but not the marker. A length of 16 means 14 payload
    // bytes and a step of 18. A value below 2 is impossible, and a segment running past the file
    // is not reported.
    if (len < 2 || len + 2 > size - p) return;
    auto body = cur.Read(p + 4, len - 2);
    if (!body) return;
    // Refers to the bytes held by body, which has to stay in scope while the entries are built.
    const kit::ByteView payload = body->view();
    const int64_t seg_len = len + 2;

    std::vector<MetaEntry> found;
    if (marker == 0xFE) {
      found.push_back(MetaEntry{0, 0, {}, "COM", {}, SafeText(payload), {}});
    } else if (marker == 0xE1) {
      found = DecodeJPEGApp1(payload);
    } else if (marker >= 0xE0 && marker <= 0xEF) {
      // Marker 0xE2 becomes "APP2". APP1 was taken by the branch above, and markers outside these
      // ranges add no entry but are still stepped over.
      found.push_back(MetaEntry{0, 0, {}, kit::Sprintf("APP%d", marker - 0xE0), SniffMarker(payload),
                                PayloadSize(payload), {}});
    }
    // All entries from one segment get the same position, that of its marker, so the many tags of
    // an EXIF block share one offset and length.
    for (MetaEntry& e : found) {
      e.Offset = p;
      e.Length = seg_len;
      e.Container = "jpeg";
      out.Add(std::move(e));
    }
    // Compressed image data follows the start of scan and is not made of length-prefixed segments,
    // so the walk cannot go on from here.
    if (marker == 0xDA) return;
    p += seg_len;
  }
}

}  // namespace quillmora::stego::meta
