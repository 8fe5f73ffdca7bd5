// The memory of the signature scan over windows packed with cheap hits: the
// bytes live at once while the "rodizova" engine scans a 33 MiB document,
// counted by replacing malloc. A program of its own, since the replacement
// holds for every test in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tools.h"
#include "quillmora/document/document.h"
#include "quillmora/testkit/testkit.h"
#include "quillmora/testkit/live_bytes.h"

namespace quillmora::api {
namespace {

#ifndef QUILLMORA_SANITIZED
using kit::Bytes;

constexpr size_t kWindow = 34603008;

Bytes Repeated(const Bytes& unit, size_t n) {
  Bytes d;
  d.reserve(n);
  while (d.size() < n) d.insert(d.end(), unit.begin(), unit.end());
  d.resize(n);
  return d;
}
#endif

// Each document is one window of back-to-back headers that its parser
// accepts: gzip headers of size 0 (3.4 M hits), ARJ main headers, RAR
// markers, and gzip headers whose names all run to the one NUL at the
// window's end (each description keeps 4,096 bytes of its name). The
// engine holds the window, a bounded number of candidates as offsets and
// sizes, and the 10,000 results it reports: under three times the document.
TEST(RodizovaMemory, HostileWindowsStayUnderThreeTimesTheirSize) {
#ifdef QUILLMORA_SANITIZED
  GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
  testkit::TempDir tmp("quillmora-rodizova-alloc");
  struct Doc {
    const char* name;
    Bytes bytes;
  };
  std::vector<Doc> docs;
  docs.push_back({"gzip0", Repeated({0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03}, kWindow)});
  docs.push_back({"arj", Repeated({0x60, 0xEA, 0x18, 0x00, 0x18, 0x0B, 0x01, 0x02, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0},
                                  kWindow)});
  docs.push_back({"rar", Repeated({'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}, kWindow)});
  {
    Bytes names = Repeated({0x1F, 0x8B, 0x08, 0x08, 0x01, 0x01, 0x01, 0x01, 0x02, 0x03}, 2 << 20);
    names.resize(kWindow, 'n');
    names.back() = 0;
    docs.push_back({"gzip-names", std::move(names)});
  }
  for (Doc& d : docs) {
    SCOPED_TRACE(d.name);
    const std::string path = tmp.Write(d.name, d.bytes);
    d.bytes = Bytes();
    d.bytes.shrink_to_fit();
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    Result<RodizovaReport> rep;
    const int64_t most = testkit::PeakLiveBytesDuring([&] { rep = quillmoraRodizovaDocument(**doc, 0); });
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->Results.size(), 10000u);
    EXPECT_TRUE(rep->Truncated);
    RecordProperty(std::string(d.name) + "_peak_bytes", std::to_string(most));
    EXPECT_LE(most, 3 * static_cast<int64_t>(kWindow)) << most << " bytes live at once";
  }
#endif
}

}  // namespace
}  // namespace quillmora::api
