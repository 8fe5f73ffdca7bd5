// The ZIP writer. Of our libraries only zlib speaks Deflate, and none writes
// the ZIP container, so its few records are laid out here.
#include "api/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quillmora::api {

namespace {

// Signatures go out low byte first like the other numbers, so this one appears in the file as 50
// 4B 03 04.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kZip64Extra = 0x0001;
// Bit 3: CRC and sizes in a descriptor after the data; bit 11: UTF-8 names.
constexpr uint16_t kFlags = 0x0008 | 0x0800;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
// A field holding this value means "see the ZIP64 record".
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax16 = 0xFFFF;
constexpr size_t kBufferBytes = size_t{1} << 16;

// Collects one header as little-endian fields, whatever the host's byte order. A value wider than
// its field loses its high bytes silently, so callers have to check or clamp it first.
class Record {
 public:
  Record& u16(uint64_t v) { return le(v, 2); }
  Record& u32(uint64_t v) { return le(v, 4); }
  Record& u64(uint64_t v) { return le(v, 8); }
  Record& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // Borrows the record's bytes: the view must be used before the record changes or goes away.
  kit::ByteView view() const { return bytes_; }

 private:
  Record& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// An entry whose stored size could reach the 32-bit marker: Deflate may
// grow incompressible input by a few bytes per 16 KiB block.
bool needsZip64(int64_t hint) {
  // A negative hint means that the size is unknown, so the wide form is chosen.
  if (hint < 0) return true;
  const uint64_t h = static_cast<uint64_t>(hint);
  // The margin is 1/1024 of the size plus 64 KiB. A hint of 4290000000 gives 4294254989, below the
  // marker, so 32-bit fields do; 4291000000 gives 4295255965 and needs ZIP64.
  return h + h / 1024 + 65536 >= kMax32;
}

}  // namespace

// One deflate state and output buffer, reused for all entries. `ready` is set after a successful
// init, so the destructor does not end a stream that was never set up.
struct ZipWriter::Stream {
  z_stream zs{};
  bool ready = false;
  uint8_t out[kBufferBytes];
  ~Stream() {
    if (ready) deflateEnd(&zs);
  }
};

ZipWriter::ZipWriter(Output out, int level) : out_(std::move(out)), level_(level), z_(new Stream) {
  buf_.reserve(kBufferBytes);
}

ZipWriter::~ZipWriter() = default;

// Keeps the first error and returns it for later failures too, so the caller sees the original
// cause whichever call reports it.
kit::Status ZipWriter::Fail(kit::Error e) {
  if (!has_failed_) {
    failed_ = std::move(e);
    has_failed_ = true;
  }
  return kit::Fail(failed_);
}

kit::Status ZipWriter::Flush() {
  if (buf_.empty()) return kit::Ok();
  auto st = out_(buf_);
  buf_.clear();
  if (!st) return Fail(st.error());
  return kit::Ok();
}

// `offset_` counts bytes still in the buffer as well, so it is the archive position of the next
// byte and can be recorded in headers.
kit::Status ZipWriter::Emit(kit::ByteView b) {
  offset_ += b.size();
  // Buffered bytes must leave before a large block is passed on directly, or the output would be
  // out of order. With 60000 bytes waiting, a block of 10000 flushes those and is then buffered
  // itself.
  if (buf_.size() + b.size() > kBufferBytes) {
    if (auto f = Flush(); !f) return f;
    if (b.size() >= kBufferBytes) {
      if (auto st = out_(b); !st) return Fail(st.error());
      return kit::Ok();
    }
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
  return kit::Ok();
}

// Ends an entry that is still open, so callers need no separate call between entries.
kit::Status ZipWriter::Begin(std::string_view name, int64_t size_hint) {
  if (has_failed_) return kit::Fail(failed_);
  if (done_) return Fail(kit::Error("zip: archive already finished"));
  if (name.size() > kMax16) return Fail(kit::Error("zip: entry name too long"));
  if (open_) {
    if (auto e = EndEntry(); !e) return e;
  }
  Entry e;
  e.name = std::string(name);
  // Taken after the previous entry's descriptor and before this header is emitted, since the
  // central directory must point at the header's first byte.
  e.offset = offset_;
  e.zip64 = needsZip64(size_hint);
  Record r;
  r.u32(kLocalSig).u16(e.zip64 ? kVersion45 : kVersion20).u16(kFlags).u16(kDeflate);
  r.u16(0).u16(0);  // no modification time or date
  r.u32(0);         // CRC-32, sizes: in the descriptor
  if (e.zip64) {
    // Both size fields hold the marker and the extra field reserves room for two 64-bit sizes: 4
    // bytes of header and 16 of data make 20.
    r.u32(kMax32).u32(kMax32).u16(name.size()).u16(20).text(name);
    r.u16(kZip64Extra).u16(16).u64(0).u64(0);
  } else {
    r.u32(0).u32(0).u16(name.size()).u16(0).text(name);
  }
  if (auto st = Emit(r.view()); !st) return st;
  if (!z_->ready) {
    // Negative window bits select raw Deflate without the zlib header and trailer, as ZIP entries
    // require.
    if (deflateInit2(&z_->zs, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(kit::Error("zip: deflate init failed"));
    }
    z_->ready = true;
  } else if (deflateReset(&z_->zs) != Z_OK) {
    return Fail(kit::Error("zip: deflate reset failed"));
  }
  entries_.push_back(std::move(e));
  open_ = true;
  return kit::Ok();
}

kit::Status ZipWriter::Deflate(kit::ByteView data, int flush) {
  Entry& e = entries_.back();
  z_stream& zs = z_->zs;
  uint8_t* out = z_->out;
  constexpr size_t kOut = sizeof(Stream::out);
  size_t pos = 0;
  // The body runs at least once, so the empty input from EndEntry still reaches deflate with
  // Z_FINISH.
  do {
    // avail_in is 32-bit: feed large inputs in pieces.
    const size_t piece = std::min<size_t>(data.size() - pos, std::numeric_limits<uInt>::max());
    zs.next_in = const_cast<Bytef*>(data.data() + pos);
    zs.avail_in = static_cast<uInt>(piece);
    // The caller's flush mode goes with the last piece alone; finishing earlier would end the
    // stream before the rest is fed.
    const int mode = pos + piece == data.size() ? flush : Z_NO_FLUSH;
    int rc;
    // A full output buffer may mean that more is pending, so deflate is called again. That extra
    // call may report Z_BUF_ERROR when nothing is left, which is no failure.
    do {
      zs.next_out = out;
      zs.avail_out = kOut;
      rc = deflate(&zs, mode);
      if (rc == Z_STREAM_ERROR) return Fail(kit::Error("zip: deflate failed"));
      const size_t have = kOut - zs.avail_out;
      e.compressed += have;
      if (have > 0) {
        if (auto st = Emit(kit::ByteView(out, have)); !st) return st;
      }
    } while (zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    pos += piece;
  } while (pos < data.size());
  return kit::Ok();
}

kit::Status ZipWriter::Write(kit::ByteView data) {
  if (has_failed_) return kit::Fail(failed_);
  if (!open_) return Fail(kit::Error("zip: no entry to write"));
  if (data.empty()) return kit::Ok();
  Entry& e = entries_.back();
  // The checksum and `size` cover the uncompressed bytes; `compressed` is counted in Deflate.
  e.crc = static_cast<uint32_t>(crc32_z(e.crc, data.data(), data.size()));
  e.size += data.size();
  return Deflate(data, Z_NO_FLUSH);
}

kit::Status ZipWriter::EndEntry() {
  if (auto st = Deflate({}, Z_FINISH); !st) return st;
  open_ = false;
  const Entry& e = entries_.back();
  // The local header is already out and cannot be widened, so an entry begun with 32-bit sizes has
  // to fail here.
  if (!e.zip64 && (e.size >= kMax32 || e.compressed >= kMax32)) {
    return Fail(kit::Error("zip: entry " + e.name + " outgrew its announced size"));
  }
  Record r;
  r.u32(kDescriptorSig).u32(e.crc);
  // The width of the sizes must match the form chosen in the local header, because readers infer
  // it from there.
  if (e.zip64) {
    r.u64(e.compressed).u64(e.size);
  } else {
    r.u32(e.compressed).u32(e.size);
  }
  return Emit(r.view());
}

kit::Status ZipWriter::Finish() {
  if (has_failed_) return kit::Fail(failed_);
  if (done_) return Fail(kit::Error("zip: archive already finished"));
  if (open_) {
    if (auto e = EndEntry(); !e) return e;
  }
  done_ = true;
  const uint64_t cd_start = offset_;
  for (const Entry& e : entries_) {
    // An entry with ZIP64 sizes in its local header keeps them here too;
    // each field that does not fit in 32 bits moves to the extra record.
    const bool big_size = e.zip64 || e.size >= kMax32;
    const bool big_comp = e.zip64 || e.compressed >= kMax32;
    const bool big_off = e.offset >= kMax32;
    // An entry begun as ZIP64 at a low offset gets 8 * (1 + 1 + 0) = 16 bytes; a small one beyond
    // 4 GiB gets 8, for its offset alone.
    const uint16_t extra = static_cast<uint16_t>(8 * (int{big_size} + int{big_comp} + int{big_off}));
    const bool zip64 = extra > 0;
    Record r;
    r.u32(kCentralSig).u16(zip64 ? kVersion45 : kVersion20).u16(zip64 ? kVersion45 : kVersion20);
    r.u16(kFlags).u16(kDeflate).u16(0).u16(0).u32(e.crc);
    r.u32(big_comp ? kMax32 : e.compressed).u32(big_size ? kMax32 : e.size);
    r.u16(e.name.size()).u16(zip64 ? extra + 4 : 0).u16(0);  // name, extra, comment
    r.u16(0).u16(0).u32(0);                                   // disk, attributes
    r.u32(big_off ? kMax32 : e.offset).text(e.name);
    if (zip64) {
      r.u16(kZip64Extra).u16(extra);
      // The order is fixed, uncompressed size first, as readers match these values to the marked
      // fields by position. The descriptor has the two sizes the other way round.
      if (big_size) r.u64(e.size);
      if (big_comp) r.u64(e.compressed);
      if (big_off) r.u64(e.offset);
    }
    if (auto st = Emit(r.view()); !st) return st;
  }
  const uint64_t cd_size = offset_ - cd_start;
  const uint64_t count = entries_.size();
  // Uses >= because a value equal to the marker would itself be read as a reference to the ZIP64
  // record.
  if (count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
    const uint64_t end64 = offset_;
    Record z;
    // 44 is the length of what follows this size field: 2 + 2 + 4 + 4 + 4 * 8.
    z.u32(kZip64EndSig).u64(44).u16(kVersion45).u16(kVersion45).u32(0).u32(0);
    z.u64(count).u64(count).u64(cd_size).u64(cd_start);
    z.u32(kZip64LocatorSig).u32(0).u64(end64).u32(1);
    if (auto st = Emit(z.view()); !st) return st;
  }
  Record end;
  end.u32(kEndSig).u16(0).u16(0);
  // Clamping yields the marker exactly when the value does not fit: 70000 entries are written as
  // 0xFFFF, and the true count stands in the ZIP64 record.
  end.u16(std::min(count, kMax16)).u16(std::min(count, kMax16));
  end.u32(std::min(cd_size, kMax32)).u32(std::min(cd_start, kMax32)).u16(0);
  if (auto st = Emit(end.view()); !st) return st;
  return Flush();
}

}  // namespace quillmora::api
