// The writer of an edit script's plan records.
#pragma once

#include "quillmora/kit/json_writer.h"
#include "quillmora/patch/script.h"

namespace quillmora::api::wire {

// A map with the op's members only: "length", "line", "op" always; "offset"
// except for copy, which has "dst" and "src"; "byte" for fill; "keyLen" for
// xor.
void WritePlanRecord(kit::json::Writer& w, const patch::PlanRecord& r);

}  // namespace quillmora::api::wire
