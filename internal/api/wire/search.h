// Writers of the search family's records: byte and regular-expression
// hits, extracted strings and the multi-search result.
#pragma once

#include "quillmora/analysis/multisearch.h"
#include "quillmora/analysis/search.h"
#include "quillmora/analysis/strings.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

// {"length", "offset", "sample"}
void WriteSearchHit(kit::json::Writer& w, const analysis::SearchHit& h);
// {"encoding", "length", "offset", "value"}
void WriteStringItem(kit::json::Writer& w, const analysis::StringItem& s);
// {"all": every hit with "length", "mode", "name" (mode:query), "offset",
// "query" and "sample", query after query; "queries": per query "count",
// "hits", "mode" and "query"; "total": the number of hits}
void WriteMultiSearch(kit::json::Writer& w, const analysis::MultiSearchResult& r);

}  // namespace quillmora::api::wire
