// Reading a squashfs 4.x image: the superblock, metadata blocks (stored or
// compressed) and the inode and directory tables they hold.
#include "quillmora/squashfs/squashfs.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/scope.h"
#include "quillmora/kit/text.h"

namespace quillmora::squashfs {

namespace {

using kit::Bytes;
using kit::ByteView;
using kit::Fail;
using kit::Sprintf;
using kit::Status;

constexpr uint32_t kMagic = 0x73717368;
constexpr int64_t kSuperblockSize = 96;
constexpr int64_t kMaxStoredBlock = 8192;
constexpr int64_t kMaxDecodedBlock = 8192 + 16;
constexpr int64_t kMaxSymlinkTarget = 4096;
constexpr int64_t kMaxNameBytes = 256;
constexpr int64_t kMaxEntries = 1048576;
constexpr int64_t kMaxBlockCount = 1048576;
constexpr int kMaxDepth = 64;
constexpr uint64_t kMaxFileSize = uint64_t{1} << 48;
constexpr uint32_t kNoFragment = 0xFFFFFFFF;
// The bound of the memory one walk may spend on decoded metadata blocks.
constexpr int64_t kBlockCacheBytes = 64 * 1024 * 1024;
// The most memory a decoder may set up for one metadata block. The block
// decodes to at most 8208 bytes, but xz and zstd allocate the dictionary
// or window their stream header names (up to 4 GiB); mksquashfs keeps
// them within the data block size (at most 1 MiB), and 16 MiB also admits
// xz's default preset.
constexpr uint64_t kDecoderMemory = 16 * 1024 * 1024;
constexpr int kZstdWindowLogMax = 24;  // 16 MiB
static_assert(uint64_t{1} << kZstdWindowLogMax == kDecoderMemory);

kit::Error entryCapExceeded() { return kit::Error(Sprintf("entry cap %lld exceeded", static_cast<long long>(kMaxEntries))); }

Result<Superblock> parseSuperblock(ByteView b) {
  if (static_cast<int64_t>(b.size()) < kSuperblockSize) return Fail("superblock: short read");
  binfmt::Reader r(b.first(kSuperblockSize), binfmt::Endian::Little);
  Superblock sb;
  sb.Magic = r.U32();
  if (sb.Magic != kMagic) return Fail(Sprintf("bad magic 0x%08x (want 0x%08x)", sb.Magic, kMagic));
  sb.InodeCount = r.U32();
  sb.ModTime = r.U32();
  sb.BlockSize = r.U32();
  sb.FragCount = r.U32();
  sb.CompressionID = r.U16();
  sb.BlockLog = r.U16();
  sb.Flags = r.U16();
  sb.IDCount = r.U16();
  sb.VersionMajor = r.U16();
  sb.VersionMinor = r.U16();
  sb.RootInodeRef = r.U64();
  sb.BytesUsed = r.U64();
  sb.IDTableStart = r.U64();
  sb.XattrTableStart = r.U64();
  sb.InodeTable = r.U64();
  sb.DirTable = r.U64();
  sb.FragTable = r.U64();
  sb.ExportTable = r.U64();
  return sb;
}

std::string compressionName(uint16_t id) {
  switch (id) {
    case 1: return "gzip";
    case 2: return "lzma";
    case 3: return "lzo";
    case 4: return "xz";
    case 5: return "lz4";
    case 6: return "zstd";
    default: return Sprintf("unknown(%d)", static_cast<int>(id));
  }
}

// Output buffers grow only as the stream produces bytes, up to limit + 1
// (the one byte past the cap tells "exceeds" from "fits exactly").
Result<Bytes> inflateLimited(ByteView data, int64_t limit) {
  // The two-byte zlib header is checked before inflating, as a stream
  // reader's start-up would: deflate with a window of at most 32 KiB, a
  // good header check, and no preset dictionary (there is none to give).
  if (data.size() < 2) return Fail("zlib init: unexpected EOF");
  if ((data[0] & 0x0F) != 8 || (data[0] >> 4) > 7 || ((data[0] << 8) | data[1]) % 31 != 0)
    return Fail("zlib init: zlib: invalid header");
  if (data[1] & 0x20) return Fail("zlib init: zlib: dictionary required");
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail("zlib init: out of memory");
  kit::ScopeExit end([&] { inflateEnd(&z); });
  Bytes out(static_cast<size_t>(limit) + 1);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (z.avail_out == 0) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0)) return Fail("unexpected EOF");
    if (rc != Z_OK) return Fail(std::string("zlib: ") + (z.msg ? z.msg : "invalid data"));
  }
  out.resize(out.size() - z.avail_out);
  return out;
}

