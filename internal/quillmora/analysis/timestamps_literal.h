// The plain, slow form of the timestamp scan for tests and fuzz targets to
// check the engine against: position by position over the document read
// whole, the readings decoded with shifts, the time texts made by the C
// library's UTC conversion. Header-only; not part of the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "quillmora/analysis/timestamps.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis::oracle {

inline uint64_t LE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline uint32_t BE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline bool InWindow(int64_t s) { return s >= 631152000 && s <= 2556057600; }

// The reading of one kind at p (8 bytes there for the 8-byte kinds), or
// nothing when it is not a plausible time.
inline std::optional<int64_t> Reading(TimestampKind k, const uint8_t* p) {
  int64_t s = 0;
  switch (k) {
    case TimestampKind::UnixLE:
      s = static_cast<int32_t>(static_cast<uint32_t>(LE(p, 4)));
      break;
    case TimestampKind::UnixBE:
      s = static_cast<int32_t>(BE32(p));
      break;
    case TimestampKind::FiletimeLE:
      s = static_cast<int64_t>(LE(p, 8) / 10000000u) - 11644473600;
      break;
    case TimestampKind::WebkitLE:
      s = static_cast<int64_t>(LE(p, 8) / 1000000u) - 11644473600;
      break;
    case TimestampKind::OleLE: {
      const uint64_t bits = LE(p, 8);
      double days;
      std::memcpy(&days, &bits, sizeof days);
      if (!(days > 2 && days < 75000)) return std::nullopt;
      s = -2209161600 + static_cast<int64_t>(std::trunc(days * 86400));
      break;
    }
  }
  if (!InWindow(s)) return std::nullopt;
  return s;
}

// The scan, position by position, over the document read whole, with the
// same chunk walk (and so the same errors) as the engine's.
inline kit::Result<TimestampScan> ScanTimestampsLiteral(const document::Document& doc, int64_t start,
                                                        int64_t length, int64_t max,
                                                        int64_t chunk = kTimestampChunk) {
  const int64_t size = doc.Size();
  auto all = doc.Range(0, size);
  if (!all) return kit::Fail("read failed");
  if (length < 0) length = kit::SatSub(size, start);
  if (max <= 0) max = 20000;
  const int64_t end = kit::SatAdd(start, length);
  TimestampScan out;
  for (int64_t pos = start; pos < end && static_cast<int64_t>(out.Hits.size()) < max;) {
    if (pos < 0 || pos > size) return kit::Fail("range start out of bounds");
    const int64_t chunk_end = std::min(end, kit::SatAdd(pos, chunk));
    const int64_t read_end = std::min({end, kit::SatAdd(chunk_end, 7), size});
    for (int64_t o = pos; o < chunk_end && static_cast<int64_t>(out.Hits.size()) < max; o += 4) {
      const int64_t held = read_end - o;
      if (held < 4) continue;
      const uint8_t* p = all->data() + o;
      for (TimestampKind k : {TimestampKind::UnixLE, TimestampKind::UnixBE, TimestampKind::FiletimeLE,
                              TimestampKind::WebkitLE, TimestampKind::OleLE}) {
        const int64_t need = k == TimestampKind::UnixLE || k == TimestampKind::UnixBE ? 4 : 8;
        if (held < need) break;
        if (auto s = Reading(k, p)) {
          out.Hits.push_back(TimestampHit{o, *s, static_cast<int32_t>(need), k});
          out.Counts[static_cast<size_t>(k)] += 1;
          break;
        }
      }
    }
    pos = chunk_end;
  }
  return out;
}

// "2001-09-09T01:46:40Z" by the C library.
inline std::string GmtimeText(int64_t s) {
  const time_t t = static_cast<time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace quillmora::analysis::oracle
