/*
 * Pins the JSON form of the superblock and listing records by comparing encoded text, so key
 * order, key presence and number formatting all count.
 */
#include <gtest/gtest.h>

#include "quillmora/squashfs/squashfs.h"

namespace quillmora::squashfs {
namespace {

TEST(SquashfsRecords, FieldOrderAndFullUnsignedValues) {
  Superblock sb;
  sb.Magic = 0x73717368;
  sb.VersionMajor = 4;
  sb.CompressionID = 1;
  sb.BlockSize = 131072;
  sb.ExportTable = 0xFFFFFFFFFFFFFFFFull;  // "none": the full unsigned value
  sb.BytesUsed = 4096;
  // Fields left unset above still appear, as 0.
  EXPECT_EQ(*kit::json::Encode(sb.ToJSON()),
            R"({"Magic":1936814952,"InodeCount":0,"ModTime":0,"BlockSize":131072,"FragCount":0,)"
            R"("CompressionID":1,"BlockLog":0,"Flags":0,"IDCount":0,"VersionMajor":4,"VersionMinor":0,)"
            R"("RootInodeRef":0,"BytesUsed":4096,"IDTableStart":0,"XattrTableStart":0,"InodeTable":0,)"
            R"("DirTable":0,"FragTable":0,"ExportTable":18446744073709551615})");

  // Positional initialisers follow Entry's declaration order. Mode is octal here but decimal in
  // JSON: 0777 is 7*64 + 7*8 + 7 = 511.
  Entry e{"/bin/sh", "symlink", 7, 0777, 0, 0, 4294967295u, 3, 0x2000000040ull, "busybox"};
  EXPECT_EQ(*kit::json::Encode(e.ToJSON()),
            R"({"Path":"/bin/sh","Type":"symlink","Size":7,"Mode":511,"UID":0,"GID":0,)"
            R"("Mtime":4294967295,"InodeNumber":3,"InodeRef":137438953536,"LinkTarget":"busybox"})");
  Entry root{"/", "dir", 0, 0755, 0, 0, 0, 1, 0, ""};
  // An empty target keeps its key, so clients see the same fields for every entry type.
  EXPECT_NE(kit::json::Encode(root.ToJSON())->find(R"("LinkTarget":"")"), std::string::npos);
}

}  // namespace
}  // namespace quillmora::squashfs