Result<Bytes> unxzLimited(ByteView data, int64_t limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kDecoderMemory, LZMA_CONCATENATED) != LZMA_OK) return Fail("xz init: out of memory");
  kit::ScopeExit end([&] { lzma_end(&s); });
  Bytes out(static_cast<size_t>(limit) + 1);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  for (;;) {
    const lzma_ret rc = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (rc == LZMA_STREAM_END || s.avail_out == 0) break;
    if (rc == LZMA_OK) continue;
    switch (rc) {
      case LZMA_FORMAT_ERROR: return Fail("xz init: xz: invalid header magic bytes");
      case LZMA_BUF_ERROR: return Fail("unexpected EOF");
      case LZMA_MEM_ERROR: return Fail("xz: out of memory");
      case LZMA_MEMLIMIT_ERROR: return Fail("xz: memory limit exceeded");
      default: return Fail("xz: corrupt or unsupported data");
    }
  }
  out.resize(out.size() - s.avail_out);
  return out;
}

Result<Bytes> unzstdLimited(ByteView data, int64_t limit) {
  ZSTD_DStream* z = ZSTD_createDStream();
  if (z == nullptr) return Fail("zstd init: out of memory");
  kit::ScopeExit end([&] { ZSTD_freeDStream(z); });
  if (ZSTD_isError(ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, kZstdWindowLogMax)))
    return Fail("zstd init: cannot bound the window");
  Bytes out(static_cast<size_t>(limit) + 1);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    const size_t rc = ZSTD_decompressStream(z, &ob, &in);
    if (ZSTD_isError(rc)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    if (rc == 0 && in.pos == in.size) break;  // every frame ended
    if (ob.pos == ob.size) break;
    if (in.pos == in.size) return Fail("unexpected EOF");
  }
  out.resize(ob.pos);
  return out;
}

// One decoded metadata block and the document offset of the next header.
struct Block {
  Bytes data;
  int64_t next = 0;
};
using BlockPtr = std::shared_ptr<const Block>;

// Everything one walk reads: a cursor over the document, the decoded
// blocks it has seen (least recently used dropped first) and the inodes
// and directory listings decoded so far.
class Walker {
 public:
  Walker(const document::Document& doc, const Superblock& sb) : cur_(doc), sb_(sb) {}

  Result<Bytes> decompressWithLimit(ByteView data, int64_t limit) const {
    if (limit <= 0) return Fail("invalid decompression limit");
    Result<Bytes> out = Fail("");
    switch (sb_.CompressionID) {
      case 1: out = inflateLimited(data, limit); break;
      case 4: out = unxzLimited(data, limit); break;
      case 6: out = unzstdLimited(data, limit); break;
      default:
        return Fail("compressor \"" + compressionName(sb_.CompressionID) + "\" not implemented in this build");
    }
    if (out && static_cast<int64_t>(out->size()) > limit)
      return Fail(Sprintf("decompressed block exceeds cap %lld", static_cast<long long>(limit)));
    return out;
  }

