// Throughput of the whole signature scan (matcher, parsers and resolution)
// over 1 GiB of mixed data: random bytes, text, runs of zeros and small
// archive headers (gzip, zip) every few kilobytes.
//
//   BM_WindowedScan   the scanner over the data in memory, fed in the tool's
//                     windows of 33 MiB every 32 MiB, with the portable
//                     start filter (/0) and the vector one (/1)
//   BM_RodizovaTool   the "rodizova" tool's engine over the same data as a
//                     document opened from a file (the windows read from
//                     the page cache, de-duplicated, rebased and sorted),
//                     with a result cap above the hit count so the whole
//                     document is scanned
//   BM_Peer_cat_pipe  `cat` of the same file into a pipe (`| wc -c`): the
//                     floor of reading it once
//   BM_LibrariesScan  the scanner over 256 MiB of the machine's shared
//                     libraries (/usr/lib/x86_64-linux-gnu/*.so*, in name
//                     order, concatenated), in the tool's windows
//   BM_Matcher        the scan's matcher alone (no parsers) over the 1 GiB
//                     mixed data (/0) and the 256 MiB of shared libraries
//                     (/1), with the catalogue's ordinary magics (/0), the
//                     archive family's alone (/1) or 24 text strings of the
//                     kind rules search for regardless of case (/2, the
//                     rule engine's folding matcher), through the portable
//                     start filter (/0), the nibble filter of first bytes
//                     (/1), the automatic choice (/2: the rare-pair filter
//                     where the processor has it and it pays) or the
//                     rare-pair filter wherever it is usable (/3)
//   BM_PackedMagics   one window of 4 or 32 MiB holding a magic of one
//                     family every 8 bytes (/0 compression, /1 filesystems,
//                     /2 flash filesystems): the rate stays the same at both
//                     sizes when the family's work is linear in the window
//
//   rodizova_scan_bench [--corpus=PATH] [--corpus-mib=N] [--keep-corpus] [benchmark flags]
//
// The corpus (default /tmp/quillmora-rodizova-bench.bin, 1024 MiB) holds the
// in-memory data, is read once so the page cache is warm, and is removed at
// the end unless --keep-corpus is given.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/tools.h"
#include "common/corpus.h"
#include "common/files.h"
#include "quillmora/rodizova/magic.h"
#include "quillmora/rodizova/match.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"

namespace {

using quillmora::kit::Bytes;

size_t kTotal = size_t{1} << 30;
std::string g_path = "/tmp/quillmora-rodizova-bench.bin";
std::string g_out;
constexpr size_t kWindow = 34603008;
constexpr size_t kStep = 33554432;

const Bytes& Mixed() {
  static const Bytes data = [] {
    Bytes d(kTotal);
    std::mt19937_64 rng(18);
    const char* text = "the quick brown fox jumps over the lazy dog 0123456789\n";
    const size_t tl = std::strlen(text);
    for (size_t p = 0; p < kTotal;) {
      const size_t n = std::min<size_t>(kTotal - p, 4096 + rng() % 8192);
      switch (rng() % 4) {
        case 0:
          for (size_t i = 0; i < n; ++i) d[p + i] = static_cast<uint8_t>(rng());
          break;
        case 1:
          for (size_t i = 0; i < n; ++i) d[p + i] = static_cast<uint8_t>(text[i % tl]);
          break;
        case 2:
          break;  // zeros
        default: {
          static const uint8_t gz[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 3};
          static const uint8_t zip[] = {0x50, 0x4B, 0x03, 0x04, 20, 0, 0, 0, 8, 0};
          const uint8_t* h = rng() % 2 ? gz : zip;
          for (size_t i = 0; i < n; ++i) d[p + i] = static_cast<uint8_t>(rng() | 0x80);
          std::memcpy(d.data() + p, h, std::min<size_t>(n, 10));
        }
      }
      p += n;
    }
    return d;
  }();
  return data;
}

void BM_WindowedScan(benchmark::State& state) {
  const Bytes& d = Mixed();
  quillmora::rodizova::SetVectorStartFilter(state.range(0) != 0);
  state.SetLabel(quillmora::rodizova::VectorStartFilterActive() ? "vector start filter" : "portable start filter");
  const quillmora::rodizova::Scanner scanner = quillmora::rodizova::New();
  size_t hits = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < d.size(); off += kStep) {
      const size_t n = std::min(kWindow, d.size() - off);
      hits += scanner.Scan(quillmora::kit::ByteView(d.data() + off, n)).size();
    }
  }
  benchmark::DoNotOptimize(hits);
  quillmora::rodizova::SetVectorStartFilter(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
// 0: the portable start filter forced; 1: the vector one where the
// processor has it.
BENCHMARK(BM_WindowedScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

const Bytes& Libraries() {
  static const Bytes data = [] {
    constexpr size_t kWant = size_t{256} << 20;
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file(ec) && !e.is_symlink(ec) && name.find(".so") != std::string::npos) {
        files.push_back(e.path().string());
      }
    }
    std::sort(files.begin(), files.end());
    Bytes d;
    d.reserve(kWant);
    for (const std::string& f : files) {
      if (d.size() >= kWant) break;
      std::ifstream in(f, std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      d.insert(d.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), kWant - d.size())));
    }
    return d;
  }();
  return data;
}

