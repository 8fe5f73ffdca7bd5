// The squashfs reader on images made by mksquashfs (compared with
// unsquashfs's long listing) and on hand-made images for the edge cases.
#include "quillmora/squashfs/squashfs.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quillmora/testkit/testkit.h"

namespace quillmora::squashfs {
namespace {

using kit::Bytes;
using testkit::TempDirTest;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
void PutText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A stored metadata block holding data.
Bytes Stored(const Bytes& data) {
  Bytes b;
  Put16(b, static_cast<uint16_t>(0x8000 | data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// A zlib-compressed metadata block holding data.
Bytes Compressed(const Bytes& data) {
  uLongf n = compressBound(data.size());
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, data.data(), data.size(), 9), Z_OK);
  z.resize(n);
  Bytes b;
  Put16(b, static_cast<uint16_t>(n));
  b.insert(b.end(), z.begin(), z.end());
  return b;
}

void Header(Bytes& b, uint16_t type, uint16_t mode, uint32_t ino) {
  Put16(b, type);
  Put16(b, mode);
  Put16(b, 1);
  Put16(b, 2);
  Put32(b, 1600000000);
  Put32(b, ino);
}
// A basic directory inode whose listing starts at dirStart/off of the
// directory table and holds size bytes (stored as size + 3).
void DirInode(Bytes& b, uint32_t ino, uint32_t dirStart, uint16_t off, uint16_t size) {
  Header(b, 1, 0755, ino);
  Put32(b, dirStart);
  Put32(b, 2);
  Put16(b, static_cast<uint16_t>(size + 3));
  Put16(b, off);
  Put32(b, 1);
}
void FileInode(Bytes& b, uint32_t ino, uint32_t size, uint32_t frag, int blockSizes) {
  Header(b, 2, 0644, ino);
  Put32(b, 0);
  Put32(b, frag);
  Put32(b, 0);
  Put32(b, size);
  for (int i = 0; i < blockSizes; ++i) Put32(b, 100);
}
void SymlinkInode(Bytes& b, uint32_t ino, const std::string& target, bool extended = false) {
  Header(b, extended ? 10 : 3, 0777, ino);
  Put32(b, 1);
  Put32(b, static_cast<uint32_t>(target.size()));
  PutText(b, target);
  if (extended) Put32(b, 0xFFFFFFFF);  // extended-attribute index
}
// An extended directory inode (32-bit listing size, no index records).
void ExtDirInode(Bytes& b, uint32_t ino, uint32_t dirStart, uint16_t off, uint32_t size) {
  Header(b, 8, 0755, ino);
  Put32(b, 2);
  Put32(b, size + 3);
  Put32(b, dirStart);
  Put32(b, 1);
  Put16(b, 0);
  Put16(b, off);
  Put32(b, 0xFFFFFFFF);
}
// data cut into stored metadata blocks of at most 8192 bytes.
Bytes StoredBlocks(const Bytes& data) {
  Bytes out;
  for (size_t at = 0; at < data.size(); at += 8192) {
    const auto end = data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), at + 8192));
    const Bytes b = Stored(Bytes(data.begin() + static_cast<ptrdiff_t>(at), end));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}
// One run of directory entries whose inodes all sit in the inode table's
// first block at the given offsets.
struct Child {
  std::string name;
  uint16_t offset;
  uint16_t storedNameSize;  // normally name.size() - 1
};
Bytes DirRun(const std::vector<Child>& kids) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(kids.size() - 1));
  Put32(b, 0);
  Put32(b, 10);
  for (const Child& k : kids) {
    Put16(b, k.offset);
    Put16(b, 1);
    Put16(b, 2);
    Put16(b, k.storedNameSize);
    PutText(b, k.name);
  }
  return b;
}
Bytes DirRun(std::initializer_list<std::pair<std::string, uint16_t>> kids) {
  std::vector<Child> v;
  for (const auto& [n, o] : kids) v.push_back({n, o, static_cast<uint16_t>(n.size() - 1)});
  return DirRun(v);
}

// The superblock, then the inode and directory tables (the directory table
// first when dirFirst, so that the inode table ends the document).
struct Image {
  uint16_t compression = 1;
  uint16_t major = 4;
  uint16_t minor = 0;
  uint32_t blockSize = 131072;
  uint64_t rootRef = 0;
  bool dirFirst = false;
  Bytes inodeTable;  // whole metadata blocks
  Bytes dirTable;
  Bytes Build() const {
    Bytes b;
    Put32(b, 0x73717368);
    Put32(b, 1);
    Put32(b, 0);
    Put32(b, blockSize);
    Put32(b, 0);
    Put16(b, compression);
    Put16(b, 17);
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, major);
    Put16(b, minor);
    Put64(b, rootRef);
    const uint64_t total = 96 + inodeTable.size() + dirTable.size();
    Put64(b, total);
    for (int i = 0; i < 2; ++i) Put64(b, total);
    const uint64_t inodesAt = dirFirst ? 96 + dirTable.size() : 96;
    Put64(b, inodesAt);
    Put64(b, dirFirst ? 96 : 96 + inodeTable.size());
    for (int i = 0; i < 2; ++i) Put64(b, total);
    const Bytes& first = dirFirst ? dirTable : inodeTable;
    const Bytes& second = dirFirst ? inodeTable : dirTable;
    b.insert(b.end(), first.begin(), first.end());
    b.insert(b.end(), second.begin(), second.end());
    return b;
  }
};

