// The tool runner behind Service::QuillmoraRunTool.
//
// The tool table is data. Each engine family keeps its rows, and the small
// adapters that read a tool's parameters and wrap its engine's answer, in a
// file of its own, internal/api/tools_<family>.cpp, and exposes them through
// one function of the form
//
//     std::span<const ToolRow> <family>ToolRows();
//
// declared below. The table in tools.cpp lists those functions, one line a
// family. Adding a tool therefore means: write its adapter and row next to
// the engine's other rows (or start a new tools_<family>.cpp), declare the
// family function here when it is new, and add that one line to the table.
// A name that no row carries answers "unknown tool: <name>"; a tool whose
// engine does not exist yet has no row at all.
//
// Example row of a family file:
//
//     Result<json::Value> runHashes(const ToolCall& c) {
//       auto m = analysis::Hashes(c.doc, c.start, c.length);
//       if (!m) return kit::Fail(m.error());
//       return json::Value(std::move(*m));
//     }
//     constexpr ToolRow kAnalysisRows[] = {{"hashes", runHashes}};
//     std::span<const ToolRow> analysisToolRows() { return kAnalysisRows; }
//
// A tool whose answer can hold many items (hits, strings, carve items, field
// trees, instructions, entries...) keeps its engine's typed records and
// returns a body that writes them straight into the reply, instead of a
// value tree per item. Each record has one writer in internal/api/wire/;
// ListReply wraps the usual {key: [records]} answer:
//
//     // wire/carve.h:  void WriteCarveItem(json::Writer& w, const analysis::CarveItem& it);
//     ToolResult runCarve(const ToolCall& c) {
//       auto items = analysis::Carve(*c.doc, c.start, c.length, intParam(c.params, "max", 256));
//       if (!items) return kit::Fail(items.error());
//       return ListReply("items", std::move(*items), wire::WriteCarveItem);
//     }
//
// A record writer writes a map's members in ascending byte order of their
// names (w.BeginMap(); w.Key("length"); w.Int(...); ...; w.EndMap()), a
// record's in field order (BeginRecord), exactly as the value tree of the
// same answer would encode. An answer of another shape derives from
// ReplyBody (api/reply.h) and writes itself in Write(json::Writer&). Engines
// that build lists stop with kit::TooManyItems() once kit::ListHasRoom is
// false (quillmora/kit/limits.h); the runner gives that error, and the
// reply ceiling's (kit::ReplyTooLarge), the advice of the tool's row. Small answers stay value trees: a
// json::Value converts to a ToolResult as it always did.
//
// Tools that must not hold the engine lock (the case export and the
// spectrogram tools) set `handoff`: QuillmoraRunTool then picks up the working
// document, releases the lock and calls it, and `run` is only what
// runToolLocked answers when given that name directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/params.h"
#include "api/quillmora.h"
#include "api/reply.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/limits.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/rodizova/types.h"
#include "quillmora/spectrogram/spectrogram.h"
#include "quillmora/transforms/transforms.h"

