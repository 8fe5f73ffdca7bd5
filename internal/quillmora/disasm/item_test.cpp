#include <gtest/gtest.h>

#include "quillmora/disasm/disasm.h"

namespace quillmora::disasm {
namespace {

TEST(DisasmItem, MapCarriesNoteOnlyWhenSet) {
  DisasmItem decoded{0x1000, "48 89 e5", "mov", "rbp, rsp", true, ""};
  EXPECT_EQ(*kit::json::Encode(decoded.ToMap()),
            R"({"bytes":"48 89 e5","confident":true,"mnemonic":"mov","offset":4096,"operands":"rbp, rsp"})");
  DisasmItem raw{16, "00 01", "db", "0x00,0x01", false, "z80 decode not implemented; raw bytes only"};
  EXPECT_EQ(*kit::json::Encode(raw.ToMap()),
            R"({"bytes":"00 01","confident":false,"mnemonic":"db",)"
            R"("note":"z80 decode not implemented; raw bytes only","offset":16,"operands":"0x00,0x01"})");
  DisasmItem bare{0, "c3", "ret", "", true, ""};
  EXPECT_EQ(*kit::json::Encode(bare.ToMap()),
            R"({"bytes":"c3","confident":true,"mnemonic":"ret","offset":0,"operands":""})");
}

}  // namespace
}  // namespace quillmora::disasm
