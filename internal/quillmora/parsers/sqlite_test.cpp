#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// Both are defined in sqlite.cpp outside its unnamed namespace. The declarations have to stay
// above the unnamed namespace here too, or they would name other functions and fail to link.
std::string sqliteFmtVer(uint8_t v);
std::string sqliteVersion(uint32_t n);

namespace {

using namespace std::string_literals;

// A 100-byte header: the magic, then the bytes given at their offsets.
std::string Header(std::vector<std::pair<size_t, std::string>> at = {}) {
  // The s suffix keeps the zero byte that ends the magic, so the parts add up to 16 + 84 = 100.
  std::string h = "SQLite format 3\0"s + std::string(84, '\0');
  // Replaces as many bytes as it inserts, so the size stays 100 as long as a value ends inside the
  // header. Where two values overlap, the later one wins.
  for (const auto& [off, bytes] : at) h.replace(off, bytes.size(), bytes);
  return h;
}
// Highest byte first, as the header stores its numbers. The braces build a string of exactly four
// characters, zero bytes included.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class SqliteTest : public ParserDocTest {
 protected:
  // Returns the first field of that name. A missing one marks the test as failed but does not stop
  // it, and the empty string returned lets the remaining checks run.
  std::string Child(const Field& root, std::string_view name) {
    for (const Field& c : root.Children) {
      if (c.Name == name) return c.Value;
    }
    ADD_FAILURE() << "no " << name;
    return {};
  }
};

TEST(SqliteText, VersionsAndFormats) {
  EXPECT_EQ(sqliteVersion(3045001), "3045001 (3.45.1)");
  EXPECT_EQ(sqliteVersion(0), "0 (0.0.0)");
  // The largest 32-bit number: the major part takes all that is left above the millions, 4294,
  // followed by 967 and 295.
  EXPECT_EQ(sqliteVersion(4294967295u), "4294967295 (4294.967.295)");
  EXPECT_EQ(sqliteFmtVer(1), "1 (legacy/rollback)");
  EXPECT_EQ(sqliteFmtVer(2), "2 (WAL)");
  EXPECT_EQ(sqliteFmtVer(3), "3");
}

TEST_F(SqliteTest, EveryField) {
  // The string at 18 fills three one-byte fields in a row: write version 1, read version 2 and 12
  // reserved bytes. The 99 at 48 lies in a stretch the parser skips, so it must not turn up in the
  // list below.
  const std::string h = Header({{16, "\x10\x00"s}, {18, "\x01\x02\x0c"s}, {24, BE32(9)}, {28, BE32(12)},
                                {32, BE32(5)}, {36, BE32(2)}, {40, BE32(3)}, {44, BE32(4)}, {48, BE32(99)},
                                {56, BE32(2)}, {60, BE32(0xFFFFFFFF)}, {64, BE32(1)}, {68, BE32(0xABC)},
                                {92, BE32(9)}, {96, BE32(3040001)}});
  // Pads the document to the 12 pages of 4096 bytes the header claims. The root's length is the
  // document's size, 49152, and is not computed from the page count.
  auto got = ParseSQLite(*Doc(h + std::string(4096 * 12 - 100, 'x')));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(NodeLine(*got), "SQLite|container|0|49152|page=4096 pages=12 UTF-16le");
  // Numbers are read as unsigned, so a user version with all bits set shows as 4294967295, not as
  // -1.
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{
                                  "magic|ascii|0|16|SQLite format 3",
                                  "page_size|u16be|16|2|4096",
                                  "write_version|u8|18|1|1 (legacy/rollback)",
                                  "read_version|u8|19|1|2 (WAL)",
                                  "reserved_space|u8|20|1|12",
                                  "change_counter|u32be|24|4|9",
                                  "page_count|u32be|28|4|12",
                                  "freelist_head|u32be|32|4|5",
                                  "freelist_pages|u32be|36|4|2",
                                  "schema_cookie|u32be|40|4|3",
                                  "schema_format|u32be|44|4|4",
                                  "text_encoding|u32be|56|4|UTF-16le",
                                  "user_version|u32be|60|4|4294967295",
                                  "vacuum_mode|u32be|64|4|1",
                                  "application_id|u32be|68|4|0x00000abc",
                                  "version_valid_for|u32be|92|4|9",
                                  "sqlite_version|u32be|96|4|3040001 (3.40.1)",
                              }));
}

