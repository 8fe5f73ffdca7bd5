// The picture-metadata scan ("metadata" tool's engine) over three files,
// each beside `exiftool -v3` reading the same file with its output piped
// to wc (exiftool is the trusted reader these entries are checked against;
// its figure includes Perl's start-up, about 0.1 s):
//   tagged.jpg   a small JPEG tagged by exiftool (EXIF, GPS, XMP, comment)
//   texts.png    a PNG of 50,000 tEXt chunks and 1,000 zTXt chunks
//   comment.gif  a GIF whose comment runs over 16 MiB of sub-blocks
//   bombs.png    a PNG of 5,000 zTXt chunks that each inflate to 2 MiB of
//                zeros (10.4 MB): the inflated text of one scan is bounded
// Ours is timed from opening the file to the entry list in memory.
//
//   metadata_bench [--dir=PATH] [benchmark flags]
//
// The files are made in a scratch directory under PATH (default /tmp) and
// removed at the end (also when the run is interrupted). The machine's
// load is printed before and after the runs: it is shared, and the figures
// mean little without it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "quillmora/stego/stego.h"

namespace {

std::string g_work;

std::string Path(const char* name) { return g_work + "/" + name; }

std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  const std::string td = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
  return BE32(static_cast<uint32_t>(data.size())) + td + BE32(static_cast<uint32_t>(crc));
}

std::string Zlib(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9);
  out.resize(n);
  return out;
}

bool Write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool MakeFiles() {
  const std::string jpg = Path("tagged.jpg");
  const std::string mk = "convert -size 64x64 xc:red " + jpg +
                         " && exiftool -q -overwrite_original -Make=Canon -Model=Bench -Artist=A"
                         " '-DateTimeOriginal=2024:05:06 07:08:09' -ExposureTime=1/125 -FNumber=2.8 -ISO=200"
                         " -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
                         " '-XMP:Title=bench' '-Comment=bench comment' " + jpg;
  if (std::system(mk.c_str()) != 0) return false;

  std::string png = "\x89PNG\r\n\x1a\n";
  png += Chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\0\0\0\0", 13));
  for (int i = 0; i < 50000; ++i) png += Chunk("tEXt", "Key" + std::to_string(i) + std::string(1, '\0') + "value text");
  const std::string z = Zlib(std::string(2000, 'z'));
  for (int i = 0; i < 1000; ++i) png += Chunk("zTXt", "Z" + std::string(2, '\0') + z);
  png += Chunk("IDAT", Zlib(std::string(2, '\0'))) + Chunk("IEND", "");
  if (!Write(Path("texts.png"), png)) return false;

  std::string bombs = "\x89PNG\r\n\x1a\n";
  bombs += Chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\0\0\0\0", 13));
  const std::string zeros = Zlib(std::string(2u << 20, '\0'));
  for (int i = 0; i < 5000; ++i) bombs += Chunk("zTXt", "Z" + std::string(2, '\0') + zeros);
  bombs += Chunk("IDAT", Zlib(std::string(2, '\0'))) + Chunk("IEND", "");
  if (!Write(Path("bombs.png"), bombs)) return false;

  std::string gif("GIF89a\x01\0\x01\0\0\0\0", 13);
  gif += "\x21\xfe";
  const std::string block = "\xff" + std::string(255, 'c');
  for (int i = 0; i < (16 << 20) / 255 + 1; ++i) gif += block;
  gif += std::string(1, '\0');
  gif += std::string("\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 16);
  return Write(Path("comment.gif"), gif);
}

void BM_ScanMetadata(benchmark::State& state, const char* name) {
  const std::string path = Path(name);
  size_t entries = 0;
  for (auto _ : state) {
    auto doc = quillmora::document::Document::Open(path);
    if (!doc) return state.SkipWithError(doc.error().message().c_str());
    auto list = quillmora::stego::ScanMetadata(**doc);
    if (!list) return state.SkipWithError(list.error().message().c_str());
    entries = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_Peer_exiftool_v3(benchmark::State& state, const char* name) {
  const std::string cmd = "exiftool -v3 " + Path(name) + " | wc -l >" + Path("peer.out");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("exiftool failed");
  }
}

BENCHMARK_CAPTURE(BM_ScanMetadata, jpeg, "tagged.jpg")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Peer_exiftool_v3, jpeg, "tagged.jpg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_ScanMetadata, png, "texts.png")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Peer_exiftool_v3, png, "texts.png")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ScanMetadata, png_bombs, "bombs.png")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ScanMetadata, gif, "comment.gif")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Peer_exiftool_v3, gif, "comment.gif")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  std::vector<char*> rest;
  const std::string base = quillmora::bench::TakeDirFlag(argc, argv, rest);
  g_work = base + "/quillmora-metadata-bench-" + std::to_string(::getpid());
  quillmora::bench::Scratch::Tree(g_work);
  if (::mkdir(g_work.c_str(), 0755) != 0 || !MakeFiles()) {
    std::fprintf(stderr, "cannot make the files under %s\n", g_work.c_str());
    return 1;
  }
  for (const char* f : {"tagged.jpg", "texts.png", "comment.gif"}) {
    quillmora::bench::WarmCache(Path(f));
    std::printf("%s: %lld bytes\n", f, static_cast<long long>(quillmora::bench::FileSize(Path(f))));
  }
  return quillmora::bench::RunWithLoad(rest);
}
