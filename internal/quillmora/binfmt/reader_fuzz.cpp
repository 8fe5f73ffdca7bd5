// Fuzzes the cursor and the layout reader against a plain model: the first
// bytes of the input are a program of reads, skips and seeks (with hostile,
// often huge or negative arguments), the rest is the data. Each step is
// checked against bounds computed independently, and the first failure must
// stick with its offset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/testkit/fuzzing.h"

namespace {

using namespace quillmora;
using namespace quillmora::binfmt;

using quillmora::testkit::Check;

// The widths add up to 1 + 3 + 8 + 2 = 14 bytes, so with 13 left the whole layout must fail and
// move nothing.
constexpr Layout kHeader{LayoutField("a", "u8"), LayoutField("b", "u24"), LayoutField("c", "u64"),
                         LayoutField("d", "u16")};

// The top three bits of the loaded value choose the range: 0 gives the largest int64_t less 0 to
// 3, 1 the smallest plus 0 to 3, 2 gives 0 down to -15, and the other five patterns give 0 to 63.
int64_t Arg(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  // Mostly small arguments, some extreme ones.
  switch (static_cast<uint64_t>(v) >> 61) {
    case 0:
      return std::numeric_limits<int64_t>::max() - (v & 3);
    case 1:
      return std::numeric_limits<int64_t>::min() + (v & 3);
    case 2:
      return -(v & 15);
    default:
      return v & 63;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 2) return 0;
  // A step takes 9 bytes, an opcode and an 8-byte argument; the first input byte caps the number
  // of steps. With size 30 and a first byte of 5, min(5, 29 / 9) is 3 steps, so 27 bytes are
  // program and 2 are data.
  const size_t prog_len = std::min<size_t>(in[0], (size - 1) / 9) * 9;
  const uint8_t* prog = in + 1;
  kit::ByteView data(in + 1 + prog_len, size - 1 - prog_len);
  const int64_t n = static_cast<int64_t>(data.size());
  // The base reuses the first step's argument, so it can lie near either int64_t limit, where
  // offsets must saturate instead of wrapping.
  const int64_t base = prog_len > 0 ? Arg(prog + 1) : 0;
  Reader r(data, (size & 1) ? Endian::Big : Endian::Little, base);

  int64_t pos = 0;  // the model's position
  std::optional<ReadError> first;
  for (size_t i = 0; i + 9 <= prog_len; i += 9) {
    const uint8_t op = prog[i] % 8;
    const int64_t arg = Arg(prog + i + 1);
    const bool was_ok = r.ok();
    const int64_t before = r.pos();
    Check(before == pos, "position follows the model");
    int64_t want_end = pos;  // where a successful step leaves the reader
    bool fits = true;
    switch (op) {
      case 0: {
        // The unsigned cast keeps the width within 1 to 8 for negative arguments too: -1 leaves
        // remainder 7 and gives width 8.
        const int w = static_cast<int>(static_cast<uint64_t>(arg) % 8) + 1;
        const uint64_t v = r.Uint(w, Endian::Big);
        fits = w <= n - pos;
        want_end = pos + (fits ? w : 0);
        if (fits && was_ok) {
          uint64_t m = 0;
          for (int k = 0; k < w; ++k) m = m << 8 | data[static_cast<size_t>(pos + k)];
          Check(v == m, "big-endian value");
        } else {
          Check(v == 0, "failed read gives 0");
        }
        break;
      }
      case 1: {
        kit::ByteView b = r.Bytes(arg);
        // Compared by subtraction, since pos + arg could overflow for a huge argument; the sum is
        // formed only once it is known to fit.
        fits = arg >= 0 && arg <= n - pos;
        want_end = fits ? pos + arg : pos;
        Check(fits && was_ok ? static_cast<int64_t>(b.size()) == arg : b.empty(), "byte view length");
        break;
      }
      case 2:
        r.Skip(arg);
        fits = arg >= 0 && arg <= n - pos;
        want_end = fits ? pos + arg : pos;
        break;
      case 3:
        r.Seek(arg);
        // Seeking to n itself is valid and leaves nothing to read.
        fits = arg >= 0 && arg <= n;
        want_end = fits ? arg : pos;
        break;
      case 4: {
        std::string_view s = r.CString(arg);
        if (was_ok && r.ok()) {
          // The size must be strictly below arg because the NUL counts towards the limit: a limit
          // of 4 allows at most 3 characters.
          Check(static_cast<int64_t>(s.size()) < arg && memchr(s.data(), 0, s.size()) == nullptr,
                "C string within its limit");
          Check(data[static_cast<size_t>(pos) + s.size()] == 0, "C string ends at a NUL");
          want_end = pos + static_cast<int64_t>(s.size()) + 1;
        } else {
          fits = false;
        }
        break;
      }
      case 5: {
        auto h = ReadLayout<kHeader>(r);
        fits = StructSize(kHeader) <= n - pos;
        want_end = fits ? pos + StructSize(kHeader) : pos;
        if (fits && was_ok) {
          Check(h.get<"a">() == data[static_cast<size_t>(pos)], "layout first field");
          // A second reader starts from the whole data and seeks to the same position, so both
          // ways into the layout must agree.
          auto again = ParseLayoutAt<kHeader>(data, pos, r.order());
          Check(again.has_value() && again->get<"c">() == h.get<"c">() && again->get<"d">() == h.get<"d">(),
                "layout read twice");
        }
        break;
      }
      case 6: {
        Reader sub = r.Sub(arg);
        fits = arg >= 0 && arg <= n - pos;
        want_end = fits ? pos + arg : pos;
        Check(sub.ok() == (fits && was_ok), "sub-reader fits");
        if (sub.ok()) {
          Check(sub.size() == arg && sub.base() == kit::SatAdd(base, pos), "sub-reader extent");
          // Skipping exactly arg bytes must reach the end of the sub-reader without failing, even
          // when arg is 0.
          sub.Skip(arg);
          Check(sub.ok() && sub.remaining() == 0, "sub-reader end");
        }
        break;
      }
      default: {
        // The magic is the data's own first 0 to 7 bytes, so a working reader matches at position
        // 0, and elsewhere only where those bytes recur. A mismatch leaves want_end at pos and is
        // no error.
        const bool matched = r.Match(data.subspan(0, std::min<size_t>(data.size(), static_cast<size_t>(arg & 7))));
        if (matched) want_end = pos + std::min<int64_t>(n, arg & 7);
        fits = true;
        break;
      }
    }
    // first is set by this point: the reader starts without an error, and the step that fails
    // stores it below.
    if (!was_ok) {
      Check(!r.ok() && *r.error() == *first && r.pos() == before, "the first error sticks");
      continue;
    }
    if (r.ok()) {
      Check(fits, "a read past the end succeeded");
      pos = want_end;
      Check(r.pos() == pos && pos >= 0 && pos <= n, "position inside the data");
    } else {
      first = r.error();
      Check(r.pos() == before, "a failed read moves nothing");
      Check(first->offset >= std::numeric_limits<int64_t>::min(), "offset");
      // Seek is left out because it reports the position asked for, not the one it started from.
      if (op != 3) Check(first->offset == kit::SatAdd(base, before), "error offset is the read's start");
    }
  }
  return 0;
}
