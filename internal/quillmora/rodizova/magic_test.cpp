// The catalogue as built: rows in catalogue order, names unique, magics
// decoded to the counts and bytes their rows give.
#include "quillmora/rodizova/magic.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Catalogue, RowsInOrderWithTheirMagics) {
  struct Want {
    const char* name;
    const char* description;
    std::vector<Bytes> magics;
  };
  const std::vector<Want> want = {
      {"gzip", "gzip compressed data", {{0x1F, 0x8B, 0x08}}},
      {"deb", "Debian package file", {B("!<arch>\ndebian-binary   ")}},
      {"7zip", "7-zip archive data", {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}}},
      {"tarball", "POSIX tar archive", {B(std::string_view("ustar\0", 6)), B(std::string_view("ustar  \0", 8))}},
      {"zip", "ZIP archive", {{0x50, 0x4B, 0x03, 0x04}}},
      {"cpio", "CPIO ASCII archive", {B("070701"), B("070702")}},
      {"iso9660", "ISO9660 primary volume", {{0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00}}},
      {"rar", "RAR archive", {{'R', 'a', 'r', '!', 0x1A, 0x07}}},
      {"cab", "Microsoft Cabinet archive", {{'M', 'S', 'C', 'F', 0, 0, 0, 0}}},
      {"arj", "ARJ archive data", {{0x60, 0xEA}}},
      {"dahua_zip", "Dahua ZIP archive", {{0x44, 0x48, 0x03, 0x04}}},
  };
  const std::vector<Signature> all = AllSignatures();
  ASSERT_EQ(all.size(), want.size());
  std::set<std::string> names;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(all[i].Name, want[i].name);
    EXPECT_EQ(all[i].Description, want[i].description);
    EXPECT_EQ(all[i].Magic, want[i].magics);
    EXPECT_FALSE(all[i].Short);
    EXPECT_FALSE(all[i].AlwaysDisplay);
    EXPECT_EQ(all[i].MagicOffset, 0);
    EXPECT_TRUE(static_cast<bool>(all[i].Parser));
    names.insert(all[i].Name);
  }
  EXPECT_EQ(names.size(), all.size());
  // The list of names and the scanner's counts follow the rows present.
  std::vector<std::string> listed;
  for (const Want& w : want) listed.emplace_back(w.name);
  EXPECT_EQ(ListSignatures(), listed);
  const Scanner s = New();
  EXPECT_EQ(s.SignatureCount(), 11);
  EXPECT_EQ(s.PatternCount(), 13);
  // Every row has a parser of its own: no row shares one, and a row's
  // parser answers for it (a buffer of nothing but its magic is rejected,
  // not crashed on).
  for (const SignatureRow* r : CatalogueRows()) {
    for (const Bytes& m : DecodeMagics(r->magics.text)) {
      ScanContext ctx(m);
      EXPECT_FALSE(r->parser(m, 0, ctx).has_value()) << r->name;
    }
  }
}

}  // namespace
}  // namespace quillmora::rodizova
