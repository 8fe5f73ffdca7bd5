// Archives of fuzzed entries (names, contents, size hints, write slices):
// the end record and the central directory describe every entry in order,
// each local header carries its name, and its data inflates back to the
// content with the CRC-32 recorded. Small "4 GiB" limits are not reachable
// here, so forced ZIP64 (a hint of -1) stands in for the large forms.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/zip_writer.h"

using namespace quillmora;

namespace {

uint64_t Le(const std::string& s, size_t at, int n) {
  if (at + static_cast<size_t>(n) > s.size()) std::abort();
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::string Inflate(const std::string& zip, size_t at, size_t want) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) std::abort();
  std::string out(want + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + at));
  zs.avail_in = static_cast<uInt>(zip.size() - at);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Item {
    std::string name, content;
    int64_t hint;
  };
  std::vector<Item> items;
  size_t pos = 0;
  while (pos + 3 <= size && items.size() < 8) {
    const size_t name_len = data[pos] % 16, len = data[pos + 1] * 37u, flags = data[pos + 2];
    pos += 3;
    Item it;
    for (size_t i = 0; i < name_len && pos < size; ++i) it.name.push_back(static_cast<char>(data[pos++]));
    for (size_t i = 0; i < len; ++i) it.content.push_back(static_cast<char>(pos < size ? data[pos + i % (size - pos)] : i));
    pos += std::min(len / 37, size - pos);
    it.hint = flags & 1 ? -1 : static_cast<int64_t>(it.content.size());
    items.push_back(std::move(it));
  }
  std::string zip;
  api::ZipWriter z([&](kit::ByteView b) -> kit::Status {
    zip.append(kit::AsText(b));
    return kit::Ok();
  });
  for (const Item& it : items) {
    if (!z.Begin(it.name, it.hint)) std::abort();
    const size_t slice = 1 + it.content.size() % 97;
    for (size_t at = 0; at < it.content.size(); at += slice) {
      if (!z.Write(kit::AsBytes(std::string_view(it.content).substr(at, slice)))) std::abort();
    }
  }
  if (!z.Finish() || z.written() != zip.size()) std::abort();

  // The end record is the last 22 bytes (no comment).
  const size_t end = zip.size() - 22;
  if (Le(zip, end, 4) != 0x06054b50 || Le(zip, end + 10, 2) != items.size()) std::abort();
  size_t cd = Le(zip, end + 16, 4);
  for (const Item& it : items) {
    if (Le(zip, cd, 4) != 0x02014b50) std::abort();
    const uint32_t crc = static_cast<uint32_t>(Le(zip, cd + 16, 4));
    const size_t name_len = Le(zip, cd + 28, 2), extra_len = Le(zip, cd + 30, 2);
    uint64_t comp = Le(zip, cd + 20, 4), full = Le(zip, cd + 24, 4), local = Le(zip, cd + 42, 4);
    if (zip.compare(cd + 46, name_len, it.name) != 0) std::abort();
    if (extra_len > 0) {
      // ZIP64: sizes (both, as announced) and no offset this small.
      if (Le(zip, cd + 46 + name_len, 2) != 1 || full != 0xFFFFFFFF || comp != 0xFFFFFFFF) std::abort();
      full = Le(zip, cd + 50 + name_len, 8);
      comp = Le(zip, cd + 58 + name_len, 8);
    }
    if (full != it.content.size()) std::abort();
    if (Le(zip, local, 4) != 0x04034b50 || zip.compare(local + 30, name_len, it.name) != 0) std::abort();
    const size_t data_at = local + 30 + name_len + Le(zip, local + 28, 2);
    if (Inflate(zip, data_at, it.content.size()) != it.content) std::abort();
    if (crc32_z(0, reinterpret_cast<const Bytef*>(it.content.data()), it.content.size()) != crc) std::abort();
    if (Le(zip, data_at + comp, 4) != 0x08074b50) std::abort();  // the descriptor follows the data
    cd += 46 + name_len + extra_len;
  }
  if (cd != end) std::abort();
  return 0;
}
