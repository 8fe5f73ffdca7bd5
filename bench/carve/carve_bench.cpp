// Carving over files of 64 to 256 MiB with the page cache warm: a mixed
// file (the executables of /usr/bin with gzip members, PNG pictures and
// random bytes between them), a ZIP archive of many small stored entries,
// whose every local header is a candidate, and a hostile file of JPEG start
// markers, whose every candidate walks to its end. The figures per size show
// whether the time grows linearly with the file. Beside them, GNU grep lists
// the offsets of the same magics in the 256 MiB files.
//
// Then the hostile files of at most 16 MiB that must each take well under
// two seconds whatever `max` the client gives: 257 gzip members that each
// inflate to 64 MiB and fail their CRC, and storms of one magic
// (FF D8 FF E0, "MZ", "GIF89a", a gzip header, "OggS", a PNG chunk chain,
// RAR4 blocks, "ftyp" boxes, ID3 tags over MPEG frames) carved with max 1e8,
// and how soon the carve of the gzip file stops once its client leaves.
// Counters give the items. bench/carve/carve_server_bench.sh times the tool
// through the real server beside cat and foremost.
//
//   carve_bench [--keep-corpus] [benchmark flags]
//
// The files go to /tmp/quillmora-carve-bench-*.bin and are removed at the
// end (also when the run is interrupted) unless --keep-corpus is given.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/files.h"
#include "quillmora/analysis/carve.h"
#include "quillmora/analysis/overview.h"

namespace {

using namespace std::string_literals;

bool g_keep = false;
constexpr int64_t kMiB = 1 << 20;

std::string PathOf(const char* kind, int64_t mib) {
  return "/tmp/quillmora-carve-bench-" + std::string(kind) + "-" + std::to_string(mib) + ".bin";
}

using quillmora::bench::FileSize;
using quillmora::bench::WarmCache;

// A file made for the run, and the peer's output beside it, removed at the
// end unless --keep-corpus is given.
void Remember(const std::string& path) {
  if (g_keep) return;
  quillmora::bench::Scratch::File(path);
  quillmora::bench::Scratch::File(path + ".out");
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// About 64 MiB: executables of /usr/bin, each followed by a gzip member, a
// small PNG and 4 KiB of random bytes.
std::string MixedSeed() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/usr/bin")) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "record " + std::to_string(i * 7919 % 10007) + " of the carve corpus\n";
  const std::string gz = Gzip(text);
  const std::string png = "\x89PNG\r\n\x1a\n"s + Be32(13) + "IHDR" + std::string(17, '\1') + Be32(0) + "IEND" +
                          "\xae\x42\x60\x82";
  std::mt19937 rng(42);
  std::string seed;
  for (const auto& n : names) {
    if (static_cast<int64_t>(seed.size()) >= 64 * kMiB) break;
    const std::string p = "/usr/bin/" + n;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.compare(0, 4, "\x7f" "ELF") != 0) continue;
    seed += bytes + gz + png;
    for (int i = 0; i < 4096; ++i) seed.push_back(static_cast<char>(rng()));
  }
  return seed;
}

bool MakeMixed(const std::string& path, int64_t size) {
  Remember(path);
  if (FileSize(path) == size) return true;
  static const std::string seed = MixedSeed();
  if (seed.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int64_t left = size; left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(seed.size()));
    out.write(seed.data(), n);
    left -= n;
  }
  return static_cast<bool>(out);
}

// A ZIP archive of stored entries of 4 KiB of random bytes each, with its
// central directory and end record, `size` bytes in all (the last entry's
// data absorbs the difference).
bool MakeZip(const std::string& path, int64_t size) {
  Remember(path);
  if (FileSize(path) == size) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(7);
  std::string data(4096, '\0');
  std::string central;
  int64_t pos = 0;
  uint32_t entries = 0;
  for (;;) {
    const std::string name = "f" + std::to_string(entries) + ".bin";
    const int64_t entry = 30 + static_cast<int64_t>(name.size()) + static_cast<int64_t>(data.size());
    const int64_t central_entry = 46 + static_cast<int64_t>(name.size());
    if (pos + entry + static_cast<int64_t>(central.size()) + central_entry + 22 > size) break;
    for (char& c : data) c = static_cast<char>(rng());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), 4096));
    const std::string common = Le(10, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(crc, 4) + Le(4096, 4) + Le(4096, 4) +
                               Le(name.size(), 2) + Le(0, 2);
    out << "PK\x03\x04"s << common << name << data;
    central += "PK\x01\x02"s + Le(20, 2) + common + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) +
               Le(static_cast<uint64_t>(pos), 4) + name;
    pos += entry;
    ++entries;
  }
  // Random filler up to the size, as padding before the central directory.
  const int64_t pad = size - pos - static_cast<int64_t>(central.size()) - 22;
  for (int64_t i = 0; i < pad; ++i) out.put('\0');
  out << central << "PK\x05\x06"s << Le(0, 4) << Le(entries, 2) << Le(entries, 2) << Le(central.size(), 4)
      << Le(static_cast<uint64_t>(pos + pad), 4) << Le(0, 2);
  return static_cast<bool>(out);
}

