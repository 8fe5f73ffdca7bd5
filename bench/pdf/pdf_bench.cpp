// The PDF reader over a file of many small objects, written with a classical
// table and rewritten by qpdf with object and cross-reference streams, beside
// qpdf itself listing the cross-reference entries of the same files (its
// output read through a pipe). The figures per object count show whether the
// time grows linearly.
//
// Then hostile files whose streams decode to far more than they hold: object
// streams behind two FlateDecode filters (370 bytes each, 64 MiB decoded),
// object streams of 64 MiB of zeros behind one, and cross-reference streams
// of 64 MiB of three-byte entries, alone and 256 of them chained by /Prev.
// Then chains of 200,000 cross-reference sections that each reach far (see
// makeFarChains). Then how soon a parse stops when its client leaves inside
// one inflate and inside the object-header search. Their figures show the
// bounds of one parse. The peak memory
// of a parse (peak_MiB) is measured in a fresh process of this program that
// only opens the file and parses it once (--parse-once=PATH), beside the peak
// of such a process parsing a one-object file (base_MiB), so that neither the
// benchmark's own fixtures nor earlier runs count.
//
// The files go to /tmp/quillmora-pdf-bench-*.pdf and are removed at the end
// (also when the run is interrupted).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/files.h"
#include "quillmora/document/document.h"
#include "quillmora/pdf/pdf.h"

namespace {

std::string pathOf(const char* kind, int64_t n) {
  return "/tmp/quillmora-pdf-bench-" + std::string(kind) + "-" + std::to_string(n) + ".pdf";
}

// n page objects with a small content stream each, and a correct table.
std::string makeTable(int64_t n) {
  const std::string path = pathOf("table", n);
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offs;
  auto add = [&](const std::string& body) {
    offs.push_back(out.size());
    out += std::to_string(offs.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (int64_t i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (int64_t i = 0; i < n; ++i) {
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    add("<< /Length 8 >>\nstream\nBT ET q\nendstream");
  }
  const size_t x = out.size();
  out += "xref\n0 " + std::to_string(offs.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offs) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(x) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  quillmora::bench::Scratch::File(path);
  return path;
}

std::string fileFor(const char* kind, int64_t n) {
  const std::string table = pathOf("table", n);
  if (::access(table.c_str(), R_OK) != 0) makeTable(n);
  if (std::string(kind) == "table") return table;
  const std::string objstm = pathOf("objstm", n);
  if (::access(objstm.c_str(), R_OK) != 0) {
    const std::string cmd = "qpdf --object-streams=generate " + table + " " + objstm;
    if (std::system(cmd.c_str()) != 0) return {};
    quillmora::bench::Scratch::File(objstm);
  }
  return objstm;
}

void BM_Parse(benchmark::State& state, const char* kind) {
  const std::string path = fileFor(kind, state.range(0));
  auto doc = quillmora::document::Document::Open(path);
  if (path.empty() || !doc) {
    state.SkipWithError("no input (is qpdf installed?)");
    return;
  }
  size_t objects = 0;
  for (auto _ : state) {
    auto r = quillmora::pdf::Parse(**doc);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    objects = r->Objects.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (*doc)->Size());
}

// qpdf reading the same file and listing its cross-reference entries.
void BM_QpdfShowXRef(benchmark::State& state, const char* kind) {
  const std::string path = fileFor(kind, state.range(0));
  if (path.empty()) {
    state.SkipWithError("no input (is qpdf installed?)");
    return;
  }
  const std::string cmd = "qpdf --show-xref " + path;
  for (auto _ : state) {
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("popen");
      return;
    }
    char buf[65536];
    size_t n = 0;
    while (size_t got = std::fread(buf, 1, sizeof buf, p)) n += got;
    ::pclose(p);
    benchmark::DoNotOptimize(n);
  }
}

// zlib-wrapped deflate of data at the best ratio.
std::string zlibOf(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), 9) != Z_OK)
    return {};
  out.resize(n);
  return out;
}

const std::string& zerosDeflated() {
  static const std::string z = zlibOf(std::string(size_t{64} << 20, '\0'));
  return z;
}

void writeFile(const std::string& path, const std::string& out) {
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  quillmora::bench::Scratch::File(path);
}