TEST_F(SqliteTest, HeaderValues) {
  struct Case {
    const char* what;
    std::string header;
    const char* field;
    const char* value;
    // Null where the case is about one field and the summary in the root is not compared.
    const char* root;
  } cases[] = {
      {"page size 1 reads 65536", Header({{16, "\x00\x01"s}}), "page_size", "65536", "page=65536 pages=0 unknown"},
      {"page size 0x1000", Header({{16, "\x10\x00"s}}), "page_size", "4096", "page=4096 pages=0 unknown"},
      {"write version 2", Header({{18, "\x02"s}}), "write_version", "2 (WAL)", nullptr},
      {"write version 3", Header({{18, "\x03"s}}), "write_version", "3", nullptr},
      {"encoding 0 of an empty database", Header(), "text_encoding", "unknown", "page=0 pages=0 unknown"},
      {"encoding 1", Header({{56, BE32(1)}, {28, BE32(7)}}), "text_encoding", "UTF-8", "page=0 pages=7 UTF-8"},
      {"encoding 3", Header({{56, BE32(3)}}), "text_encoding", "UTF-16be", nullptr},
      {"encoding 4", Header({{56, BE32(4)}}), "text_encoding", "unknown", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseSQLite(*Doc(c.header));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Child(*got, c.field), c.value);
    if (c.root != nullptr) {
      EXPECT_EQ(got->Value, c.root);
    }
  }
}

TEST_F(SqliteTest, Errors) {
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"99 bytes", Header().substr(0, 99), "sqlite header too short"},
      {"empty", "", "sqlite header too short"},
      {"no zero byte after the magic", "SQLite format 3x" + std::string(84, '\0'), "not a SQLite database"},
      {"another format", std::string(100, 'a'), "not a SQLite database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseSQLite(*Doc(c.data));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Databases the sqlite3 shell makes, beside what it reports of their
// headers through its pragmas (the shell's .dbinfo needs a page table this
// build of it lacks).
TEST_F(SqliteTest, AgreesWithSqlite3) {
  struct Case {
    const char* what;
    // Order matters inside a setup: page size, encoding and auto-vacuum have to be set before the
    // first table is created, and WAL comes last because the page size cannot change in that mode.
    // In the third database the delete leaves free pages, which incremental vacuum keeps on the
    // list until asked to release them.
    std::string setup;
  } cases[] = {
      {"defaults", "create table t(x); insert into t values(1);"},
      {"64 KiB pages, UTF-16le, full auto-vacuum, WAL",
       "pragma page_size=65536; pragma encoding='UTF-16le'; pragma auto_vacuum=1;"
       " pragma application_id=305419896; pragma user_version=7; create table t(x);"
       " insert into t values(randomblob(200000)); pragma journal_mode=WAL;"},
      {"UTF-16be, incremental vacuum, a free list",
       "pragma page_size=1024; pragma encoding='UTF-16be'; pragma auto_vacuum=2; create table t(x);"
       " insert into t values(randomblob(50000)); delete from t;"},
  };
  // Without a header row the output is bare values, which can be split by position.
  const std::string sqlite = "sqlite3 -batch -noheader ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp_.Path(std::string("db") + std::to_string(n_++));
    testkit::RunOk(sqlite + path + " \"" + c.setup + "\" >/dev/null");
    // The order of these queries fixes the indexes of want, from 0 for the page size to 9 for the
    // library version.
    const std::string out = testkit::RunOk(
        sqlite + path +
        " 'pragma page_size; pragma page_count; pragma freelist_count; pragma schema_version;"
        " pragma user_version; pragma application_id; pragma encoding; pragma auto_vacuum;"
        " pragma journal_mode; select sqlite_version();'");
    const auto fields = kit::Fields(out);
    const std::vector<std::string> want(fields.begin(), fields.end());
    ASSERT_EQ(want.size(), 10u);
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    auto got = ParseSQLite(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Child(*got, "page_size"), want[0]);
    EXPECT_EQ(Child(*got, "page_count"), want[1]);
    EXPECT_EQ(Child(*got, "freelist_pages"), want[2]);
    EXPECT_EQ(Child(*got, "schema_cookie"), want[3]);
    EXPECT_EQ(Child(*got, "user_version"), want[4]);
    // The shell prints the id in decimal and the parser in hex: 305419896 is 0x12345678.
    EXPECT_EQ(Child(*got, "application_id"), kit::Sprintf("0x%08x", static_cast<unsigned>(std::stoul(want[5]))));
    EXPECT_EQ(Child(*got, "text_encoding"), want[6]);
    EXPECT_EQ(Child(*got, "vacuum_mode"), want[7] == "2" ? "1" : "0");  // the incremental flag
    // Switching to WAL raises both version bytes to 2; the other journal modes leave them at 1.
    const char* version = want[8] == "wal" ? "2 (WAL)" : "1 (legacy/rollback)";
    EXPECT_EQ(Child(*got, "write_version"), version);
    EXPECT_EQ(Child(*got, "read_version"), version);
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(want[9].c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
    // The header records the version of the library that last wrote the file, here the same shell
    // that is asked for its own. Version 3.45.1 becomes 3045001.
    EXPECT_EQ(Child(*got, "sqlite_version"), sqliteVersion(major * 1000000 + minor * 1000 + patch));
    EXPECT_EQ(got->Value, "page=" + want[0] + " pages=" + want[1] + " " + want[6]);
    EXPECT_EQ(got->Length, (*doc)->Size());
  }
}

}  // namespace
}  // namespace quillmora::parsers