// FF D8 over and over: every other byte starts a JPEG candidate whose
// marker walk runs to the end of the file.
bool MakeMarkers(const std::string& path, int64_t size) {
  Remember(path);
  if (FileSize(path) == size) return true;
  std::string piece;
  for (int i = 0; i < (1 << 19); ++i) piece += "\xff\xd8";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(piece.size())) {
    out.write(piece.data(), std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
  }
  return static_cast<bool>(out);
}

// `piece` repeated up to `size` bytes.
bool MakeRepeated(const std::string& path, int64_t size, const std::string& piece) {
  Remember(path);
  if (FileSize(path) == size) return true;
  std::string block;
  while (block.size() < (1 << 20)) block += piece;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
    out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
  }
  return static_cast<bool>(out);
}

// 257 gzip members of 64 MiB of zeros each (65 KB compressed), every one
// with a wrong CRC: each inflates in full before it fails.
bool MakeGzipBombs(const std::string& path) {
  Remember(path);
  static const std::string member = [] {
    std::string zeros(64 * kMiB, '\0');
    std::string m = Gzip(zeros);
    m[m.size() - 8] = static_cast<char>(m[m.size() - 8] ^ 0xFF);  // the CRC
    return m;
  }();
  const int64_t size = 257 * static_cast<int64_t>(member.size());
  if (FileSize(path) == size) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 257; ++i) out << member;
  return static_cast<bool>(out);
}

