// Risky features of a PDF file: scripts, embedded files, actions that run on
// their own, forms and hidden content, found in the objects' dictionary text.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "quillmora/pdf/pdf.h"

namespace quillmora::pdf {

// One hit per feature kind and object, by object, then by kind.
std::vector<SuspiciousHit> Surface(std::span<const Object> objects);

// "/Linearized" within the first 4,096 bytes.
bool HasLinearisation(std::string_view data);

}  // namespace quillmora::pdf
