// Shared by the benchmarks that run over a corpus file: the corpus flags of
// their command line and the corpus opened as a document.
//
//   --corpus=PATH   the file (made when it does not have the wanted size)
//   --corpus-mib=N  its size in MiB
//   --keep-corpus   leave it in place for a later run (otherwise it is
//                   removed at the end, also when the run is interrupted)
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "quillmora/document/document.h"

namespace quillmora::bench {

struct Corpus {
  std::string path;
  int64_t size = 0;
  bool keep = false;
};

// Takes the corpus flags out of argv into c and, unless it is to be kept,
// registers the corpus as a scratch file (a Scratch must exist); returns
// the other arguments (argv[0] first) for the benchmark library.
inline std::vector<char*> TakeCorpusFlags(int argc, char** argv, Corpus& c) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--corpus=", 0) == 0) {
      c.path = a.substr(9);
    } else if (a == "--keep-corpus") {
      c.keep = true;
    } else if (a.rfind("--corpus-mib=", 0) == 0) {
      c.size = std::max<int64_t>(1, std::atoll(a.c_str() + 13)) << 20;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!c.keep) Scratch::File(c.path);
  return rest;
}

// Makes the corpus with make, reads it once so that the timed runs find it
// in the page cache, and runs the benchmarks that args name, framed by the
// machine's load. The exit code of main: 1 when the corpus cannot be made.
inline int RunOverCorpus(std::vector<char*> args, const Corpus& c, bool (*make)()) {
  if (!make()) {
    std::fprintf(stderr, "cannot make the corpus %s\n", c.path.c_str());
    return 1;
  }
  WarmCache(c.path);
  return RunWithLoad(args);
}

// The corpus as a document, or nullptr with the benchmark skipped.
inline document::DocumentPtr OpenCorpus(benchmark::State& state, const std::string& path) {
  auto doc = document::Document::Open(path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return nullptr;
  }
  return *doc;
}

}  // namespace quillmora::bench
