// Throughput of the document's reads over a 1 GiB file with 0, 10^4 and
// 10^6 patches, beside dd reading the same file with 64 KiB blocks; and the
// cost of edit history: the time and heap of a 16 MiB fill (the file's bytes
// are random, so about one byte in 256 already holds the fill value and
// splits the patch), and of undoing one byte with a long history.
//
//   document_bench [--doc_mib=N] [benchmark flags]
//
// The file is written under /tmp, read once so the page cache is warm, and
// removed at the end.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/files.h"
#include "quillmora/document/document.h"

namespace {

using quillmora::document::Document;
using quillmora::document::DocumentPtr;

std::string g_path;
int64_t g_size = 0;

bool WriteFile(const std::string& path, int64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t done = 0; done < size;) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size())));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    done += static_cast<int64_t>(n);
  }
  return std::fclose(f) == 0;
}

// One document per patch count, patches spread evenly over the file.
Document& DocWithPatches(int64_t patches) {
  static std::map<int64_t, DocumentPtr> docs;
  auto& d = docs[patches];
  if (!d) {
    d = *Document::Open(g_path);
    if (patches > 0) {
      const int64_t stride = g_size / patches;
      for (int64_t i = 0; i < patches; ++i) {
        (void)d->Set(i * stride, static_cast<uint8_t>(i));
      }
    }
  }
  return *d;
}

void BM_Range1MiB(benchmark::State& state) {
  Document& d = DocWithPatches(state.range(0));
  constexpr int64_t kStep = 1 << 20;
  int64_t off = 0;
  for (auto _ : state) {
    auto r = d.Range(off, kStep);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->data());
    off += kStep;
    if (off >= g_size) off = 0;
  }
  state.SetBytesProcessed(state.iterations() * kStep);
}

void BM_ForEachChunkWhole(benchmark::State& state) {
  Document& d = DocWithPatches(state.range(0));
  for (auto _ : state) {
    uint64_t sum = 0;
    auto s = d.ForEachChunk(0, -1, [&](int64_t, quillmora::kit::ByteView c) {
      sum += c[c.size() - 1];
      return quillmora::kit::Ok();
    });
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

// Bytes of heap in use (small blocks and mapped ones).
double HeapBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// Fills of 16 MiB, each on a fresh document; "heap_MB" is what one fill
// keeps (its patch and its history), in units of 10^6 bytes.
void BM_Fill16MiB(benchmark::State& state) {
  constexpr int64_t kLen = int64_t{16} << 20;
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DocumentPtr d = *Document::Open(g_path);
    const double before = HeapBytes();
    state.ResumeTiming();
    auto s = d->Fill(kLen, kLen, 0xFF);
    state.PauseTiming();
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    kept = HeapBytes() - before;
    if (d->HistoryLen() != kLen) state.SkipWithError("history length");
    d.reset();
    state.ResumeTiming();
  }
  state.counters["heap_MB"] = kept / 1e6;
  state.SetBytesProcessed(state.iterations() * kLen);
}

// One Undo and one Redo of a byte, with the history holding state.range(0)
// one-byte edits spread over the file and a 16 MiB fill on top.
void BM_UndoRedoOneByte(benchmark::State& state) {
  DocumentPtr d = *Document::Open(g_path);
  const int64_t edits = state.range(0);
  const int64_t stride = g_size / std::max<int64_t>(edits, 1);
  for (int64_t i = 0; i < edits; ++i) (void)d->Set(i * stride, static_cast<uint8_t>(i));
  (void)d->Fill(int64_t{32} << 20, int64_t{16} << 20, 0x5A);
  for (auto _ : state) {
    if (!d->Undo() || !d->Redo()) {
      state.SkipWithError("undo or redo failed");
      return;
    }
  }
  state.counters["history"] = static_cast<double>(d->HistoryLen());
}

std::string g_dd_line;

void BM_dd64K(benchmark::State& state) {
  const std::string cmd = "dd if=" + g_path + " of=/dev/null bs=64K 2>&1";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("popen dd failed");
      return;
    }
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    auto nl = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
    g_dd_line = nl == std::string::npos ? out : out.substr(nl + 1);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

}  // namespace

BENCHMARK(BM_Range1MiB)->Arg(0)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForEachChunkWhole)->Arg(0)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dd64K)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fill16MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UndoRedoOneByte)->Arg(1000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  int64_t mib = 1024;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--doc_mib=", 10) == 0) {
      mib = std::max<int64_t>(1, std::atoll(argv[i] + 10));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  g_size = mib << 20;
  g_path = "/tmp/quillmora-docbench-" + std::to_string(::getpid()) + ".bin";
  quillmora::bench::Scratch::File(g_path);
  if (!WriteFile(g_path, g_size)) {
    std::fprintf(stderr, "cannot write %s\n", g_path.c_str());
    return 1;
  }
  // Warm the page cache and build the patched documents before timing.
  (void)DocWithPatches(0).ForEachChunk(0, -1, [](int64_t, quillmora::kit::ByteView) {
    return quillmora::kit::Ok();
  });
  for (int64_t p : {int64_t{10000}, int64_t{1000000}}) (void)DocWithPatches(p);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("dd if=FILE of=/dev/null bs=64K (%lld MiB): %s\n", static_cast<long long>(mib),
              g_dd_line.c_str());
  return 0;
}