void BM_LibrariesScan(benchmark::State& state) {
  const Bytes& d = Libraries();
  const quillmora::rodizova::Scanner scanner = quillmora::rodizova::New();
  size_t hits = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < d.size(); off += kStep) {
      const size_t n = std::min(kWindow, d.size() - off);
      hits += scanner.Scan(quillmora::kit::ByteView(d.data() + off, n)).size();
    }
  }
  state.counters["results"] = static_cast<double>(hits / std::max<size_t>(state.iterations(), 1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_LibrariesScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// The magics the scan's matcher holds: those of every ordinary row, or of
// the archive family's rows alone.
std::vector<Bytes> OrdinaryMagics(bool archives_only) {
  std::vector<quillmora::rodizova::Signature> sigs;
  if (archives_only) {
    for (const auto& row : quillmora::rodizova::archiveSignatureRows()) sigs.push_back(quillmora::rodizova::ToSignature(row));
  } else {
    sigs = quillmora::rodizova::AllSignatures();
  }
  std::vector<Bytes> out;
  for (const auto& sig : sigs) {
    if (!sig.Short) out.insert(out.end(), sig.Magic.begin(), sig.Magic.end());
  }
  return out;
}

// Text strings of the kind rules search for without regard to case.
std::vector<Bytes> RuleStrings() {
  std::vector<Bytes> out;
  for (const char* s : {"password", "powershell", "cmd.exe", "http://", "https://", "User-Agent", "CreateRemoteThread",
                        "VirtualAlloc", "LoadLibraryA", "GetProcAddress", "WScript.Shell", "/bin/sh", "wget ",
                        "curl ", "base64", "eval(", "keylogger", "mimikatz", "Invoke-Expression", "DownloadString",
                        "HKEY_LOCAL_MACHINE", "RegSetValue", "WinExec", "ShellExecute"}) {
    out.emplace_back(s, s + std::strlen(s));
  }
  return out;
}

void BM_Matcher(benchmark::State& state) {
  namespace rz = quillmora::rodizova;
  const Bytes& d = state.range(0) == 0 ? Mixed() : Libraries();
  const std::vector<Bytes> patterns = state.range(1) == 2 ? RuleStrings() : OrdinaryMagics(state.range(1) != 0);
  const rz::ahoCorasick ac(patterns, state.range(1) == 2 ? rz::MatchCase::FoldAscii : rz::MatchCase::Exact);
  const int64_t filter = state.range(2);
  rz::SetVectorStartFilter(filter != 0);
  rz::SetPairStartFilter(filter == 3 ? rz::PairFilter::Always : filter == 2 ? rz::PairFilter::Auto : rz::PairFilter::Off);
  const bool pairs = ac.PairFilterUsable() && rz::PairStartFilterActive() && (filter == 3 || !ac.NibbleFilterPreferred());
  state.SetLabel(pairs                                                      ? "rare-pair filter"
                 : ac.VectorFilterUsable() && rz::VectorStartFilterActive() ? "nibble filter"
                                                                            : "portable filter");
  uint64_t occurrences = 0;
  int64_t pair_blocks = 0, automaton_blocks = 0;
  for (auto _ : state) {
    // One stream per window, as the scan makes them.
    occurrences = 0;
    pair_blocks = automaton_blocks = 0;
    for (size_t off = 0; off < d.size(); off += kStep) {
      rz::MatchStream stream(ac, quillmora::kit::ByteView(d.data() + off, std::min(kWindow, d.size() - off)), 0);
      rz::ahoMatch m;
      while (stream.Next(&m)) ++occurrences;
      pair_blocks += stream.PairBlocks();
      automaton_blocks += stream.AutomatonBlocks();
    }
    benchmark::DoNotOptimize(occurrences);
  }
  rz::SetVectorStartFilter(true);
  rz::SetPairStartFilter(rz::PairFilter::Auto);
  state.counters["patterns"] = static_cast<double>(patterns.size());
  state.counters["occurrences"] = static_cast<double>(occurrences);
  state.counters["pair_blocks"] = static_cast<double>(pair_blocks);
  state.counters["automaton_blocks"] = static_cast<double>(automaton_blocks);
  state.counters["pass_estimate"] = pairs ? ac.PairPassEstimate() : ac.NibblePassEstimate();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Matcher)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_PackedMagics(benchmark::State& state) {
  static const std::vector<std::vector<Bytes>> kFamilies = {
      {{0xFD, '7', 'z', 'X', 'Z', 0x00}, {0x5D, 0x00, 0x00, 0x80, 0x00}, {'B', 'Z', 'h', '9', '1', 'A', 'Y', '&'},
       {0x28, 0xB5, 0x2F, 0xFD}, {0x04, 0x22, 0x4D, 0x18}, {'b', 'v', 'x', '-'}},
      {{'h', 's', 'q', 's'}, {'-', 'r', 'o', 'm', '1', 'f', 's', '-'}, {0x53, 0xEF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
       {'N', 'X', 'S', 'B'}, {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'}, {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' '}},
      {{0x85, 0x19, 0x01, 0xE0}, {0x85, 0x19, 0x02, 0xE0}, {'U', 'B', 'I', '#', 0x01}, {0x31, 0x18, 0x10, 0x06},
       {0x19, 0x85, 0xE0, 0x02}},
  };
  const std::vector<Bytes>& magics = kFamilies[static_cast<size_t>(state.range(0))];
  Bytes d(static_cast<size_t>(state.range(1)) << 20, 0);
  for (size_t p = 0, i = 0; p + 8 <= d.size(); p += 8, ++i) {
    const Bytes& m = magics[i % magics.size()];
    std::memcpy(d.data() + p, m.data(), std::min<size_t>(8, m.size()));
  }
  const quillmora::rodizova::Scanner scanner = quillmora::rodizova::New();
  for (auto _ : state) benchmark::DoNotOptimize(scanner.Scan(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_PackedMagics)
    ->ArgsProduct({{0, 1, 2}, {4, 32}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

bool MakeCorpus() {
  if (quillmora::bench::FileSize(g_path) == static_cast<int64_t>(kTotal)) return true;
  const Bytes& d = Mixed();
  std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  return static_cast<bool>(out);
}

void BM_RodizovaTool(benchmark::State& state) {
  auto doc = quillmora::bench::OpenCorpus(state, g_path);
  if (!doc) return;
  size_t hits = 0;
  for (auto _ : state) {
    auto rep = quillmora::api::quillmoraRodizovaDocument(*doc, int64_t{1} << 40);
    if (!rep || rep->Truncated) {
      state.SkipWithError("the scan failed or was cut short");
      return;
    }
    hits = rep->Results.size();
    benchmark::DoNotOptimize(rep);
  }
  state.counters["results"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RodizovaTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Peer_cat_pipe(benchmark::State& state) {
  const std::string cmd = "cat " + g_path + " | wc -c >" + g_out;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Peer_cat_pipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  quillmora::bench::Corpus corpus{g_path, static_cast<int64_t>(kTotal), false};
  std::vector<char*> rest = quillmora::bench::TakeCorpusFlags(argc, argv, corpus);
  g_path = corpus.path;
  kTotal = static_cast<size_t>(corpus.size);
  g_out = g_path + ".out";
  quillmora::bench::Scratch::File(g_out);
  if (!MakeCorpus()) {
    std::fprintf(stderr, "cannot make the corpus %s\n", g_path.c_str());
    return 1;
  }
  quillmora::bench::WarmCache(g_path);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
