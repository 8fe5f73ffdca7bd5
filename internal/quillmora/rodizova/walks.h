// The walks of the signature parsers, one enumerator each. A parser that
// walks a chain of records through ScanContext::Walk names its walk here
// (add an enumerator under its family; never reuse one, never number them):
// the memo keeps the walks of different enumerators apart, so two parsers
// that shared one would read each other's answers. A value the step needs
// beyond the position (a byte order, a page size, a depth) is the walk's
// key, not a second enumerator (see ScanContext::Walk). A value or table
// remembered per scan (ScanContext::Once, ScanContext::Table), or the rule
// of the largest value over the slots of an array (ScanContext::RunMax), is
// named by an enumerator here too.
#pragma once

#include <cstdint>

namespace quillmora::rodizova {

enum class WalkKind : uint32_t {
  kNone,

  // ---- archives ----
  kZipEndRecords,    // candidate end records of a ZIP archive, up to the first acceptable one
  kZipLocalHeaders,  // local headers of a ZIP archive without an end record
  kTarHeaders,       // tar headers
  kCpioEntries,      // cpio entries up to the trailer

  // ---- compression ----
  kZstdBlocks,   // zstd blocks up to the frame's last block
  kLz4Blocks,    // LZ4 blocks up to the end mark (key: block checksums present)
  kLzopBlocks,   // lzop blocks up to the first header that does not read
  kLzfseBlocks,  // LZFSE blocks up to the end-of-stream block

  // ---- filesystems ----

  // ---- flash filesystems ----
  kJffs2Nodes,    // JFFS2 nodes from node end to node end (key: big-endian)
  kYaffsObjects,  // YAFFS object headers chunk by chunk (key: page size, spare size, byte order)
  kUbiVolumeHeaders,  // (ScanContext::Table) the valid UBI volume-id headers, with the commonest spacing from each

  // ---- boot, partition, firmware volume ----
  kDmgPropertyLists,  // "<?xml" occurrences up to the first one that holds the blkx key
  kGptEntryEnds,      // largest partition end over the slots of a GPT entry array (a RunMax rule)

  // ---- kernel, text, capture ----

  // ---- bootloaders, router firmware ----

  // ---- vendor firmware, device images ----

  // ---- executables ----

  // ---- images, documents ----
  kPngChunks,      // PNG chunks up to IEND
  kJpegMarkers,    // JPEG marker segments (and scan data) up to EOI
  kGifBlocks,      // GIF extensions and images up to the trailer
  kGifSubBlocks,   // GIF data sub-blocks up to the zero-size block

  // ---- cryptographic ----
  kPemBody,     // (ScanContext::Once) the Base64 check of a PEM body, by its start and end
  kPemEndLine,  // (ScanContext::Once) the end of a PEM END line
};

}  // namespace quillmora::rodizova
