// The writer of a parsed structure's field tree.
#pragma once

#include "quillmora/kit/json_writer.h"
#include "quillmora/parsers/field.h"

namespace quillmora::api::wire {

// A map per node: "children" (their maps, in order) only when there are
// any, "length", "name", "note" only when not empty, "offset", "type",
// "value". Walks the tree with a stack of its own, so a tree as deep as a
// hostile file makes it is written without deep recursion.
void WriteField(kit::json::Writer& w, const parsers::Field& root);
// The bytes WriteField writes for root as a value that needs no comma
// before it, counted without writing them.
uint64_t FieldJSONSize(const parsers::Field& root);

}  // namespace quillmora::api::wire