// n object streams, each decoding to 64 MiB of zeros through one or two
// FlateDecode filters.
std::string makeObjStmBombs(int64_t n, int filters) {
  const std::string path = pathOf(filters == 2 ? "objstm-flate2" : "objstm-flate1", n);
  if (::access(path.c_str(), R_OK) == 0) return path;
  const std::string data = filters == 2 ? zlibOf(zerosDeflated()) : zerosDeflated();
  const std::string names = filters == 2 ? "[/FlateDecode /FlateDecode]" : "/FlateDecode";
  std::string out = "%PDF-1.5\n";
  for (int64_t i = 0; i < n; ++i) {
    out += std::to_string(i + 1) + " 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter " + names + " /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  out += "startxref\n0\n%%EOF\n";
  writeFile(path, out);
  return path;
}

// n cross-reference streams of /W [1 1 1], each 64 MiB of entries once
// decoded, the newest first in the chain and each naming the one before it
// with /Prev.
std::string makeXRefBombs(int64_t n) {
  const std::string path = pathOf("xref-chain", n);
  if (::access(path.c_str(), R_OK) == 0) return path;
  const std::string& data = zerosDeflated();
  std::string out = "%PDF-1.5\n";
  int64_t prev = 0;
  for (int64_t i = 0; i < n; ++i) {
    const auto off = static_cast<int64_t>(out.size());
    out += std::to_string(i + 1) + " 0 obj\n<< /Type /XRef /W [1 1 1] /Size 22369621 /Filter /FlateDecode" +
           (prev ? " /Prev " + std::to_string(prev) : std::string()) + " /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream\nendobj\n";
    prev = off;
  }
  out += "startxref\n" + std::to_string(prev) + "\n%%EOF\n";
  writeFile(path, out);
  return path;
}

// n chained sections that each reach far: classical tables whose trailers
// share one "startxref", or stream sections whose dictionaries all run to
// one "stream" keyword.
std::string makeFarChains(int64_t n, bool streams) {
  const std::string path = pathOf(streams ? "far-dicts" : "far-tables", n);
  if (::access(path.c_str(), R_OK) == 0) return path;
  std::string out = streams ? "%PDF-1.5\n" : "%PDF-1.4\n";
  int64_t prev = 0;
  for (int64_t i = 0; i < n; ++i) {
    const auto off = static_cast<int64_t>(out.size());
    out += streams ? "1 0 obj << /W [1 0 0] /Prev " + std::to_string(prev) + " >> "
                   : "xref\n\ntrailer << /Prev " + std::to_string(prev) + " >>\n";
    prev = off;
  }
  if (streams) out += "stream\n\x01\nendstream\n";
  out += "startxref\n" + std::to_string(prev) + "\n%%EOF\n";
  writeFile(path, out);
  return path;
}

// n object streams, each holding one object whose text is 64 MiB.
std::string makeLongTexts(int64_t n) {
  const std::string path = pathOf("objstm-long-texts", n);
  if (::access(path.c_str(), R_OK) == 0) return path;
  const std::string data = zlibOf("1 0 " + std::string((size_t{64} << 20) - 4, 'a'));
  std::string out = "%PDF-1.5\n";
  for (int64_t i = 0; i < n; ++i) {
    out += std::to_string(i + 1) + " 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  out += "startxref\n0\n%%EOF\n";
  writeFile(path, out);
  return path;
}

// The peak resident memory in MiB of a fresh process of this program that
// parses path once (its VmHWM, which a new program starts afresh), or -1
// when it cannot be run.
double parsePeakMiB(const std::string& path) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  const std::string cmd = std::string("'") + exe + "' '--parse-once=" + path + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double kib = -1;
  if (std::fscanf(p, "%lf", &kib) != 1) kib = -1;
  if (::pclose(p) != 0) return -1;
  return kib / 1024.0;
}

std::string makeSmall() {
  const std::string path = pathOf("small", 1);
  if (::access(path.c_str(), R_OK) != 0) {
    writeFile(path, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\nstartxref\n0\n%%EOF\n");
  }
  return path;
}

void BM_Hostile(benchmark::State& state, const std::string& path) {
  auto doc = quillmora::document::Document::Open(path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = quillmora::pdf::Parse(**doc);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.counters["objects"] = static_cast<double>(r->Objects.size());
    state.counters["xref"] = static_cast<double>(r->XRef.size());
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_MiB"] = parsePeakMiB(path);
  state.counters["base_MiB"] = parsePeakMiB(makeSmall());
  state.counters["file_KiB"] = static_cast<double>((*doc)->Size()) / 1024.0;
}

// A client that leaves 250 ms into the parse of three object streams of
// 64 MiB of zeros each (about 0.2 s of inflating apiece), so that the
// cancellation comes inside one stream's inflate: the time from the
// cancellation to the parse's return.
void BM_OneInflateCancelled(benchmark::State& state) {
  auto doc = quillmora::document::Document::Open(makeObjStmBombs(3, 1));
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  quillmora::bench::TimeStops(
      state, [&](const quillmora::analysis::Context&) { return !quillmora::pdf::Parse(**doc); },
      std::chrono::milliseconds(250));
}

// A client that leaves 300 ms into the parse of a file of such streams: the
// time from the cancellation to the parse's return.
void BM_ObjStmTwoFlatesCancelled(benchmark::State& state) {
  auto doc = quillmora::document::Document::Open(makeObjStmBombs(state.range(0), 2));
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  quillmora::bench::TimeStops(state, [&](const quillmora::analysis::Context&) { return !quillmora::pdf::Parse(**doc); });
}

// 128 MiB of "12 34 objx ": the object-header search over it, a single
// pass of about 0.17 s, is where a parse is when its client leaves 100 ms
// in (after the document is read): the time from the cancellation to the
// parse's return.
std::string makeHeaderLike() {
  const std::string path = pathOf("header-like", 128);
  if (::access(path.c_str(), R_OK) == 0) return path;
  std::string out = "%PDF-1.4\n";
  while (out.size() < (size_t{128} << 20) - 16) out += "12 34 objx ";
  writeFile(path, out);
  return path;
}

void BM_HeaderSearchCancelled(benchmark::State& state) {
  auto doc = quillmora::document::Document::Open(makeHeaderLike());
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  quillmora::bench::TimeStops(
      state, [&](const quillmora::analysis::Context&) { return !quillmora::pdf::Parse(**doc); },
      std::chrono::milliseconds(100));
}

void BM_ObjStmTwoFlates(benchmark::State& state) { BM_Hostile(state, makeObjStmBombs(state.range(0), 2)); }
void BM_ObjStmZeros(benchmark::State& state) { BM_Hostile(state, makeObjStmBombs(state.range(0), 1)); }
void BM_XRefStreams(benchmark::State& state) { BM_Hostile(state, makeXRefBombs(state.range(0))); }

// 42,798 such object streams fill 16 MiB.
BENCHMARK(BM_ObjStmTwoFlates)->Arg(50)->Arg(42798)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ObjStmTwoFlatesCancelled)->Arg(42798)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ObjStmZeros)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OneInflateCancelled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_HeaderSearchCancelled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
void BM_FarTables(benchmark::State& state) { BM_Hostile(state, makeFarChains(state.range(0), false)); }
void BM_FarDictionaries(benchmark::State& state) { BM_Hostile(state, makeFarChains(state.range(0), true)); }
BENCHMARK(BM_FarTables)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FarDictionaries)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_ObjStmLongTexts(benchmark::State& state) { BM_Hostile(state, makeLongTexts(state.range(0))); }
BENCHMARK(BM_ObjStmLongTexts)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_XRefStreams)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_CAPTURE(BM_Parse, table, "table")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, objstm, "objstm")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QpdfShowXRef, table, "table")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QpdfShowXRef, objstm, "objstm")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--parse-once=", 13) == 0) {
    auto doc = quillmora::document::Document::Open(argv[1] + 13);
    if (!doc) return 1;
    auto r = quillmora::pdf::Parse(**doc);
    if (!r) return 1;
    std::FILE* st = std::fopen("/proc/self/status", "r");
    char line[256];
    while (st && std::fgets(line, sizeof line, st)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) std::printf("%s\n", line + 6);
    }
    if (st) std::fclose(st);
    return 0;
  }
  quillmora::bench::Scratch scratch;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
