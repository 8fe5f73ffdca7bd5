// The squashfs listing of an xz image of 200 directories of 1,000 files
// each plus a directory of 10,000 symbolic links (210,202 paths), beside
// `unsquashfs -lls` (and -lln, -l) listing the same image with its output
// piped to wc.
// Ours is timed from opening the file to the sorted listing in memory.
//
//   squashfs_bench [--dir=PATH] [benchmark flags]
//
// The tree and the image are made once in a scratch directory under PATH
// (default /tmp), the tree is removed as soon as the image is made, and
// the image at the end (also when the run is interrupted). The machine's
// load is printed before and after the runs: the figures mean little
// without it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "quillmora/squashfs/squashfs.h"

namespace {

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 1000;
constexpr int kLinks = 10000;
// The root, the directories with their files, and the links' directory
// with its links.
constexpr size_t kPaths = 1 + kDirs * (1 + kFilesPerDir) + 1 + kLinks;

std::string g_image;
std::string g_out;

bool MakeTree(const std::string& root) {
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  char name[64];
  for (int d = 0; d < kDirs; ++d) {
    std::snprintf(name, sizeof name, "/d%03d", d);
    const std::string dir = root + name;
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::snprintf(name, sizeof name, "/file%04d", f);
      const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  const std::string links = root + "/links";
  if (::mkdir(links.c_str(), 0755) != 0) return false;
  for (int l = 0; l < kLinks; ++l) {
    std::snprintf(name, sizeof name, "/l%05d", l);
    if (::symlink("../d000/file0000", (links + name).c_str()) != 0) return false;
  }
  return true;
}

void BM_OpenWalk(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) {
    auto doc = quillmora::document::Document::Open(g_image);
    if (!doc) return state.SkipWithError(doc.error().message().c_str());
    auto fs = quillmora::squashfs::Open(**doc);
    if (!fs) return state.SkipWithError(fs.error().message().c_str());
    auto list = fs->Walk();
    if (!list) return state.SkipWithError(list.error().message().c_str());
    entries = list->size();
    benchmark::DoNotOptimize(list);
  }
  if (entries != kPaths) state.SkipWithError("unexpected number of paths");
  state.counters["paths"] = static_cast<double>(entries);
}

// unsquashfs listing the image with the given option, its output piped to
// wc. -lls is the long listing with owner names (a user and group lookup
// per path), -lln the same with numeric owners (what our listing carries:
// the id-table indices), -l the paths alone.
void Peer(benchmark::State& state, const char* option) {
  const std::string cmd = std::string("unsquashfs ") + option + " " + g_image + " | wc -l >" + g_out;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("unsquashfs failed");
  }
  // One line per path, the root included, as in our listing.
  std::FILE* f = std::fopen(g_out.c_str(), "r");
  unsigned long lines = 0;
  if (f == nullptr || std::fscanf(f, "%lu", &lines) != 1 || lines != kPaths) state.SkipWithError("unexpected peer listing");
  if (f != nullptr) std::fclose(f);
}

BENCHMARK(BM_OpenWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Peer, unsquashfs_lls, "-lls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Peer, unsquashfs_lln, "-lln")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Peer, unsquashfs_l, "-l")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  std::vector<char*> rest;
  const std::string base = quillmora::bench::TakeDirFlag(argc, argv, rest);
  const std::string work = base + "/quillmora-squashfs-bench-" + std::to_string(::getpid());
  quillmora::bench::Scratch::Tree(work);
  g_image = work + "/image.sqfs";
  g_out = work + "/peer.out";
  if (::mkdir(work.c_str(), 0755) != 0 || !MakeTree(work + "/tree")) {
    std::fprintf(stderr, "cannot make the tree under %s\n", work.c_str());
    return 1;
  }
  const std::string mk = "mksquashfs " + work + "/tree " + g_image + " -comp xz -quiet -no-progress -noappend >/dev/null";
  if (std::system(mk.c_str()) != 0) {
    std::fprintf(stderr, "mksquashfs failed\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(work + "/tree", ec);
  quillmora::bench::WarmCache(g_image);
  std::printf("image: %lld bytes, %zu paths\n", static_cast<long long>(quillmora::bench::FileSize(g_image)), kPaths);
  return quillmora::bench::RunWithLoad(rest);
}
