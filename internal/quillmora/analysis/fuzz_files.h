// Documents for the fuzz targets of this package: each input's bytes are
// written to files of a private directory, made once per process under
// $TMPDIR (or /tmp) and removed at exit, and opened as documents.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/testkit/fuzzing.h"

namespace quillmora::analysis::fuzzing {

class FuzzFiles {
 public:
  FuzzFiles() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillmora-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~FuzzFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The bytes as the document of the file `name`.
  document::DocumentPtr Doc(const std::string& name, kit::ByteView bytes) const {
    const std::string path = dir_ + "/" + name;
    testkit::RewriteFile(path, bytes.data(), bytes.size());
    auto d = document::Document::Open(path);
    if (!d) std::abort();
    return *d;
  }

 private:
  std::string dir_;
};

}  // namespace quillmora::analysis::fuzzing
