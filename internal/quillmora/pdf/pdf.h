// The PDF reader behind the "pdf" tool: objects, cross-references, object
// streams, stream filters and risky features of a whole document.
#pragma once

#include <cstdint>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"
#include "quillmora/kit/json.h"

namespace quillmora::pdf {

// Larger documents are not analysed: "pdf parse skipped: file > 128 MiB".
inline constexpr int64_t kMaxDocumentBytes = 134217728;

// The analysis as a finished map with the keys "version", "size",
// "encrypted", "linearised", "trailer", "objects", "xref", "xrefMode",
// "xrefNote" and "suspicious". Fails with "not a PDF header" when the
// document does not begin with "%PDF-".
kit::Result<kit::json::Value> Parse(const document::Document& doc);

}  // namespace quillmora::pdf
