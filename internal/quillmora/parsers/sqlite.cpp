// SQLite 3: the 100-byte database header, and nothing past it. Pages are
// never read, so a database of any size costs one small read.
#include <string>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// A number without a name is kept as bare digits, so the field still shows what the header stores.
std::string sqliteFmtVer(uint8_t v) {
  switch (v) {
    case 1: return "1 (legacy/rollback)";
    case 2: return "2 (WAL)";
    default: return std::to_string(v);
  }
}

// The number packs major * 1000000 + minor * 1000 + patch: 3045001 gives 3, then 3045 % 1000 = 45,
// then 1. The major part has no upper bound, so any 32-bit value splits without an error.
std::string sqliteVersion(uint32_t n) {
  return std::to_string(n) + " (" + std::to_string(n / 1000000) + "." + std::to_string(n / 1000 % 1000) + "." +
         std::to_string(n % 1000) + ")";
}

// Zero, as in an empty database, and numbers above 3 give "unknown"; the number itself is not
// shown.
std::string sqliteTextEncoding(uint32_t v) {
  switch (v) {
    case 1: return "UTF-8";
    case 2: return "UTF-16le";
    case 3: return "UTF-16be";
    default: return "unknown";
  }
}

namespace {
constexpr int64_t kHeader = 100;
// The length is spelled out because the sixteenth byte is zero: a view of the bare literal would
// stop before it and match nothing.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
}  // namespace

Result<Field> ParseSQLite(const document::Document& doc) {
  document::DocCursor cur(doc);
  auto head = cur.ReadExact(0, kHeader);
  if (!head) return kit::Fail("sqlite header too short");
  binfmt::Reader r(*head, binfmt::Endian::Big);
  if (r.Text(16) != kMagic) return kit::Fail("not a SQLite database");

  const uint16_t stored_page = r.U16();
  // 65536 does not fit the two bytes, so the format stores it as 1. Other values pass unchecked,
  // and 0 stays 0.
  const uint32_t page_size = stored_page == 1 ? 65536u : stored_page;
  const uint8_t write_version = r.U8();
  const uint8_t read_version = r.U8();
  const uint8_t reserved = r.U8();
  // Steps over bytes 21 to 23, which get no field. The later seeks skip 48 to 55 and 72 to 91 in
  // the same way.
  r.Seek(24);
  const uint32_t change_counter = r.U32();
  const uint32_t page_count = r.U32();
  const uint32_t freelist_head = r.U32();
  const uint32_t freelist_pages = r.U32();
  const uint32_t schema_cookie = r.U32();
  const uint32_t schema_format = r.U32();
  r.Seek(56);
  const uint32_t encoding = r.U32();
  const uint32_t user_version = r.U32();
  const uint32_t vacuum_mode = r.U32();
  const uint32_t application_id = r.U32();
  r.Seek(92);
  const uint32_t valid_for = r.U32();
  const uint32_t version = r.U32();
  // One test after the last read covers the whole sequence, before any value goes into a field.
  if (!r.ok()) return kit::Fail("sqlite header too short");

  const std::string encoding_name = sqliteTextEncoding(encoding);
  Field root("SQLite", "container", 0, cur.Size(),
             "page=" + std::to_string(page_size) + " pages=" + std::to_string(page_count) + " " + encoding_name);
  auto& c = root.Children;
  // Room for the 5 fields added directly and the 12 added through u32; a new field should raise
  // the number.
  c.reserve(17);
  auto u32 = [&](const char* name, int64_t off, std::string value) {
    c.emplace_back(name, "u32be", off, 4, std::move(value));
  };
  c.emplace_back("magic", "ascii", 0, 16, "SQLite format 3");
  c.emplace_back("page_size", "u16be", 16, 2, std::to_string(page_size));
  c.emplace_back("write_version", "u8", 18, 1, sqliteFmtVer(write_version));
  c.emplace_back("read_version", "u8", 19, 1, sqliteFmtVer(read_version));
  c.emplace_back("reserved_space", "u8", 20, 1, std::to_string(reserved));
  u32("change_counter", 24, std::to_string(change_counter));
  u32("page_count", 28, std::to_string(page_count));
  u32("freelist_head", 32, std::to_string(freelist_head));
  u32("freelist_pages", 36, std::to_string(freelist_pages));
  u32("schema_cookie", 40, std::to_string(schema_cookie));
  u32("schema_format", 44, std::to_string(schema_format));
  u32("text_encoding", 56, encoding_name);
  u32("user_version", 60, std::to_string(user_version));
  u32("vacuum_mode", 64, std::to_string(vacuum_mode));
  u32("application_id", 68, kit::Sprintf("0x%08x", application_id));
  u32("version_valid_for", 92, std::to_string(valid_for));
  u32("sqlite_version", 96, sqliteVersion(version));
  return root;
}

}  // namespace quillmora::parsers