  Result<BlockPtr> readMetadataBlock(int64_t off) {
    if (auto it = cache_.find(off); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.pos);
      return it->second.block;
    }
    if (off < 0 || cur_.Size() < kit::SatAdd(off, 2))
      return Fail(Sprintf("metadata block offset %lld out of range", static_cast<long long>(off)));
    auto head = cur_.Read(off, 2);
    if (!head) return Fail(head.error());
    const uint16_t header = static_cast<uint16_t>((*head)[0] | ((*head)[1] << 8));
    const int64_t len = header & 0x7FFF;
    if (len == 0 || len > kMaxStoredBlock)
      return Fail(Sprintf("metadata block size %lld invalid", static_cast<long long>(len)));
    auto body = cur_.Peek(off + 2, len);
    if (!body) return Fail(body.error());
    auto block = std::make_shared<Block>();
    block->next = off + 2 + len;
    if (header & 0x8000) {
      block->data.assign(body->begin(), body->end());
    } else {
      auto out = decompressWithLimit(body->view(), kMaxDecodedBlock);
      if (!out) return Fail(out.error());
      block->data = std::move(*out);
    }
    remember(off, block);
    return BlockPtr(block);
  }

  // A position in a metadata table, reading runs of bytes across blocks.
  class Cursor {
   public:
    Cursor(Walker& w, BlockPtr b) : w_(&w), b_(std::move(b)) {}
    // n bytes into out (resized); the bytes are skipped when out is null.
    Status Read(int64_t n, Bytes* out) {
      if (out) out->clear();
      while (n > 0) {
        if (in_ >= b_->data.size()) {
          auto nb = w_->readMetadataBlock(b_->next);
          if (!nb) return Fail(nb.error());
          b_ = std::move(*nb);
          in_ = 0;
          continue;
        }
        const size_t take = std::min(static_cast<size_t>(n), b_->data.size() - in_);
        if (out) out->insert(out->end(), b_->data.begin() + static_cast<ptrdiff_t>(in_),
                             b_->data.begin() + static_cast<ptrdiff_t>(in_ + take));
        in_ += take;
        n -= static_cast<int64_t>(take);
      }
      return kit::Ok();
    }
    void SetInBlock(size_t at) { in_ = at; }

   private:
    Walker* w_;
    BlockPtr b_;
    size_t in_ = 0;
  };

  Result<Cursor> metaCursorAt(uint64_t table, uint32_t blockOff, uint16_t inBlock) {
    const auto abs = static_cast<int64_t>(table + blockOff);  // wraps as an unsigned sum would
    auto b = readMetadataBlock(abs);
    if (!b) return Fail(b.error());
    if (inBlock > (*b)->data.size())
      return Fail(Sprintf("inode intra-block offset %d > block length %zu", static_cast<int>(inBlock), (*b)->data.size()));
    Cursor c(*this, std::move(*b));
    c.SetInBlock(inBlock);
    return c;
  }

  struct Inode {
    Entry entry;
    uint32_t dirStart = 0;
    uint16_t dirBlockOff = 0;
    uint32_t dirSize = 0;
  };
  using InodePtr = std::shared_ptr<const Inode>;

  Result<InodePtr> readInode(uint64_t ref) {
    if (auto it = inodes_.find(ref); it != inodes_.end()) return it->second;
    auto in = decodeInode(ref);
    if (!in) return Fail(in.error());
    auto p = std::make_shared<const Inode>(std::move(*in));
    inodes_.emplace(ref, p);
    return InodePtr(p);
  }

  struct DirEntry {
    std::string name;
    uint64_t ref = 0;
  };
  using Listing = std::shared_ptr<const std::vector<DirEntry>>;

  Result<Listing> readDirEntries(const Inode& dir) {
    const auto key = std::make_tuple(dir.dirStart, dir.dirBlockOff, dir.dirSize);
    if (auto it = listings_.find(key); it != listings_.end()) return it->second;
    auto out = std::make_shared<std::vector<DirEntry>>();
    if (dir.dirSize > 0) {
      auto c = metaCursorAt(sb_.DirTable, dir.dirStart, dir.dirBlockOff);
      if (!c) return Fail(c.error());
      int64_t remaining = dir.dirSize;
      Bytes b;
      while (remaining > 0) {
        if (auto s = c->Read(12, &b); !s) return Fail(s.error());
        binfmt::Reader h(b, binfmt::Endian::Little);
        const uint32_t count = h.U32();
        const uint32_t start = h.U32();
        remaining -= 12;
        // A run lists at least one entry unless its count wraps to none;
        // runs of none would let a listing of up to 4 GiB, read again for
        // each directory naming another offset of it, list nothing at all.
        if (++runs_ > kMaxEntries)
          return Fail(Sprintf("directory run cap %lld exceeded", static_cast<long long>(kMaxEntries)));
        const uint32_t n = count + 1;  // 32-bit sum: a count of 0xFFFFFFFF gives no entries
        for (uint32_t i = 0; i < n; ++i) {
          if (auto s = c->Read(8, &b); !s) return Fail(s.error());
          binfmt::Reader e(b, binfmt::Endian::Little);
          const uint16_t offset = e.U16();
          e.Skip(4);  // inode number difference, type
          const uint16_t nameSize = e.U16();
          if (int64_t{nameSize} + 1 > kMaxNameBytes)
            return Fail(Sprintf("directory entry name_size %d too large", static_cast<int>(nameSize)));
          if (auto s = c->Read(int64_t{nameSize} + 1, &b); !s) return Fail(s.error());
          out->push_back({std::string(b.begin(), b.end()), (uint64_t{start} << 16) | offset});
          remaining -= 9 + int64_t{nameSize};
          if (static_cast<int64_t>(out->size()) > kMaxEntries)
            return Fail(Sprintf("directory entry cap %lld exceeded", static_cast<long long>(kMaxEntries)));
        }
      }
    }
    // Every listing read is walked, so each of its entries is listed at
    // least once, after the root. Once the listings read cannot all fit,
    // the walk is bound to fail with the entry cap: fail now rather than
    // read (and hold) more listings first.
    listed_ += static_cast<int64_t>(out->size());
    if (listed_ + 1 > kMaxEntries) return Fail(entryCapExceeded());
    listings_.emplace(key, out);
    return Listing(out);
  }

 private:
  Result<Inode> decodeInode(uint64_t ref) {
    auto c = metaCursorAt(sb_.InodeTable, static_cast<uint32_t>(ref >> 16), static_cast<uint16_t>(ref & 0xFFFF));
    if (!c) return Fail(c.error());
    Bytes b;
    if (auto s = c->Read(16, &b); !s) return Fail(s.error());
    Inode in;
    Entry& e = in.entry;
    binfmt::Reader h(b, binfmt::Endian::Little);
    const uint16_t type = h.U16();
    e.Mode = h.U16();
    e.UID = h.U16();
    e.GID = h.U16();
    e.Mtime = h.U32();
    e.InodeNumber = h.U32();
    e.InodeRef = ref;
    switch (type) {
      case 1: {
        if (auto s = c->Read(16, &b); !s) return Fail(s.error());
        binfmt::Reader r(b, binfmt::Endian::Little);
        e.Type = "dir";
        in.dirStart = r.U32();
        r.Skip(4);
        const uint16_t size = r.U16();
        in.dirBlockOff = r.U16();
        in.dirSize = size < 3 ? 0 : uint32_t{size} - 3;
        break;
      }
      case 8: {
        if (auto s = c->Read(24, &b); !s) return Fail(s.error());
        binfmt::Reader r(b, binfmt::Endian::Little);
        e.Type = "dir";
        r.Skip(4);
        const uint32_t size = r.U32();
        in.dirStart = r.U32();
        r.Skip(4);
        const uint16_t indexCount = r.U16();
        in.dirBlockOff = r.U16();
        in.dirSize = size < 3 ? 0 : size - 3;
        for (uint16_t i = 0; i < indexCount; ++i) {
          if (auto s = c->Read(12, &b); !s) return Fail(s.error());
          binfmt::Reader x(b, binfmt::Endian::Little);
          x.Skip(8);
          const uint32_t nameSize = x.U32();
          if (nameSize > kMaxNameBytes)
            return Fail(Sprintf("dir index name_size too large: %u", nameSize));
          if (auto s = c->Read(int64_t{nameSize} + 1, nullptr); !s) return Fail(s.error());
        }
        break;
      }
      case 2:
      case 9: {
        uint64_t size = 0;
        uint32_t frag = 0;
        if (type == 2) {
          if (auto s = c->Read(16, &b); !s) return Fail(s.error());
          binfmt::Reader r(b, binfmt::Endian::Little);
          r.Skip(4);
          frag = r.U32();
          r.Skip(4);
          size = r.U32();
        } else {
          if (auto s = c->Read(40, &b); !s) return Fail(s.error());
          binfmt::Reader r(b, binfmt::Endian::Little);
          r.Skip(8);
          size = r.U64();
          r.Skip(12);
          frag = r.U32();
          if (size > kMaxFileSize)
            return Fail(Sprintf("unreasonable file size %llu", static_cast<unsigned long long>(size)));
        }
        e.Type = "file";
        e.Size = static_cast<int64_t>(size);
        // A block size of 0 cannot divide a file into blocks.
        if (sb_.BlockSize == 0) return Fail("invalid block size 0");
        uint64_t count = size / sb_.BlockSize;
        if (frag == kNoFragment && size % sb_.BlockSize != 0) ++count;
        if (count > static_cast<uint64_t>(kMaxBlockCount))
          return Fail(Sprintf("unreasonable block count %lld", static_cast<long long>(count)));
        // The block sizes are read past; nothing here needs them.
        if (auto s = c->Read(static_cast<int64_t>(count) * 4, nullptr); !s) return Fail(s.error());
        break;
      }
      case 3:
      case 10: {
        if (auto s = c->Read(8, &b); !s) return Fail(s.error());
        binfmt::Reader r(b, binfmt::Endian::Little);
        r.Skip(4);
        const uint32_t len = r.U32();
        if (len > kMaxSymlinkTarget) return Fail(Sprintf("symlink target length %u too large", len));
        if (auto s = c->Read(len, &b); !s) return Fail(s.error());
        e.Type = "symlink";
        e.LinkTarget.assign(b.begin(), b.end());
        e.Size = len;
        if (type == 10) {
          if (auto s = c->Read(4, nullptr); !s) return Fail(s.error());
        }
        break;
      }
      default:
        e.Type = "special";
        break;
    }
    return in;
  }

  void remember(int64_t off, BlockPtr b) {
    const int64_t cost = static_cast<int64_t>(b->data.size()) + 64;
    while (!lru_.empty() && cached_ + cost > kBlockCacheBytes) {
      auto it = cache_.find(lru_.back());
      cached_ -= static_cast<int64_t>(it->second.block->data.size()) + 64;
      cache_.erase(it);
      lru_.pop_back();
    }
    lru_.push_front(off);
    cache_.emplace(off, Cached{std::move(b), lru_.begin()});
    cached_ += cost;
  }

  struct Cached {
    BlockPtr block;
    std::list<int64_t>::iterator pos;
  };

  document::DocCursor cur_;
  const Superblock& sb_;
  std::unordered_map<int64_t, Cached> cache_;
  std::list<int64_t> lru_;
  int64_t cached_ = 0;
  std::unordered_map<uint64_t, InodePtr> inodes_;
  int64_t listed_ = 0;  // entries of all listings read
  int64_t runs_ = 0;  // their run headers
  std::map<std::tuple<uint32_t, uint16_t, uint32_t>, Listing> listings_;
};

