// Any rule source parses or fails with an error, and a parsed set runs over
// a small fuzzed document: every hit lies inside the document with the
// sample of its bytes, results come one per rule, each rule's condition
// reads the same as the recursive reading of its grammar, and the one-pass
// evaluation finds what searching each string on its own finds (or fails
// the same way).
//
// Input: the first byte gives the document's length (its low 7 bits); the
// document is the last that many bytes, the source everything between.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmora/analysis/rules.h"
#include "quillmora/analysis/rules_reference.h"
#include "quillmora/kit/text.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;

namespace {

constexpr size_t kMaxDoc = 127;

// One file of zero bytes for every run: each document lays its bytes over
// it as patches, so nothing is written per input. The file is unlinked at
// once and read through its descriptor, so no run leaves it behind.
const std::string& BackingFile() {
  static const std::string path = testkit::UnlinkedScratchFile("quillmora-rules-fuzz", kMaxDoc);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t doc_len = data[0] & 0x7F;
  if (doc_len > size - 1) doc_len = size - 1;
  const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1 - doc_len);
  const kit::ByteView bytes(data + size - doc_len, doc_len);

  auto rules = analysis::ParseRules(source);
  if (!rules) {
    if (rules.error().message().empty()) abort();
    return 0;
  }
  document::Document doc("fuzz.bin", BackingFile(), static_cast<int64_t>(doc_len));
  if (doc_len > 0 && !doc.SetRun(0, bytes)) abort();
  auto results = analysis::RunRules(doc, 0, -1, *rules, 16);
  auto reference = analysis::testing::RunRulesPerString(analysis::Context::Background(), doc, 0, -1, *rules, 16);
  if (results.has_value() != reference.has_value()) abort();
  if (!results) {
    if (results.error() != reference.error()) abort();
    return 0;  // an empty needle, a refused nocase pattern
  }
  if (results->size() != reference->size()) abort();
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& a = (*results)[i];
    const auto& b = (*reference)[i];
    if (a.Matched != b.Matched || a.Hits.size() != b.Hits.size()) abort();
    for (size_t k = 0; k < a.Hits.size(); ++k) {
      if (a.Hits[k].ID != b.Hits[k].ID || !(a.Hits[k].Hit == b.Hits[k].Hit)) abort();
    }
  }
  if (results->size() != rules->size()) abort();
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& rule = (*rules)[i];
    const auto& res = (*results)[i];
    if (res.Name != rule.Name || res.Tags != rule.Tags) abort();
    analysis::RuleHitLists lists;
    for (const auto& s : rule.Strings) lists[s.ID];
    for (const auto& h : res.Hits) {
      if (h.Hit.Offset < 0 || h.Hit.Length < 0 ||
          h.Hit.Offset + h.Hit.Length > static_cast<int64_t>(doc_len)) {
        abort();
      }
      const auto matched = bytes.subspan(static_cast<size_t>(h.Hit.Offset),
                                         static_cast<size_t>(h.Hit.Length));
      if (h.Hit.Sample != analysis::hexPreview(matched)) abort();
      lists[h.ID].push_back(h.Hit);
    }
    if (analysis::evalCondition(lists, rule) != res.Matched) abort();
    // The expression evaluator against the recursive reading, where the
    // nesting is shallow enough for it.
    const auto tokens = analysis::tokenizeCondition(rule.Condition);
    if (tokens.size() < 2000 &&
        analysis::evalConditionTokens(tokens, lists) !=
            analysis::testing::RecursiveCondition(tokens, lists).parse()) {
      abort();
    }
  }
  return 0;
}
