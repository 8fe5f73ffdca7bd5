// The signature catalogue: the built-in rows of the scanner, in order. The
// order is significant: it is the order of ListSignatures, of the scanner's
// short signatures and of its pattern indices. The rows themselves are
// compile-time data (rows.h).
#pragma once

#include <vector>

#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

// A new list of the built-in rows on every call; the caller owns it and may
// extend it.
std::vector<Signature> AllSignatures();

}  // namespace quillmora::rodizova
