// A streaming ZIP writer over zlib: entries compressed with Deflate, written
// in one pass to an output callback (no seeking back), so it can write
// straight into an export file while a document is walked chunk by chunk.
//
// Each entry carries no modification time (DOS date and time 0) and its
// CRC-32 and sizes follow its data in a data descriptor. ZIP64 records are
// used where a size or an offset reaches 4 GiB: an entry announced as that
// large (the size hint of Begin) gets ZIP64 sizes in its local header and
// descriptor, and the central directory and its end record switch to their
// ZIP64 forms as needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::api {

class ZipWriter {
 public:
  // Receives the archive's bytes in order; a failure stops the writer and is
  // returned by the call that wrote.
  using Output = std::function<kit::Status(kit::ByteView)>;

  explicit ZipWriter(Output out, int level = 6);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry (ending the previous one). size_hint: the bytes the
  // entry will hold, or -1 when unknown (treated as large).
  kit::Status Begin(std::string_view name, int64_t size_hint);
  kit::Status Write(kit::ByteView data);
  // Ends the last entry and writes the central directory. Nothing may be
  // written afterwards.
  kit::Status Finish();

  // At most how many bytes an entry named name_len bytes holding size bytes
  // adds to an archive (its headers, its Deflate stream, its descriptor and
  // its central directory record), and the end records: bounds for room to
  // reserve before an archive is written.
  static uint64_t MaxEntryBytes(size_t name_len, uint64_t size) {
    // Deflate never grows data by more than its stored blocks' 5 bytes in
    // every 16 KiB, plus a few bytes of stream end.
    return 2 * (30 + 20 + 46 + 28 + uint64_t{name_len}) + 24 + size + size / 1024 + 64;
  }
  static constexpr uint64_t kMaxEndBytes = 56 + 20 + 22;

  // Bytes handed to the output so far.
  uint64_t written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // of the local header
    bool zip64 = false;   // ZIP64 sizes in the local header and descriptor
  };
  kit::Status EndEntry();
  kit::Status Deflate(kit::ByteView data, int flush);
  kit::Status Emit(kit::ByteView b);
  kit::Status Flush();
  kit::Status Fail(kit::Error e);

  Output out_;
  int level_;
  struct Stream;
  std::unique_ptr<Stream> z_;
  bool open_ = false;  // an entry is being written
  bool done_ = false;
  kit::Error failed_;
  bool has_failed_ = false;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint8_t> buf_;  // output not yet handed on
};

}  // namespace quillmora::api
