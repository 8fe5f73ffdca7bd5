// Pieces shared by the picture-metadata scanners (not part of the package's
// interface): the display form of raw bytes and the bounded entry list.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quillmora/document/cursor.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/stego/stego.h"

namespace quillmora::stego::meta {

// Texts shown or kept raw are cut at this many bytes.
inline constexpr size_t kTextCap = 4096;
// A picture yields at most this many entries; the scan stops there.
inline constexpr size_t kEntryCap = 65536;

// The first kTextCap bytes with the control bytes dropped: tab, line feed,
// carriage return, 0x20-0x7E and every byte from 0x80 up are kept as they
// are (the reply replaces what is not UTF-8).
std::string SafeText(kit::ByteView b);
// The first kTextCap bytes, unchanged.
std::string RawText(kit::ByteView b);

class EntryList {
 public:
  bool Full() const { return items_.size() >= kEntryCap; }
  void Add(MetaEntry e) {
    if (!Full()) items_.push_back(std::move(e));
  }
  std::vector<MetaEntry> Take() && { return std::move(items_); }

 private:
  std::vector<MetaEntry> items_;
};

void ScanJPEG(document::DocCursor& cur, EntryList& out);

}  // namespace quillmora::stego::meta