class SquashfsTest : public TempDirTest {
 protected:
  std::shared_ptr<document::Document> Doc(const Bytes& b) {
    auto d = document::Document::Open(tmp_.Write("img" + std::to_string(n_++), b));
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  // The walk's entries.
  Result<std::vector<Entry>> Walk(const Image& img, int64_t pathBytesCap = FS::kPathBytesCap) {
    auto doc = Doc(img.Build());
    auto fs = Open(*doc);
    if (!fs) return kit::Fail("open: " + fs.error().message());
    return fs->Walk(pathBytesCap);
  }
  // The walk's paths, or "error: ..." as the only element.
  std::vector<std::string> Paths(const Image& img, int64_t pathBytesCap = FS::kPathBytesCap) {
    auto list = Walk(img, pathBytesCap);
    if (!list) return {"error: " + list.error().message()};
    std::vector<std::string> out;
    for (const Entry& e : *list) out.push_back(e.Path);
    return out;
  }
  int n_ = 0;
};

TEST_F(SquashfsTest, OpenChecksTheSuperblock) {
  Image ok;
  Bytes good = ok.Build();
  Bytes sqsh = good;
  PutText(sqsh, "");
  std::copy_n("sqsh", 4, sqsh.begin());
  Image v31;
  v31.major = 3;
  v31.minor = 1;
  Bytes over = good;
  over[40] = static_cast<uint8_t>(good.size() + 1);
  const struct {
    Bytes image;
    std::string want;
  } cases[] = {
      {Bytes(95, 0), "superblock: short read"},
      {sqsh, "bad magic 0x68737173 (want 0x73717368)"},
      {v31.Build(), "unsupported squashfs version 3.1 (only 4.x)"},
      {over, "superblock bytes_used=" + std::to_string(good.size() + 1) + " exceeds document size=" +
                 std::to_string(good.size())},
  };
  for (const auto& c : cases) {
    auto fs = Open(*Doc(c.image));
    ASSERT_FALSE(fs.has_value()) << c.want;
    EXPECT_EQ(fs.error().message(), c.want);
  }
  Image v45;
  v45.minor = 5;
  EXPECT_TRUE(Open(*Doc(v45.Build())).has_value());
  EXPECT_TRUE(Open(*Doc(good)).has_value());  // bytes_used equal to the size
}

TEST_F(SquashfsTest, CompressionNames) {
  const std::pair<uint16_t, std::string> cases[] = {{0, "unknown(0)"}, {1, "gzip"}, {2, "lzma"}, {3, "lzo"},
                                                    {4, "xz"},         {5, "lz4"},  {6, "zstd"}, {7, "unknown(7)"}};
  for (const auto& [id, name] : cases) {
    Image img;
    img.compression = id;
    auto fs = Open(*Doc(img.Build()));
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ(fs->CompressionName(), name);
    EXPECT_EQ(fs->Superblock().CompressionID, id);
  }
}

// A root directory listing the given run, with the children's inodes after
// the root's in the first inode block.
Image Tree(const Bytes& childInodes, const Bytes& run) {
  Image img;
  Bytes inodes;
  DirInode(inodes, 1, 0, 0, static_cast<uint16_t>(run.size()));
  inodes.insert(inodes.end(), childInodes.begin(), childInodes.end());
  img.inodeTable = Stored(inodes);
  img.dirTable = Stored(run);
  return img;
}

TEST_F(SquashfsTest, MetadataBlocks) {
  // Root inode at 0 with an empty listing.
  Bytes root;
  DirInode(root, 1, 0, 0, 0);
  auto withBlock = [&](Bytes block) {
    Image img;
    img.inodeTable = std::move(block);
    return img;
  };
  Bytes padded = root;
  padded.resize(8192, 0);
  Bytes cap = root;
  cap.resize(8208, 0);
  Bytes over = root;
  over.resize(8209, 0);
  Image lzoStored = withBlock(Stored(root));
  lzoStored.compression = 3;
  Image lzoPacked = withBlock(Compressed(root));
  lzoPacked.compression = 3;
  Image atLastByte;  // the block header starts at the document's last byte
  atLastByte.inodeTable = {0x00};
  // The root inode starts the second block; its reference points at the
  // end of the first (8 bytes): reading moves on to the next block.
  Image atBlockEnd = withBlock(Stored(Bytes(8, 0xEE)));
  {
    const Bytes second = Stored(root);
    atBlockEnd.inodeTable.insert(atBlockEnd.inodeTable.end(), second.begin(), second.end());
  }
  atBlockEnd.rootRef = 8;
  Image pastBlockEnd = atBlockEnd;
  pastBlockEnd.rootRef = 9;
  const struct {
    Image img;
    std::vector<std::string> want;
  } cases[] = {
      {withBlock(Stored(root)), {"/"}},
      {withBlock(Stored(padded)), {"/"}},  // a stored block of 8192 bytes
      {withBlock(Compressed(root)), {"/"}},
      {withBlock(Compressed(cap)), {"/"}},
      {withBlock(Compressed(over)), {"error: root inode: decompressed block exceeds cap 8208"}},
      {withBlock({0x00, 0x00}), {"error: root inode: metadata block size 0 invalid"}},
      {withBlock({0x00, 0x80}), {"error: root inode: metadata block size 0 invalid"}},
      {withBlock({0x01, 0x20}), {"error: root inode: metadata block size 8193 invalid"}},
      {atLastByte, {"error: root inode: metadata block offset 96 out of range"}},
      {atBlockEnd, {"/"}},
      {pastBlockEnd, {"error: root inode: inode intra-block offset 9 > block length 8"}},
      {lzoStored, {"/"}},
      {lzoPacked, {"error: root inode: compressor \"lzo\" not implemented in this build"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Paths(cases[i].img), cases[i].want) << i;
}

// An image compressed with the given compressor whose inode table is one
// metadata block of the given compressed bytes.
Image Packed(uint16_t compression, const Bytes& packed) {
  Image img;
  img.compression = compression;
  Put16(img.inodeTable, static_cast<uint16_t>(packed.size()));
  img.inodeTable.insert(img.inodeTable.end(), packed.begin(), packed.end());
  return img;
}

// An xz stream of data (LZMA2 with a 4 KiB dictionary) whose block header
// then claims a dictionary of the given properties byte (40: 4 GiB - 1),
// its checksum made good again.
Bytes XzClaimingDictionary(const Bytes& data, uint8_t dictByte) {
  lzma_options_lzma opt;
  EXPECT_FALSE(lzma_lzma_preset(&opt, 0));
  opt.dict_size = 4096;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(data.size() + 256);
  size_t n = 0;
  EXPECT_EQ(lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC32, nullptr, data.data(),
                                      data.size(), out.data(), &n, out.size()),
            LZMA_OK);
  out.resize(n);
  // Block header after the 12-byte stream header: size, flags, the
  // optional sizes (7-bit varints), then the one filter: id 0x21, 1, dict.
  const size_t at = 12, size = (size_t{out[at]} + 1) * 4;
  size_t i = at + 2;
  for (const uint8_t bit : {0x40, 0x80}) {
    if (out[at + 1] & bit) {
      while (out[i] & 0x80) ++i;
      ++i;
    }
  }
  EXPECT_EQ(out[i], 0x21);
  EXPECT_EQ(out[i + 1], 1);
  out[i + 2] = dictByte;
  const uint32_t crc = lzma_crc32(out.data() + at, size - 4, 0);
  for (int k = 0; k < 4; ++k) out[at + size - 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (8 * k));
  return out;
}

// A zstd frame holding data in one raw block, declaring a window of 2^log
// bytes and no content size.
Bytes ZstdClaimingWindow(const Bytes& data, int log) {
  Bytes b = {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<uint8_t>((log - 10) << 3)};
  const uint32_t head = static_cast<uint32_t>(data.size() << 3) | 1;  // last block, raw
  for (int k = 0; k < 3; ++k) b.push_back(static_cast<uint8_t>(head >> (8 * k)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST_F(SquashfsTest, DecodersRefuseHugeWindows) {
  // A metadata block decodes to at most 8208 bytes, yet a decoder sets up
  // the dictionary or window its stream header asks for: a few bytes could
  // make it ask for gigabytes.
  Bytes root;
  DirInode(root, 1, 0, 0, 0);
  const struct {
    Image img;
    std::vector<std::string> want;
  } cases[] = {
      {Packed(4, XzClaimingDictionary(root, 0)), {"/"}},  // 4 KiB
      {Packed(4, XzClaimingDictionary(root, 22)), {"/"}},  // 8 MiB, the size of xz's default preset
      {Packed(4, XzClaimingDictionary(root, 40)), {"error: root inode: xz: memory limit exceeded"}},
      {Packed(6, ZstdClaimingWindow(root, 10)), {"/"}},
      {Packed(6, ZstdClaimingWindow(root, 23)), {"/"}},
      {Packed(6, ZstdClaimingWindow(root, 27)),
       {"error: root inode: zstd: Frame requires too much memory for decoding"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Paths(cases[i].img), cases[i].want) << i;
}

TEST_F(SquashfsTest, DecoderFailures) {
  // Compressed root blocks that do not decode: a stream that cannot start
  // (its header is bad) fails with the "init" prefix; a broken stream fails
  // with the decoder's own error.
  Bytes root;
  DirInode(root, 1, 0, 0, 0);
  const Bytes good = Compressed(root);
  Bytes z(good.begin() + 2, good.end());  // the zlib stream alone
  auto with = [&](std::initializer_list<uint8_t> head, size_t keep = SIZE_MAX) {
    Bytes b = z;
    std::copy(head.begin(), head.end(), b.begin());
    if (keep < b.size()) b.resize(keep);
    return Packed(1, b);
  };
  Bytes corrupt = z;
  corrupt[corrupt.size() - 1] ^= 0xFF;  // the Adler-32 check
  const struct {
    Image img;
    std::string want;
  } cases[] = {
      {with({0x78}, 1), "zlib init: unexpected EOF"},
      {with({0x77, 0x09}), "zlib init: zlib: invalid header"},  // method 7
      {with({0x78, 0x9D}), "zlib init: zlib: invalid header"},  // header check
      {with({0x88, 0x1C}), "zlib init: zlib: invalid header"},  // a window of 2^16
      {with({0x78, 0xBB}), "zlib init: zlib: dictionary required"},
      {with({0x78, 0xDA}, 6), "unexpected EOF"},
      {Packed(1, corrupt), "zlib: incorrect data check"},
      {Packed(4, Bytes(20, 0x55)), "xz init: xz: invalid header magic bytes"},
      {Packed(6, Bytes(20, 0x55)), "zstd: Unknown frame descriptor"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Paths(cases[i].img), std::vector<std::string>{"error: root inode: " + cases[i].want}) << i;
}

TEST_F(SquashfsTest, InodesAndListings) {
  auto file = [](uint32_t size, uint32_t frag, int blocks) {
    Bytes b;
    FileInode(b, 2, size, frag, blocks);
    return b;
  };
  auto link = [](size_t n) {
    Bytes b;
    SymlinkInode(b, 2, std::string(n, 'x'));
    return b;
  };
  const std::string name256(256, 'n');
  Image rootFile;
  FileInode(rootFile.inodeTable, 1, 0, 0xFFFFFFFF, 0);
  rootFile.inodeTable = Stored(rootFile.inodeTable);
  Image selfList = Tree({}, DirRun({{"loop", 0}}));
  Image zeroBlock = Tree(file(10, 0xFFFFFFFF, 1), DirRun({{"f", 32}}));
  // Without a fragment the tail is a sixth block whose size is missing: the
  // block list runs past the inode table, which ends the document.
  Image shortList = Tree(file(5 * 131072 + 1, 0xFFFFFFFF, 5), DirRun({{"f", 32}}));
  shortList.dirFirst = true;
  Image fullList = Tree(file(5 * 131072 + 1, 7, 5), DirRun({{"f", 32}}));
  fullList.dirFirst = true;
  const std::string end = std::to_string(shortList.Build().size());
  zeroBlock.blockSize = 0;
  const struct {
    Image img;
    std::vector<std::string> want;
  } cases[] = {
      {rootFile, {"error: root is not a directory (type \"file\")"}},
      {Tree({}, {}), {"/"}},
      {Tree(file(5 * 131072 + 1, 0xFFFFFFFF, 6), DirRun({{"f", 32}})), {"/", "/f"}},
      {fullList, {"/", "/f"}},
      {shortList, {"error: //f: metadata block offset " + end + " out of range"}},
      {zeroBlock, {"error: //f: invalid block size 0"}},
      {Tree(link(4096), DirRun({{"l", 32}})), {"/", "/l"}},
      {Tree(link(4097), DirRun({{"l", 32}})), {"error: //l: symlink target length 4097 too large"}},
      {Tree(file(1, 0, 0), DirRun({Child{name256, 32, 255}})), {"/", "/" + name256}},
      {Tree(file(1, 0, 0), DirRun({Child{name256 + "n", 32, 256}})),
       {"error: directory entry name_size 256 too large"}},
      {Tree(file(1, 0, 0), DirRun({Child{"x", 32, 65535}})), {"error: directory entry name_size 65535 too large"}},
      // Names are listed as the image holds them, never cleaned into
      // other paths.
      {Tree(file(1, 0, 0), DirRun({{"..", 32}, {".", 32}, {"a/./b", 32}, {"a/../../etc/shadow", 32}, {"/", 32}})),
       {"/", "/.", "/..", "//", "/a/../../etc/shadow", "/a/./b"}},
      {Tree({}, DirRun({{"gone", 4000}})), {"error: //gone: inode intra-block offset 4000 > block length 32"}},
      {selfList, {"error: directory depth exceeds 64 \u2014 possible cycle"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Paths(cases[i].img), cases[i].want) << i;
}

TEST_F(SquashfsTest, DeepTreesAreWalkedWithoutRecursion) {
  // A chain of directories each holding the next: 64 levels below the root
  // are listed, 65 fail. Every directory's listing names the inode after it.
  for (int levels : {64, 65}) {
    Bytes inodes, dirs;
    for (int i = 0; i <= levels; ++i) {
      const bool last = i == levels;
      const Bytes run = DirRun({{"d", static_cast<uint16_t>((i + 1) * 32)}});
      DirInode(inodes, static_cast<uint32_t>(i + 1), 0, static_cast<uint16_t>(dirs.size()),
               last ? 0 : static_cast<uint16_t>(run.size()));
      if (!last) dirs.insert(dirs.end(), run.begin(), run.end());
    }
    Image img;
    img.inodeTable = Stored(inodes);
    img.dirTable = Stored(dirs);
    auto paths = Paths(img);
    if (levels == 64) {
      EXPECT_EQ(paths.size(), 65u);
    } else {
      EXPECT_EQ(paths, std::vector<std::string>{"error: directory depth exceeds 64 \u2014 possible cycle"});
    }
  }
}

TEST_F(SquashfsTest, ExtendedInodes) {
  // An empty extended root directory with one index record.
  auto extRoot = [](uint32_t indexNameSize) {
    Bytes b;
    Header(b, 8, 0755, 1);
    Put32(b, 2);
    Put32(b, 3);  // empty listing
    Put32(b, 0);
    Put32(b, 1);
    Put16(b, 1);
    Put16(b, 0);
    Put32(b, 0xFFFFFFFF);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, indexNameSize);
    b.resize(b.size() + std::min<uint32_t>(indexNameSize, 300) + 1, 'i');
    Image img;
    img.inodeTable = Stored(b);
    return img;
  };
  auto extFile = [](uint64_t size) {
    Bytes b;
    Header(b, 9, 0644, 2);
    Put64(b, 0);
    Put64(b, size);
    Put64(b, 0);
    Put32(b, 1);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0xFFFFFFFF);
    return Tree(b, DirRun({{"f", 32}}));
  };
  const uint64_t max = uint64_t{1} << 48;
  const struct {
    Image img;
    std::vector<std::string> want;
  } cases[] = {
      {extRoot(256), {"/"}},
      {extRoot(257), {"error: root inode: dir index name_size too large: 257"}},
      // 2^48 bytes pass the size test; the block count is then too large.
      {extFile(max), {"error: //f: unreasonable block count " + std::to_string(max / 131072)}},
      {extFile(max + 1), {"error: //f: unreasonable file size " + std::to_string(max + 1)}},
      // Sizes with the top bit set are no negative numbers.
      {extFile(uint64_t{1} << 63), {"error: //f: unreasonable file size 9223372036854775808"}},
      {extFile(~uint64_t{0}), {"error: //f: unreasonable file size 18446744073709551615"}},
      {extFile(3), {"/", "/f"}},  // fragment 0: no blocks
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Paths(cases[i].img), cases[i].want) << i;
}

TEST_F(SquashfsTest, ExtendedSymlinks) {
  Bytes ext;
  SymlinkInode(ext, 2, "../target", true);
  auto got = Walk(Tree(ext, DirRun({{"l", 32}})));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Entry& l = (*got)[1];
  EXPECT_EQ(l.Path, "/l");
  EXPECT_EQ(l.Type, "symlink");
  EXPECT_EQ(l.LinkTarget, "../target");
  EXPECT_EQ(l.Size, 9);
  EXPECT_EQ(l.Mode, 0777);
  EXPECT_EQ(l.InodeNumber, 2u);
  // The extended-attribute index after the target is read too: cut from
  // the end of the inode table (which ends the document), the inode fails.
  Image cut = Tree(Bytes(ext.begin(), ext.end() - 4), DirRun({{"l", 32}}));
  cut.dirFirst = true;
  const std::string end = std::to_string(cut.Build().size());
  EXPECT_EQ(Paths(cut), std::vector<std::string>{"error: //l: metadata block offset " + end + " out of range"});
  // Extended and basic symlinks share the target cap.
  Bytes long4097;
  SymlinkInode(long4097, 2, std::string(4097, 't'), true);
  EXPECT_EQ(Paths(Tree(long4097, DirRun({{"l", 32}}))),
            std::vector<std::string>{"error: //l: symlink target length 4097 too large"});
}

TEST_F(SquashfsTest, DirectoryRuns) {
  Bytes file;
  FileInode(file, 2, 1, 0, 0);
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // A stored count of 0xFFFFFFFF is 0 entries in 32 bits: the run is its
  // header alone and the next run follows it directly.
  const Bytes none = DirRun(std::vector<Child>{});
  ASSERT_EQ(none.size(), 12u);
  EXPECT_EQ(none[0], 0xFF);
  const struct {
    Bytes run;
    std::vector<std::string> want;
  } cases[] = {
      {none, {"/"}},
      {concat({none, DirRun({{"a", 32}})}), {"/", "/a"}},
      {concat({DirRun({{"a", 32}}), none, DirRun({{"b", 32}, {"c", 32}})}), {"/", "/a", "/b", "/c"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Paths(Tree(file, cases[i].run)), cases[i].want) << i;
}

TEST_F(SquashfsTest, EmptyRunsAreBounded) {
  // A run header with the count 0xFFFFFFFF lists nothing, so an extended
  // directory's 4 GiB listing can be nothing but such headers, read in
  // seconds from a few megabytes of compressed 0xFF bytes, and every
  // directory naming another offset of it reads it again. Each run that
  // mksquashfs writes lists at least one entry, so a walk never needs more
  // runs than it may list entries.
  constexpr uint32_t kCap = 1048576;
  const Bytes ff = Compressed(Bytes(8192, 0xFF));
  // The directory table: blocks of 0xFF bytes (all of it run headers of
  // no entries, from any offset), then the root's listing.
  auto image = [&](std::initializer_list<uint32_t> runs) {
    const size_t blocks = size_t{kCap} * 12 / 8192 + 2;
    Image img;
    for (size_t k = 0; k < blocks; ++k) img.dirTable.insert(img.dirTable.end(), ff.begin(), ff.end());
    const auto rootAt = static_cast<uint32_t>(img.dirTable.size());
    std::vector<Child> kids;
    Bytes inodes;
    ExtDirInode(inodes, 1, rootAt, 0, 0);  // its size is set below
    uint16_t off = 0;
    for (const uint32_t n : runs) {
      kids.push_back({std::string(1, static_cast<char>('a' + kids.size())), static_cast<uint16_t>(inodes.size()), 0});
      ExtDirInode(inodes, static_cast<uint32_t>(kids.size() + 1), 0, off++, n * 12);
    }
    const Bytes run = DirRun(kids);
    Bytes root;
    ExtDirInode(root, 1, rootAt, 0, static_cast<uint32_t>(run.size()));
    std::copy(root.begin(), root.end(), inodes.begin());
    img.inodeTable = Stored(inodes);
    const Bytes listing = Stored(run);
    img.dirTable.insert(img.dirTable.end(), listing.begin(), listing.end());
    return img;
  };
  const struct {
    Image img;
    std::vector<std::string> want;
  } cases[] = {
      // The root's own run and kCap - 1 empty ones.
      {image({kCap - 1}), {"/", "/a"}},
      {image({kCap}), {"error: directory run cap 1048576 exceeded"}},
      // The bound is the walk's, not one directory's.
      {image({kCap / 2, kCap / 2 - 1}), {"/", "/a", "/b"}},
      {image({kCap / 2, kCap / 2}), {"error: directory run cap 1048576 exceeded"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Paths(cases[i].img), cases[i].want) << i;
}

TEST_F(SquashfsTest, EntryCaps) {
  // One extended root directory listing n entries named "a" in one run,
  // all the same file inode, the listing spread over stored blocks.
  auto rootListing = [](uint32_t n) {
    Bytes run;
    Put32(run, n - 1);
    Put32(run, 0);
    Put32(run, 10);
    for (uint32_t i = 0; i < n; ++i) {
      Put16(run, 40);  // the file after the 40-byte root inode
      Put16(run, 0);
      Put16(run, 2);
      Put16(run, 0);
      run.push_back('a');
    }
    Image img;
    Bytes inodes;
    ExtDirInode(inodes, 1, 0, 0, static_cast<uint32_t>(run.size()));
    EXPECT_EQ(inodes.size(), 40u);
    FileInode(inodes, 2, 1, 0, 0);
    img.inodeTable = Stored(inodes);
    img.dirTable = StoredBlocks(run);
    return img;
  };
  constexpr uint32_t kCap = 1048576;
  // A listing at the cap is read; the root and its entries then pass the
  // cap of the whole walk.
  EXPECT_EQ(Paths(rootListing(kCap)), std::vector<std::string>{"error: entry cap 1048576 exceeded"});
  EXPECT_EQ(Paths(rootListing(kCap + 1)), std::vector<std::string>{"error: directory entry cap 1048576 exceeded"});
  auto under = Walk(rootListing(kCap - 1));
  ASSERT_TRUE(under.has_value()) << under.error().message();
  EXPECT_EQ(under->size(), size_t{kCap});
}

TEST_F(SquashfsTest, PathBytesCap) {
  // "/" (1) + "/a" (2) + "/bb" (3) + "/bb/c" (5) = 11 bytes of paths.
  Bytes inodes, dirs;
  const Bytes rootRun = DirRun({{"a", 32}, {"bb", 72}});
  const Bytes subRun = DirRun({{"c", 48}});
  DirInode(inodes, 1, 0, 0, static_cast<uint16_t>(rootRun.size()));
  Header(inodes, 6, 0644, 9);  // a FIFO: the header alone
  FileInode(inodes, 2, 1, 0, 0);  // at 48, padded to 72 below
  inodes.resize(72, 0);
  DirInode(inodes, 3, 0, static_cast<uint16_t>(rootRun.size()), static_cast<uint16_t>(subRun.size()));
  Bytes tree;
  tree.insert(tree.end(), rootRun.begin(), rootRun.end());
  tree.insert(tree.end(), subRun.begin(), subRun.end());
  Image img;
  img.inodeTable = Stored(inodes);
  img.dirTable = Stored(tree);
  const struct {
    int64_t cap;
    std::vector<std::string> want;
  } cases[] = {
      {FS::kPathBytesCap, {"/", "/a", "/bb", "/bb/c"}},
      {11, {"/", "/a", "/bb", "/bb/c"}},
      {10, {"error: path bytes cap 10 exceeded"}},
      {3, {"error: path bytes cap 3 exceeded"}},
      {1, {"error: path bytes cap 1 exceeded"}},
      {0, {"error: path bytes cap 0 exceeded"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths(img, c.cap), c.want) << c.cap;
  auto all = Walk(img);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string_view> types;
  for (const Entry& e : *all) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string_view>{"dir", "special", "dir", "file"}));
}

TEST_F(SquashfsTest, LinkTargetBytesCap) {
  // One symlink inode named by many entries is copied into every one of
  // them: 1,048,575 names for a 4096-byte target would hold 4 GiB. The
  // targets' bytes are bounded like the paths' (here 3 x 10 bytes).
  Bytes link;
  SymlinkInode(link, 2, "0123456789");
  const Image img = Tree(link, DirRun({{"a", 32}, {"b", 32}, {"c", 32}}));
  const struct {
    int64_t cap;
    std::vector<std::string> want;
  } cases[] = {
      {FS::kPathBytesCap, {"/", "/a", "/b", "/c"}},
      {30, {"/", "/a", "/b", "/c"}},
      {29, {"error: link target bytes cap 29 exceeded"}},
      {9, {"error: link target bytes cap 9 exceeded"}},  // at "/a", whose path (3 bytes so far) fits
  };
  for (const auto& c : cases) EXPECT_EQ(Paths(img, c.cap), c.want) << c.cap;
}

TEST_F(SquashfsTest, ListingsThatCannotAllBeListedFailOnceRead) {
  // Every entry of a listing that is read is listed at least once, so once
  // the listings read hold as many entries as the walk may list (the root
  // takes one place), the walk fails with the entry cap there, before it
  // reads more listings: nested directories of a million names each would
  // otherwise all be held at once. Here the root holds "d1", whose listing
  // holds "d2" and 600,000 files; d2 lists 600,000 entries, the first one
  // unreadable. Without the early check the walk would reach that entry
  // first and report it.
  constexpr uint32_t kMany = 600000;
  // One run: the first entry, then `files` entries "f" naming the file.
  auto run = [](std::string_view first, uint16_t firstAt, uint32_t files) {
    Bytes b;
    Put32(b, files);  // the entry count minus one
    Put32(b, 0);
    Put32(b, 10);
    auto entry = [&](std::string_view name, uint16_t at) {
      Put16(b, at);
      Put16(b, 0);
      Put16(b, 2);
      Put16(b, static_cast<uint16_t>(name.size() - 1));
      PutText(b, name);
    };
    entry(first, firstAt);
    for (uint32_t i = 0; i < files; ++i) entry("f", 112);
    return b;
  };
  const Bytes rootRun = DirRun({{"d1", 32}});
  const Bytes d1Run = run("d2", 72, kMany);
  const Bytes d2Run = run("gone", 4000, kMany - 1);
  Bytes dirs = rootRun;
  const auto d1At = static_cast<uint32_t>(dirs.size());
  dirs.insert(dirs.end(), d1Run.begin(), d1Run.end());
  const auto d2At = static_cast<uint32_t>(dirs.size());
  dirs.insert(dirs.end(), d2Run.begin(), d2Run.end());
  // The table is cut into stored blocks of 8192 bytes (8194 with their
  // headers): a listing at byte `at` starts in block at / 8192.
  auto extDir = [](Bytes& b, uint32_t ino, uint32_t at, size_t size) {
    ExtDirInode(b, ino, at / 8192 * 8194, static_cast<uint16_t>(at % 8192), static_cast<uint32_t>(size));
  };
  // Root at 0, d1 at 32, d2 at 72, the file at 112.
  Bytes inodes;
  DirInode(inodes, 1, 0, 0, static_cast<uint16_t>(rootRun.size()));
  extDir(inodes, 2, d1At, d1Run.size());
  extDir(inodes, 3, d2At, d2Run.size());
  ASSERT_EQ(inodes.size(), 112u);
  FileInode(inodes, 4, 1, 0, 0);
  Image img;
  img.inodeTable = Stored(inodes);
  img.dirTable = StoredBlocks(dirs);
  EXPECT_EQ(Paths(img), std::vector<std::string>{"error: entry cap 1048576 exceeded"});
  // With fewer files in d2 everything fits, and the bad entry is reached.
  Bytes fewer = dirs;
  fewer.resize(d2At + 12 + 8 + 4);  // d2's run header and its first entry only
  fewer[d2At] = 0;  // a run of one entry
  fewer[d2At + 1] = fewer[d2At + 2] = fewer[d2At + 3] = 0;
  Bytes fewerInodes;
  DirInode(fewerInodes, 1, 0, 0, static_cast<uint16_t>(rootRun.size()));
  extDir(fewerInodes, 2, d1At, d1Run.size());
  extDir(fewerInodes, 3, d2At, 12 + 8 + 4);
  FileInode(fewerInodes, 4, 1, 0, 0);
  Image ok;
  ok.inodeTable = Stored(fewerInodes);
  ok.dirTable = StoredBlocks(fewer);
  EXPECT_EQ(Paths(ok), std::vector<std::string>{"error: /d1/d2/gone: inode intra-block offset 4000 > block length 144"});
}

// ---- Real images ----

struct Listed {
  char type;
  std::string perms, owner, size, time, target;
};

std::string Perms(char type, uint16_t mode) {
  std::string s(1, type);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 01) ? 't' : 'T';
  return s;
}

// The uid/gid table of an image made with -noId: one stored block.
std::vector<uint32_t> Ids(const Bytes& img, const Superblock& sb) {
  std::vector<uint32_t> ids;
  auto at = [&](uint64_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | img.at(off + static_cast<uint64_t>(i));
    return v;
  };
  const uint64_t block = at(sb.IDTableStart, 8);
  EXPECT_TRUE(at(block, 2) & 0x8000);
  for (uint16_t i = 0; i < sb.IDCount; ++i) ids.push_back(static_cast<uint32_t>(at(block + 2 + 4u * i, 4)));
  return ids;
}

class SquashfsImageTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!testkit::HaveTool("mksquashfs") || !testkit::HaveTool("unsquashfs")) GTEST_SKIP() << "squashfs-tools";
    const std::string t = dir_ + "/tree";
    testkit::Shell("mkdir -p " + t + "/sub/deep " + t + "/empty && echo hello > " + t + "/a.txt && head -c 300000 /dev/urandom > " + t +
                   "/sub/big.bin && printf x > " + t + "/sub/deep/one && ln -s a.txt " + t + "/link && ln -s ../" +
                   std::string(200, 'z') + " " + t + "/sub/long && touch -h -d '2020-01-02 03:04:05' " + t + "/a.txt " + t +
                   "/link && chmod 4750 " + t + "/sub/big.bin && chmod 1777 " + t + "/empty && chown 1234:5678 " + t +
                   "/a.txt " + t + "/sub");
  }
  // mksquashfs with the given compressor; the image's bytes.
  Bytes Make(const std::string& comp) {
    const std::string img = dir_ + "/img-" + comp;
    testkit::Shell("mksquashfs " + dir_ + "/tree " + img + " -comp " + comp +
                   " -noId -quiet -no-progress -p 'dev c 0640 12 34 1 2' -p 'blk b 0600 0 0 8 1'"
                   " -p 'fifo i 0600 7 8 f' -p 'sock i 0644 9 9 s' >/dev/null");
    return testkit::ReadBytes(img);
  }
  std::map<std::string, Listed> Unsquashfs(const std::string& comp) {
    std::map<std::string, Listed> out;
    std::istringstream in(testkit::RunOk("TZ=UTC unsquashfs -lln -n " + dir_ + "/img-" + comp));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      Listed l;
      ls >> l.perms >> l.owner >> l.size;
      if (l.perms.size() != 10) continue;
      l.type = l.perms[0];
      if (l.type == 'c' || l.type == 'b') {
        std::string minor;
        ls >> minor;
        l.size += " " + minor;
      }
      std::string date, clock, path;
      ls >> date >> clock >> path;
      l.time = date + " " + clock;
      std::string arrow;
      if (ls >> arrow) std::getline(ls >> std::ws, l.target);
      path = path.substr(std::string("squashfs-root").size());
      out[path.empty() ? "/" : path] = l;
    }
    return out;
  }
};

TEST_F(SquashfsImageTest, ListingMatchesUnsquashfs) {
  for (const std::string comp : {"gzip", "xz", "zstd"}) {
    SCOPED_TRACE(comp);
    const Bytes img = Make(comp);
    auto doc = document::Document::Open(dir_ + "/img-" + comp);
    ASSERT_TRUE(doc.has_value());
    auto fs = Open(**doc);
    ASSERT_TRUE(fs.has_value()) << fs.error().message();
    EXPECT_EQ(fs->CompressionName(), comp);
    const Superblock sb = fs->Superblock();
    EXPECT_EQ(sb.BlockSize, 131072u);
    EXPECT_LE(sb.BytesUsed, img.size());
    auto list = fs->Walk();
    ASSERT_TRUE(list.has_value()) << list.error().message();
    const std::vector<uint32_t> ids = Ids(img, sb);
    const auto peer = Unsquashfs(comp);
    ASSERT_EQ(list->size(), peer.size());
    EXPECT_EQ(list->size(), 13u);
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.Path < b.Path; }));
    for (const Entry& e : *list) {
      SCOPED_TRACE(e.Path);
      auto it = peer.find(e.Path);
      ASSERT_NE(it, peer.end());
      const Listed& p = it->second;
      const char type = e.Type == "dir" ? 'd' : e.Type == "file" ? '-' : e.Type == "symlink" ? 'l' : p.type;
      if (e.Type == "special") {
        EXPECT_NE(std::string("cbps").find(p.type), std::string::npos);
      }
      EXPECT_EQ(Perms(type, e.Mode), p.perms);
      ASSERT_LT(e.UID, ids.size());
      ASSERT_LT(e.GID, ids.size());
      EXPECT_EQ(std::to_string(ids[e.UID]) + "/" + std::to_string(ids[e.GID]), p.owner);
      char when[32];
      const time_t t = e.Mtime;
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
      EXPECT_EQ(when, p.time);
      if (e.Type == "file" || e.Type == "symlink") {
        EXPECT_EQ(std::to_string(e.Size), p.size);
      } else {
        EXPECT_EQ(e.Size, 0);
      }
      EXPECT_EQ(e.LinkTarget, p.target);
    }
  }
}

TEST_F(SquashfsImageTest, UndecodedCompressorsFailAtTheFirstBlock) {
  for (const std::string comp : {"lzo", "lz4"}) {
    Make(comp);
    auto doc = document::Document::Open(dir_ + "/img-" + comp);
    ASSERT_TRUE(doc.has_value());
    auto fs = Open(**doc);
    ASSERT_TRUE(fs.has_value());
    auto list = fs->Walk();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(), "root inode: compressor \"" + comp + "\" not implemented in this build");
  }
}

}  // namespace
}  // namespace quillmora::squashfs
