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
};

}  // namespace quillmora::rodizova
