/*
 * Tests the dictionary text of each object by text search alone, without parsing it, and lists
 * what it finds as hits. Names that need a word boundary go through expressions that names()
 * builds on first use, the others through a plain substring search. Details such as a file name or
 * target come from the capture groups of SharedPatterns().
 */
#include "quillmora/pdf/surface.h"

#include <cstdlib>

#include "quillmora/kit/text.h"
#include "quillmora/pdf/xref.h"

namespace quillmora::pdf {

namespace {

// A slash, the name, then a word boundary: "/JS" but not "/JSON". Compiled
// once for all objects instead of once per test.
struct NameTests {
  regex::Regex javaScript, js, embeddedFile, filespec, launch, uri, submitForm, openAction;
};

regex::Regex nameTest(std::string_view name) {
  auto r = regex::Regex::Compile("/" + regex::QuoteMeta(name) + R"(\b)");
  if (!r) std::abort();  // fixed names
  return std::move(*r);
}

const NameTests& names() {
  // The values fill the fields by position, and all are of one type, so a swapped pair would still
  // compile and mislabel hits.
  static const NameTests t{nameTest("JavaScript"), nameTest("JS"),     nameTest("EmbeddedFile"),
                           nameTest("Filespec"),   nameTest("Launch"), nameTest("URI"),
                           nameTest("SubmitForm"), nameTest("OpenAction")};
  return t;
}

bool has(const regex::Regex& re, std::string_view text) { return re.Matches(kit::AsBytes(text)); }
bool contains(std::string_view text, std::string_view plain) { return text.find(plain) != std::string_view::npos; }

// Spans are offsets into the caller's bytes, so they cut text directly. No match and an unmatched
// group both give an empty string.
std::string firstGroup(const regex::Regex& re, std::string_view text) {
  auto m = re.FindGroups(kit::AsBytes(text));
  if (m.size() < 2 || !m[1].matched()) return {};
  return std::string(text.substr(static_cast<size_t>(m[1].begin), static_cast<size_t>(m[1].size())));
}

// The first line, trimmed, cut to limit bytes with an ellipsis after.
std::string firstLine(std::string_view text, size_t limit) {
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0) text = text.substr(0, nl);
  text = kit::TrimSpace(text);
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "\u2026";
}

}  // namespace

std::vector<SuspiciousHit> Surface(std::span<const Object> objects) {
  const NameTests& n = names();
  const Patterns& P = SharedPatterns();
  std::vector<SuspiciousHit> hits;
  for (const Object& o : objects) {
    const std::string_view d = o.Dict;
    auto hit = [&](std::string_view kind, std::string detail = {}) {
      hits.push_back({kind, o.Num, o.Gen, o.Offset, std::move(detail)});
    };
    if (has(n.javaScript, d) || has(n.js, d)) hit("javascript", firstLine(d, 240));
    // The hit stands even when no /F string is found; its detail is then empty.
    if (has(n.embeddedFile, d) || has(n.filespec, d)) hit("embedded-file", firstGroup(P.embeddedName, d));
    if (has(n.launch, d)) hit("launch-action", firstGroup(P.launchTarget, d));
    if (has(n.uri, d)) {
      // "/S /URI" alone names the action without a target, so a hit needs a parenthesised string
      // after /URI.
      if (std::string uri = firstGroup(P.uri, d); !uri.empty()) hit("uri-action", std::move(uri));
    }
    if (has(n.submitForm, d)) hit("submit-form");
    if (has(n.openAction, d)) hit("open-action");
    if (contains(d, "/AA")) hit("additional-action");
    if (contains(d, "/Type /XFA") || contains(d, "/XFA ")) hit("xfa-form");
    if (contains(d, "/RichMedia")) hit("rich-media");
    if (contains(d, "/Type /Metadata") && contains(d, "/Subtype /XML")) hit("xmp-metadata");
  }
  return hits;
}

bool HasLinearisation(std::string_view data) {
  // The whole name must fit: one that starts at offset 4,090 is cut and not found.
  return contains(data.substr(0, std::min<size_t>(data.size(), 4096)), "/Linearized");
}

}  // namespace quillmora::pdf
