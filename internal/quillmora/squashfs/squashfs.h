// The squashfs 4.x reader behind the "squashfs" tool: the superblock at
// offset 0 of a document and the listing of its file tree. Only metadata is
// read, always through the document's read operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::squashfs {

using kit::Result;

// The first 96 bytes of an image, every field little-endian. Sent as an
// object keyed by the field names, in field order.
struct Superblock {
  uint32_t Magic = 0;  // 0x73717368, "hsqs"
  uint32_t InodeCount = 0;
  uint32_t ModTime = 0;
  uint32_t BlockSize = 0;
  uint32_t FragCount = 0;
  uint16_t CompressionID = 0;
  uint16_t BlockLog = 0;
  uint16_t Flags = 0;
  uint16_t IDCount = 0;
  uint16_t VersionMajor = 0;
  uint16_t VersionMinor = 0;
  uint64_t RootInodeRef = 0;
  uint64_t BytesUsed = 0;
  uint64_t IDTableStart = 0;
  uint64_t XattrTableStart = 0;
  uint64_t InodeTable = 0;
  uint64_t DirTable = 0;
  uint64_t FragTable = 0;
  uint64_t ExportTable = 0;
};

// One listed path, sent as an object keyed by the field names below, in
// field order, all present. The reader's working fields (data blocks, fragments)
// are its own and never reach the client.
struct Entry {
  std::string Path;  // "/" for the root
  std::string_view Type;  // "dir", "file", "symlink" or "special"
  int64_t Size = 0;
  uint16_t Mode = 0;
  uint16_t UID = 0;  // indices into the id table, which is not read
  uint16_t GID = 0;
  uint32_t Mtime = 0;
  uint32_t InodeNumber = 0;
  uint64_t InodeRef = 0;
  std::string LinkTarget;
};

// An opened image over a document that outlives it. Holds the document and
// the decoded superblock, nothing else.
class FS {
 public:
  FS(const document::Document& doc, const squashfs::Superblock& sb) : d_(&doc), sb_(sb) {}

  squashfs::Superblock Superblock() const { return sb_; }
  // 1 "gzip", 2 "lzma", 3 "lzo", 4 "xz", 5 "lz4", 6 "zstd", else "unknown(%d)".
  std::string CompressionName() const;
  // "/" and every path below it, sorted by path; the whole listing or one
  // error ("root inode: ...", "root is not a directory (type ...)", ...).
  Result<std::vector<Entry>> Walk() const;
  // The same with another bound on the bytes of all listed paths ("/"
  // included): "path bytes cap %d exceeded" past it. The bytes of all link
  // targets have a bound of the same size: "link target bytes cap %d
  // exceeded".
  Result<std::vector<Entry>> Walk(int64_t pathBytesCap) const;

  static constexpr int64_t kPathBytesCap = int64_t{256} * 1024 * 1024;

 private:
  const document::Document* d_;
  squashfs::Superblock sb_;
};

// Reads and checks the superblock at offset 0: "read superblock: ...", the
// superblock parser's errors, "unsupported squashfs version %d.%d (only
// 4.x)", "superblock bytes_used=%d exceeds document size=%d".
Result<FS> Open(const document::Document& doc);

}  // namespace quillmora::squashfs
