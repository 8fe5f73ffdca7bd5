// The disassembly family: "disasm" (linear disassembly of the tool range).
// The decoder's records and the bytes they came from stay in the reply;
// each item's texts are made as it is written.
#include <algorithm>
#include <memory>
#include <string>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/disasm.h"
#include "quillmora/disasm/disasm.h"

namespace quillmora::api {

namespace {

// The longest range read; a longer or negative length reads the default.
constexpr int64_t kDisasmMaxLength = 65536;
constexpr int64_t kDisasmDefaultLength = 4096;

class DisasmBody final : public ReplyBody {
 public:
  DisasmBody(kit::Bytes data, int64_t base, std::string arch_name, int64_t max)
      : data_(std::move(data)), base_(base), arch_(disasm::ParseArch(arch_name)), max_(max) {
    if (!disasm::HasDecoder(arch_)) note_ = disasm::RawNote(arch_name);
    items_ = disasm::Decode(data_, arch_, max_);
  }

  void Write(json::Writer& w) const override {
    const wire::DisasmItemContext c{data_, base_, arch_, note_};
    std::string scratch;
    w.BeginMap();
    w.Key("items");
    w.BeginArray();
    for (const disasm::Instruction& in : items_) {
      wire::WriteDisasmItem(w, c, in, scratch);
      if (!w.ok()) return;
    }
    w.EndArray();
    w.EndMap();
  }

 private:
  kit::Bytes data_;
  int64_t base_;
  disasm::Arch arch_;
  int64_t max_;
  std::string note_;
  std::vector<disasm::Instruction> items_;
};

ToolResult runDisasmTool(const ToolCall& c) { return runDisasm(c); }

constexpr ToolRow kDisasmRows[] = {
    {"disasm", runDisasmTool},
};

}  // namespace

ToolResult runDisasm(const ToolCall& c) {
  int64_t length = c.length;
  if (length < 0 || length > kDisasmMaxLength) length = kDisasmDefaultLength;
  auto data = rangeBytes(c.st, c.start, length);
  if (!data) return kit::Fail(data.error());
  // Offsets count from the start the bytes were read at.
  const int64_t base = std::max<int64_t>(c.start, 0);
  const std::string arch = stringParam(c.params, "arch", "x86_64");
  const int64_t max = intParam(c.params, "max", 1000);
  return Reply(std::make_shared<const DisasmBody>(std::move(*data), base, arch, max));
}

std::span<const ToolRow> disasmToolRows() { return kDisasmRows; }

}  // namespace quillmora::api