// dir + "/" + name, as the image holds them: a name of "..", "." or one
// holding "/" is not cleaned away, or a hostile image could list
// "/a/../../etc/shadow" as "/etc/shadow", or shadow a real path.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir == "/" ? std::string_view() : dir);
  joined += '/';
  joined += name;
  return joined;
}

}  // namespace

std::string FS::CompressionName() const { return compressionName(sb_.CompressionID); }

Result<FS> Open(const document::Document& doc) {
  auto head = doc.Range(0, kSuperblockSize);
  if (!head) return Fail(head.error().Wrap("read superblock"));
  auto sb = parseSuperblock(*head);
  if (!sb) return Fail(sb.error());
  if (sb->VersionMajor != 4)
    return Fail(Sprintf("unsupported squashfs version %d.%d (only 4.x)", sb->VersionMajor, sb->VersionMinor));
  if (sb->BytesUsed > static_cast<uint64_t>(doc.Size()))
    return Fail(Sprintf("superblock bytes_used=%llu exceeds document size=%lld",
                        static_cast<unsigned long long>(sb->BytesUsed), static_cast<long long>(doc.Size())));
  return FS(doc, *sb);
}

Result<std::vector<Entry>> FS::Walk() const { return Walk(kPathBytesCap); }

Result<std::vector<Entry>> FS::Walk(int64_t pathBytesCap) const {
  Walker w(*d_, sb_);
  auto root = w.readInode(sb_.RootInodeRef);
  if (!root) return Fail(root.error().Wrap("root inode"));
  if ((*root)->entry.Type != "dir")
    return Fail("root is not a directory (type \"" + std::string((*root)->entry.Type) + "\")");
  std::vector<Entry> list;
  list.push_back((*root)->entry);
  list.back().Path = "/";
  int64_t pathBytes = 1;
  int64_t linkBytes = 0;
  if (pathBytes > pathBytesCap)
    return Fail(Sprintf("path bytes cap %lld exceeded", static_cast<long long>(pathBytesCap)));

  // Depth first, in directory order, with an explicit stack: the depth of
  // the tree is the image's to choose.
  struct Frame {
    Walker::Listing entries;
    size_t next = 0;
    std::string path;
    int depth = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Walker::Inode& dir, std::string path, int depth) -> kit::Status {
    if (depth > kMaxDepth) return Fail("directory depth exceeds 64 \u2014 possible cycle");
    auto entries = w.readDirEntries(dir);
    if (!entries) return Fail(entries.error());
    stack.push_back(Frame{std::move(*entries), 0, std::move(path), depth});
    return kit::Ok();
  };
  if (auto s = enter(**root, "/", 0); !s) return Fail(s.error());
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries->size()) {
      stack.pop_back();
      continue;
    }
    const Walker::DirEntry& de = (*f.entries)[f.next++];
    auto in = w.readInode(de.ref);
    if (!in) return Fail(in.error().Wrap(f.path + "/" + de.name));
    list.push_back((*in)->entry);
    list.back().Path = joinPath(f.path, de.name);
    if (static_cast<int64_t>(list.size()) > kMaxEntries) return Fail(entryCapExceeded());
    pathBytes = kit::SatAdd(pathBytes, static_cast<int64_t>(list.back().Path.size()));
    if (pathBytes > pathBytesCap)
      return Fail(Sprintf("path bytes cap %lld exceeded", static_cast<long long>(pathBytesCap)));
    // One symlink inode may be named by every entry, each holding a copy
    // of its target (up to 4096 bytes): the targets are bounded like the paths.
    linkBytes = kit::SatAdd(linkBytes, static_cast<int64_t>(list.back().LinkTarget.size()));
    if (linkBytes > pathBytesCap)
      return Fail(Sprintf("link target bytes cap %lld exceeded", static_cast<long long>(pathBytesCap)));
    if ((*in)->entry.Type == "dir") {
      const int depth = f.depth + 1;  // f may move when the stack grows
      if (auto s = enter(**in, list.back().Path, depth); !s) return Fail(s.error());
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return list;
}

}  // namespace quillmora::squashfs