namespace quillmora::api {

// What a tool adapter gets: the engine state (its lock held), the working
// document (never null), the parameter map and the range read for every
// locked tool ("start", default 0; "length", default -1).
struct ToolCall {
  quillmoraState& st;
  const DocumentPtr& doc;
  const ToolParams& params;
  int64_t start;
  int64_t length;
};

// A tool's answer: the result (a value tree or a body that writes itself),
// or the error the client sees.
using ToolResult = Result<Reply>;

using LockedTool = ToolResult (*)(const ToolCall& call);
using LockFreeTool = ToolResult (*)(Service& svc, DocumentPtr doc, const ToolParams& params);

struct ToolRow {
  std::string_view name;     // exact, case-sensitive
  LockedTool run = nullptr;  // runs under the engine lock
  LockFreeTool handoff = nullptr;
  // What the list and reply ceilings' errors advise (kit::TooManyItems,
  // kit::ReplyTooLarge): a tool that takes no "max" names only the
  // parameters it does take.
  std::string_view ceiling_advice = kit::kLowerMaxAdvice;
};

// ---- Families (one per tools_<family>.cpp) ----
std::span<const ToolRow> viewToolRows();       // tools.cpp: "hex"
std::span<const ToolRow> transformToolRows();  // tools_transform.cpp: "transform"
std::span<const ToolRow> patchToolRows();      // tools_patch.cpp: "patch-plan", "patch-apply"
std::span<const ToolRow> searchToolRows();     // tools_search.cpp: "search", "strings", "multi-search"
std::span<const ToolRow> rulesToolRows();      // tools_rules.cpp: "rules"
std::span<const ToolRow> carveToolRows();      // tools_carve.cpp: "carve"
std::span<const ToolRow> diffToolRows();       // tools_diff.cpp: "diff", "timestamps"
std::span<const ToolRow> digestToolRows();     // tools_digests.cpp: "hashes", "entropy", "keys"
std::span<const ToolRow> reportToolRows();     // tools_report.cpp: "iocs", "overview", "case"
std::span<const ToolRow> parseToolRows();      // tools_parse.cpp: "parse"
std::span<const ToolRow> pdfToolRows();        // tools_pdf.cpp: "pdf"
std::span<const ToolRow> disasmToolRows();     // tools_disasm.cpp: "disasm"
std::span<const ToolRow> rodizovaToolRows();   // tools_rodizova.cpp: "rodizova"
std::span<const ToolRow> squashfsToolRows();   // tools_squashfs.cpp: "squashfs"
std::span<const ToolRow> stegoToolRows();      // tools_stego.cpp: "stego", "metadata"
std::span<const ToolRow> spectrogramToolRows();  // tools_spectrogram.cpp: "spectrogram-view",
                                                 // "spectrogram-encode", "spectrogram-insert"

// Every row of every family, in table order.
std::vector<ToolRow> allToolRows();
// The row carrying exactly that name, or nullptr.
const ToolRow* findToolRow(std::string_view name);
const ToolRow* findToolRow(std::span<const ToolRow> rows, std::string_view name);

// Dispatches one tool with the engine lock held and a document open.
// "open a file first" when no document is open (a precondition the service
// keeps), else "unknown tool: <name>" for a name without a locked row.
ToolResult runToolLocked(quillmoraState& st, const std::string& tool, const ToolParams& params);
// The same two over a table of the caller's (tests of the runner's rules).
ToolResult runToolLocked(quillmoraState& st, const std::string& tool, const ToolParams& params,
                         std::span<const ToolRow> rows);
ToolResult runToolWithTable(Service& svc, const std::string& tool, const ToolParams& params,
                            std::span<const ToolRow> rows);

// The working document's bytes of a tool range: a negative start counts as
// 0; a negative length, or one reaching past the end, is cut at the end.
// A start past the end fails with the document's "range start out of bounds".
Result<kit::Bytes> rangeBytes(quillmoraState& st, int64_t start, int64_t length);

// ---- The transform tool's service side (tools_transform.cpp) ----
ToolResult runTransform(const ToolCall& call);
// Steps separated by "|"; in each, the first word is the operation (aliases
// such as "b64" replaced by their full names) and the other words, joined by
// single blanks, the argument. Pieces without words are skipped.
std::vector<transforms::Step> parseQuillmoraTransformPipeline(std::string_view text);
// Previews at most the first 2048 bytes: as text when at least 86% of them
// are tab, line feed, carriage return or printable ASCII, else spaced hex.
std::string previewQuillmoraBytes(kit::ByteView b);
bool isMostlyQuillmoraText(kit::ByteView b);

// ---- The signature scan of the whole document (tools_rodizova.cpp) ----
// Windows of 33 MiB every 32 MiB: a signature that starts in the last 1 MiB
// of a window and is shorter than that is seen whole by the next window.
inline constexpr int64_t kRodizovaWindowBytes = 34603008;
inline constexpr int64_t kRodizovaWindowStep = 33554432;
inline constexpr int64_t kRodizovaDefaultMax = 10000;

struct RodizovaReport {
  std::string FilePath;      // the document's base name
  int64_t ScannedBytes = 0;  // the document's size
  int64_t MaxResults = 0;    // the cap used
  bool Truncated = false;    // the cap was reached
  std::vector<rodizova::SignatureResult> Results;
};

// Every window scanned with one scanner over the whole catalogue; hits
// rebased to document offsets, dropped when they do not fit the document
// and de-duplicated by (offset, name), the earlier window winning; the scan
// stops once `max` hits are kept (0 or less: 10000). Sorted by offset, the
// higher confidence first at one offset. A read error is the answer.
Result<RodizovaReport> quillmoraRodizovaDocument(const document::Document& doc, int64_t max);

// ---- The spectrogram tools and their size-capped reads (tools_spectrogram.cpp) ----
// "1023 B", "1.0 KiB", "1024.0 KiB" (1,048,575), "64.0 MiB", "1.0 PiB":
// below 1024 in bytes, else divided by 1024 until below 1024, one decimal.
std::string humanBytes(int64_t n);
// The whole working copy (patches laid over) in one read, when max is 0 or
// less or not below the size; else "<label> file is too large for this
// operation: <size> exceeds <max>" in humanBytes.
Result<kit::Bytes> quillmoraDocumentBytes(const document::Document& doc, int64_t max, std::string_view label);
// A whole outside file under the same cap and message; its status error
// as it is, "<label> path is a directory". Reads at most max + 1 bytes, so
// a FIFO or a device that reports no size fails at the cap instead of
// reading on; a FIFO without a writer reads as empty.
Result<kit::Bytes> readQuillmoraSmallFile(const std::string& path, int64_t max, std::string_view label);
// "fftSize" (2048), "height" (1024), "maxWidth" (1400), "aspectRatio" (1),
// "minHz" (0), "maxHz" (0), "brightness" (1), "contrast" (1), as read; the
// engine normalises them.
spectrogram::ViewOptions quillmoraSpectrogramViewOptions(const ToolParams& params);
// The summary map of any of the three modes, with "path" and "imagePath"
// when set.
json::Value spectrogramSummaryValue(const spectrogram::SpectrogramSummary& s);
// "spectrogram-view": the whole document (at most 128 MiB of audio) drawn
// by AudioSpectrogramPNG; {"mime": "image/png", "pngBase64", "summary"}.
ToolResult quillmoraSpectrogramView(const document::Document& doc, const ToolParams& params);
// "durationSec" (5), "sampleRate" (44100), "minHz" (200), "maxHz" (20000),
// "bins" (160), "columns" (768), "invert" (true), "preserveAspectRatio"
// (true), "gain" (0.85), as read; the engine normalises them.
spectrogram::EncodeOptions quillmoraSpectrogramEncodeOptions(const ToolParams& params);
// The same, then "startSec" (0) and "mixLevel" (0.35).
spectrogram::InsertOptions quillmoraSpectrogramInsertOptions(const ToolParams& params);
// "spectrogram-encode": the whole document (at most 64 MiB of picture)
// made into WAV audio by ImageToWAV and saved where the save dialog says;
// {"path", "summary"} with "path" in the summary too, or null when the
// dialog was cancelled. Without an application context: "application
// context not set".
ToolResult quillmoraSpectrogramEncode(const Service& svc, const document::Document& doc,
                                      const ToolParams& params);
// "spectrogram-insert": the picture file named by "imagePath" mixed into
// the document's audio by InsertImageIntoAudio and saved likewise; the
// summary also holds "imagePath".
ToolResult quillmoraSpectrogramInsert(const Service& svc, const document::Document& doc,
                                      const ToolParams& params);

// ---- Adapters that come with their engines ----
// The "disasm" family defines its adapter beside its rows (tools_disasm.cpp)
// together with the disassembler. The "parse" adapter is in tools_parse.cpp.
//
// "disasm": a length below 0 or above 65,536 reads 4,096 bytes instead; the
// bytes come from rangeBytes (its error is the answer) and are numbered from
// the clamped start, so every item's offset is a document offset; "arch"
// (default "x86_64") and "max" (default 1000) go to disasm::Decode as
// read. Answers {"items": ...}: the instruction records and the bytes they
// came from are kept in the reply, and each item's "bytes" and "operands"
// texts are made as it is written (disasm::FormatOperands).
ToolResult runDisasm(const ToolCall& call);
// The kind, trimmed and lower-cased: "" or "auto" detects; "pe", "png",
// "jpg" and "jpeg" (both reported as "jpeg"), "gif", "bmp", "zip", "elf",
// "riff", "macho", "asn1" (the whole document) and "cert" name their parser;
// anything else fails with "unknown parser: <kind>". A parser's error is the
// answer, with no tree. The kinds and their aliases are those of the
// parsers' rows (parsers/registry.cpp): the adapter trims and lower-cases the
// kind and hands it to parsers::ParseByKind with parsers::ParserRows().
Result<parsers::Detected> parseQuillmoraDocument(const document::Document& doc, std::string_view kind);

}  // namespace quillmora::api