void Carve(benchmark::State& state, const std::string& path, int64_t max) {
  auto doc = quillmora::document::Document::Open(path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  WarmCache(path);
  size_t items = 0, valid = 0;
  for (auto _ : state) {
    auto r = quillmora::analysis::Carve(**doc, 0, -1, max);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    items = r->size();
    valid = static_cast<size_t>(std::count_if(r->begin(), r->end(), [](const auto& it) {
      return it.Status == quillmora::analysis::CarveStatus::Valid;
    }));
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["valid"] = static_cast<double>(valid);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (*doc)->Size());
}

void BM_CarveMixed(benchmark::State& state) {
  const std::string path = PathOf("mixed", state.range(0));
  if (!MakeMixed(path, state.range(0) * kMiB)) return state.SkipWithError("cannot make the mixed file");
  Carve(state, path, state.range(1));
}

void BM_CarveZip(benchmark::State& state) {
  const std::string path = PathOf("zip", state.range(0));
  if (!MakeZip(path, state.range(0) * kMiB)) return state.SkipWithError("cannot make the ZIP file");
  Carve(state, path, state.range(1));
}

void BM_CarveJpegMarkers(benchmark::State& state) {
  const std::string path = PathOf("markers", state.range(0));
  if (!MakeMarkers(path, state.range(0) * kMiB)) return state.SkipWithError("cannot make the marker file");
  Carve(state, path, state.range(1));
}

void BM_CarveGzipBombs(benchmark::State& state) {
  const std::string path = PathOf("gzip-bombs", 16);
  if (!MakeGzipBombs(path)) return state.SkipWithError("cannot make the gzip file");
  Carve(state, path, 256);
}

// The overview report over the same file: its carving counts run over it.
// The gzip file opened with the page cache warm, or null after an error
// given to the state.
std::shared_ptr<quillmora::document::Document> OpenGzipBombs(benchmark::State& state) {
  const std::string path = PathOf("gzip-bombs", 16);
  if (!MakeGzipBombs(path)) {
    state.SkipWithError("cannot make the gzip file");
    return nullptr;
  }
  auto doc = quillmora::document::Document::Open(path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return nullptr;
  }
  WarmCache(path);
  return std::move(*doc);
}

void BM_OverviewGzipBombs(benchmark::State& state) {
  auto doc = OpenGzipBombs(state);
  if (!doc) return;
  for (auto _ : state) {
    auto r = quillmora::analysis::Overview(*doc);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.counters["carved"] = static_cast<double>(r->CarveTotal);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc->Size());
}

// How soon the carve of the gzip file stops once its client leaves, 300 ms
// into the call (the manual time is the delay from cancellation to return).
void BM_CarveGzipBombsCancelled(benchmark::State& state) {
  auto doc = OpenGzipBombs(state);
  if (!doc) return;
  for (auto _ : state) {
    bool stopped = false;
    const double seconds = quillmora::bench::SecondsToStop(
        [&](const quillmora::analysis::Context& ctx) {
          return !quillmora::analysis::CarveContext(ctx, *doc, 0, -1, 256);
        },
        std::chrono::milliseconds(300), stopped);
    if (!stopped) state.SkipWithError("finished before the cancellation");
    state.SetIterationTime(seconds);
  }
}

// {magic storm, piece}: 16 MiB of the piece over and over, carved with max 1e8.
const std::pair<const char*, std::string> kStorms[] = {
    {"jpeg-app0", "\xff\xd8\xff\xe0"s},
    {"mz", "MZ"s},
    {"gif", "GIF89a"s},
    {"gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s},
    {"ogg", "OggS\x00\x02"s + std::string(20, '\0') + "\x01\x00"s},
    // Chunks whose data and CRC are a PNG signature: every signature's
    // chunk walk runs to the end of the file.
    {"png", Be32(4) + "tEXt\x89PNG\r\n\x1a\n"s},
    // Each magic is also a 7-byte RAR4 block header; each "ftyp" box is 8
    // bytes: every candidate walks to the end, or to its walk's bound.
    {"rar4", "Rar!\x1a\x07\x00"s},
    {"mp4", Be32(8) + "ftyp"s},
    // 417-byte MPEG frames, each holding an ID3 tag whose size reaches the
    // next frame: a frame run from every tag to the end.
    {"id3", "\xff\xfb\x90\x00ID3\x03\x00\x00\x00\x00\x03\x13"s + std::string(403, '\0')},
    // Candidates that each read a window of their own: 4 KiB (Matroska),
    // up to 64 MiB (bzip2, ZIP, PDF), or their load commands (Mach-O).
    {"matroska", "\x1a\x45\xdf\xa3"s},
    {"bzip2", "BZh9"s},
    {"zip", "PK\x03\x04"s},
    {"pdf", "%PDF-"s},
    {"mach-o", "\xce\xfa\xed\xfe"s + std::string(12, '\0') + "\x10\x27\x00\x00\x00\x00\x01\x00"s},
};

void BM_CarveStorm(benchmark::State& state) {
  const auto& [name, piece] = kStorms[state.range(0)];
  state.SetLabel(name);
  const std::string path = PathOf((std::string("storm-") + name).c_str(), 16);
  if (!MakeRepeated(path, 16 * kMiB, piece)) return state.SkipWithError("cannot make the storm file");
  Carve(state, path, 100000000);
}

// grep's offsets of every carved magic, output to a file (grep stops at the
// first match when its output is /dev/null).
void Peer(benchmark::State& state, const std::string& path) {
  const std::string cmd =
      "LC_ALL=C grep -obUaP '\\x89PNG\\r\\n\\x1a\\n|\\xff\\xd8\\xff|GIF8[79]a|PK\\x03\\x04|%PDF-|\\x7fELF|MZ|"
      "\\x1f\\x8b\\x08|BZh|7z\\xbc\\xaf\\x27\\x1c|Rar!\\x1a\\x07|RIFF|[\\xce\\xcf]\\xfa\\xed\\xfe|\\xfe\\xed\\xfa[\\xce\\xcf]|"
      "SQLite format 3\\x00|ID3|OggS|\\x1a\\x45\\xdf\\xa3|fLaC|BM|ftyp' " +
      path + " > " + path + ".out";
  WarmCache(path);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) == -1) state.SkipWithError("cannot run grep");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FileSize(path));
}

void BM_Peer_grep_mixed(benchmark::State& state) {
  const std::string path = PathOf("mixed", 256);
  if (!MakeMixed(path, 256 * kMiB)) return state.SkipWithError("cannot make the mixed file");
  Peer(state, path);
}
void BM_Peer_grep_zip(benchmark::State& state) {
  const std::string path = PathOf("zip", 256);
  if (!MakeZip(path, 256 * kMiB)) return state.SkipWithError("cannot make the ZIP file");
  Peer(state, path);
}

// {size in MiB, max}: the tool's default cap and the engine's.
BENCHMARK(BM_CarveMixed)->ArgsProduct({{64, 128, 256}, {256, 10000}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CarveZip)->ArgsProduct({{64, 128, 256}, {256, 10000}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CarveJpegMarkers)->ArgsProduct({{64, 256}, {256}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CarveGzipBombs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OverviewGzipBombs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CarveGzipBombsCancelled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CarveStorm)->DenseRange(0, static_cast<int>(std::size(kStorms)) - 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Peer_grep_mixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Peer_grep_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep-corpus") == 0) {
      g_keep = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
