// Edits under allocation failure: this program replaces the global
// allocation functions so that a chosen allocation of the test's thread
// fails. For every allocation an edit makes, failing it leaves the patch
// map and both lists exactly as they were, and the edit answers with an
// error (Undo and Redo with false) instead of throwing.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/document/document.h"
#include "quillmora/testkit/testkit.h"

namespace {

// The number of allocations of this thread that still succeed before one
// fails; below 0, none fails.
thread_local int64_t g_fail_after = -1;

void* Allocate(std::size_t n) {
  if (g_fail_after == 0) {
    g_fail_after = -1;  // one failure, as when memory runs out once
    throw std::bad_alloc();
  }
  if (g_fail_after > 0) --g_fail_after;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quillmora::document {
namespace {

struct Snapshot {
  Bytes working;
  std::map<int64_t, uint8_t> patches;
  int64_t history = 0;
  int64_t redo = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const Document& d) {
  return Snapshot{*d.Range(0, d.Size()), d.Patches(), d.HistoryLen(), d.RedoLen()};
}

class AllocTest : public testkit::TempDirTest {
 protected:
  AllocTest() : TempDirTest("alloctest") {}
  // A document with patches, history and a redo list, so an edit has runs
  // to split and a list to empty.
  DocumentPtr Prepared(const std::string& name) {
    auto d = Document::Open(tmp_.Write(name, testkit::Seq(4096, 1)));
    EXPECT_TRUE(d.has_value());
    DocumentPtr doc = *d;
    EXPECT_TRUE(doc->Fill(100, 300, 0xAA).has_value());
    EXPECT_TRUE(doc->XOR(250, 500, Bytes{1, 2, 3}).has_value());
    EXPECT_TRUE(doc->Set(1000, 0x11).has_value());
    for (int i = 0; i < 120; ++i) EXPECT_TRUE(doc->Undo());
    return doc;
  }
};

TEST_F(AllocTest, FailedAllocationChangesNothing) {
  struct Case {
    const char* label;
    // true when the edit succeeded; on failure, the error text it gave.
    std::function<bool(Document&, std::string&)> run;
  };
  auto status = [](const kit::Status& s, std::string& err) {
    if (!s) err = s.error().message();
    return s.has_value();
  };
  // Arguments are made before any allocation is set to fail.
  const Bytes values(40, 7);
  const Bytes key{0xFF};
  const std::vector<Case> cases = {
      {"set", [](Document& d, std::string& err) {
         auto r = d.Set(300, 0x42);
         if (!r) err = r.error().message();
         return r.has_value();
       }},
      {"set run", [&](Document& d, std::string& err) { return status(d.SetRun(390, values), err); }},
      {"fill", [&](Document& d, std::string& err) { return status(d.Fill(200, 700, 0x00), err); }},
      {"xor", [&](Document& d, std::string& err) { return status(d.XOR(50, 400, key), err); }},
      {"copy", [&](Document& d, std::string& err) { return status(d.Copy(0, 600, 300), err); }},
      {"undo", [](Document& d, std::string&) { return d.Undo(); }},
      {"redo", [](Document& d, std::string&) { return d.Redo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int failures = 0;
    Snapshot done;
    for (int64_t k = 0;; ++k) {
      ASSERT_LT(k, 1000) << "the edit never succeeded";
      DocumentPtr d = Prepared(std::string(c.label) + std::to_string(k));
      const Snapshot before = Take(*d);
      std::string err;
      g_fail_after = k;
      bool ok = false;
      try {
        ok = c.run(*d, err);
      } catch (const std::bad_alloc&) {
        g_fail_after = -1;
        FAIL() << "allocation " << k << " escaped the edit";
      }
      const bool failed_here = g_fail_after == -1 && !ok;
      g_fail_after = -1;
      if (ok) {
        done = Take(*d);
        break;
      }
      ASSERT_TRUE(failed_here);
      ++failures;
      if (std::string(c.label) != "undo" && std::string(c.label) != "redo") {
        EXPECT_TRUE(err == "edit too large: cannot allocate memory" || err.ends_with(": cannot allocate memory"))
            << "allocation " << k << ": " << err;
      }
      ASSERT_EQ(Take(*d), before) << "allocation " << k;
    }
    // Undo and Redo of a byte that continues a run may need no memory at all.
    const bool moves = std::string(c.label) == "undo" || std::string(c.label) == "redo";
    if (!moves) {
      EXPECT_GT(failures, 0);
    }
    // The same edit with memory to spare does the same.
    DocumentPtr fresh = Prepared(std::string(c.label) + "-fresh");
    std::string err;
    ASSERT_TRUE(c.run(*fresh, err)) << err;
    EXPECT_EQ(Take(*fresh), done);
  }
}

}  // namespace
}  // namespace quillmora::document
