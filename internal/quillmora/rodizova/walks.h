// The walks of the signature parsers, one enumerator each. A parser that
// walks a chain of records through ScanContext::Walk names its walk here
// (add an enumerator; never reuse one, never number them): the memo keeps
// the walks of different enumerators apart, so two parsers that shared one
// would read each other's answers.
#pragma once

#include <cstdint>

namespace quillmora::rodizova {

enum class WalkKind : uint32_t {
  // The parsers of the catalogue add theirs here.
  kNone,
  kZipEndRecords,    // candidate end records of a ZIP archive, up to the first acceptable one
  kZipLocalHeaders,  // local headers of a ZIP archive without an end record
  kTarHeaders,       // tar headers
  kCpioEntries,      // cpio entries up to the trailer
};

}  // namespace quillmora::rodizova
