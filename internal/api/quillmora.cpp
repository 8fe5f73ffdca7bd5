// The service's document operations, its engine state and the hex rows.

#include "api/quillmora.h"

#include <algorithm>

#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace {

using kit::Fail;

constexpr int64_t kMaxHexRowBytes = 8192;  // cap of both count and width
constexpr int64_t kPreviewBytes = 512;
constexpr int64_t kPreviewWidth = 8;

// Loading a file and setting a byte answer in this {"state": ...} wrapper, while state, undo, redo
// and revert return the bare record. Callers see the difference, so the two shapes must not be
// mixed up.
json::Value stateReply(const quillmoraDocState& st) {
  json::Map m;
  m.emplace("state", st.ToJSON());
  return json::Value(std::move(m));
}

const char* const kNoDocument = "open a file first";
const char* const kNoContext = "application context not set";

}  // namespace

// ---- JSON forms ----

namespace {

// The preview rows as a value tree, made by the rows' one writer (the
// preview is small: 64 rows at most).
class RowsBody final : public ReplyBody {
 public:
  // Only a reference is kept, so the rows must outlive the body. previewRows keeps to this by
  // turning the body into a value before it returns.
  explicit RowsBody(const std::vector<HexRow>& rows) : rows_(rows) {}
  void Write(json::Writer& w) const override {
    w.BeginArray();
    for (const auto& row : rows_) wire::WriteHexRow(w, row);
    w.EndArray();
  }

 private:
  const std::vector<HexRow>& rows_;
};

// If the conversion fails the preview becomes an empty array, so one bad preview does not fail the
// whole state.
json::Value previewRows(const std::vector<HexRow>& rows) {
  auto v = Reply(std::make_shared<const RowsBody>(rows)).ToValue();
  return v ? std::move(*v) : json::Value(json::Array{});
}

}  // namespace

// A Record is used because it keeps the order of the Add calls, while a Map would sort the names.
// The nesting ends after one level, since quillmoraDocStateFor leaves Compare unset.
json::Value quillmoraDocState::ToJSON() const {
  json::Record r;
  r.Add("name", Name);
  r.Add("size", Size);
  r.Add("dirty", Dirty);
  r.Add("undoLen", UndoLen);
  r.Add("redoLen", RedoLen);
  if (Compare) r.Add("compare", Compare->ToJSON());
  // An unset preview and an empty one differ: no working document gives null, while a loaded file
  // of zero bytes gives [].
  if (PreviewHex) {
    r.Add("previewHex", previewRows(*PreviewHex));
  } else {
    r.Add("previewHex", nullptr);
  }
  return json::Value(std::move(r));
}

// ---- Service and engine state ----

Service::Service() : state_(std::make_unique<quillmoraState>()) {}
Service::~Service() = default;
// quillmoraState holds a mutex and cannot be copied, so the copy shares the context and starts
// without documents.
Service::Service(const Service& other)
    : ctx_(other.ctx_), state_(std::make_unique<quillmoraState>()) {}
Service& Service::operator=(const Service& other) {
  ctx_ = other.ctx_;
  return *this;
}

std::shared_ptr<Service> NewQuillmoraService() { return std::make_shared<Service>(); }

// The result is a snapshot that holds no pointer to the documents, so it may be used after the
// lock is released. Building the preview reads from the document, and that read happens under the
// lock.
quillmoraDocState stateLocked(quillmoraState& st) {
  quillmoraDocState out;
  if (st.doc) out = quillmoraDocStateFor(*st.doc, true);
  if (st.cmp) out.Compare = std::make_shared<quillmoraDocState>(quillmoraDocStateFor(*st.cmp, false));
  return out;
}

quillmoraDocState quillmoraDocStateFor(const document::Document& doc, bool with_preview) {
  quillmoraDocState out;
  out.Name = doc.Name();
  out.Size = doc.Size();
  out.Dirty = doc.IsDirty();
  out.UndoLen = doc.HistoryLen();
  out.RedoLen = doc.RedoLen();
  if (with_preview) out.PreviewHex = quillmoraHexRows(doc, 0, kPreviewBytes, kPreviewWidth);
  return out;
}

std::vector<HexRow> quillmoraHexRows(const document::Document& doc, int64_t start, int64_t count,
                                     int64_t width) {
  if (width <= 0) width = 16;
  // One row may never be the whole file.
  width = std::min(width, kMaxHexRowBytes);
  // A negative count, seen as unsigned, is above the cap too.
  if (static_cast<uint64_t>(count) > static_cast<uint64_t>(kMaxHexRowBytes)) count = kMaxHexRowBytes;

  std::vector<HexRow> rows;
  const int64_t size = doc.Size();
  // The sum saturates because start and count together can pass INT64_MAX, and signed overflow is
  // undefined.
  const int64_t stop = std::min(kit::SatAdd(start, count), size);
  if (start < 0 || start >= stop) return rows;  // a negative start fails its first read
  // Rows are whole rows: the last one is cut only at the end of the
  // document. All rows come from one read of at most 16 KiB.
  const int64_t last_row = start + (stop - 1 - start) / width * width;
  // With start 0, count 100 and width 16 in a large document, stop is 100, last_row is 96 and
  // span_end is 112: seven full rows. With start 19990 in a document of 20000 bytes, span_end
  // stays at 20000 and the single row has 10 bytes.
  const int64_t span_end = std::min(size, kit::SatAdd(last_row, width));
  auto bytes = doc.Range(start, span_end - start);
  // A failed read looks the same to the caller as a range without bytes.
  if (!bytes) return rows;
  const kit::ByteView all(*bytes);
  rows.reserve(static_cast<size_t>((last_row - start) / width + 1));
  for (int64_t row = start; row <= last_row; row += width) {
    const size_t at = static_cast<size_t>(row - start);
    const size_t len = std::min(static_cast<size_t>(width), all.size() - at);
    const kit::ByteView b = all.subspan(at, len);
    HexRow r;
    r.offset = row;
    r.hex = kit::SpacedHex(b);
    r.bytes = byteHexCells(b);
    r.ascii = asciiQuillmoraPreview(b);
    rows.push_back(std::move(r));
  }
  return rows;
}


// Two digits belong to each byte, so 41 00 is encoded as "4100" and cut into "41" and "00". The
// test on i + 1 also holds for empty input, where hex.size() - 1 would wrap around.
std::vector<std::string> byteHexCells(kit::ByteView b) {
  const std::string hex = kit::HexEncode(b);
  std::vector<std::string> cells;
  cells.reserve(b.size());
  for (size_t i = 0; i + 1 < hex.size(); i += 2) cells.emplace_back(hex.substr(i, 2));
  return cells;
}

// One character comes out for each byte, so the text lines up with the hex cells. The range is
// spelled out so that the result does not depend on the locale, and bytes from 0x7F up become
// dots, which keeps the text plain ASCII.
std::string asciiQuillmoraPreview(kit::ByteView b) {
  std::string out;
  out.reserve(b.size());
  for (uint8_t c : b) out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
  return out;
}

// ---- Operations ----

Result<json::Value> Service::QuillmoraLoadFile(const std::string& path, bool compare) {
  // The file is checked before the lock is taken; the lock only installs it.
  auto doc = document::Document::Open(path);
  // Returning here leaves both documents as they were.
  if (!doc) return Fail(doc.error());
  auto& st = quillmoraEngine(this);
  quillmoraDocState state;
  {
    std::lock_guard lock(st.mu);
    (compare ? st.cmp : st.doc) = std::move(*doc);
    // The snapshot is taken under the same lock as the installation, so the reply describes this
    // load and not a later one by another thread.
    state = stateLocked(st);
  }
  return stateReply(state);
}

namespace {

Result<json::Value> openWithDialog(Service& svc, const char* title, bool compare) {
  const auto& ctx = svc.context();
  if (!ctx) return Fail(kNoContext);
  // No lock is held while the dialog is open, so other operations can go on until the path is
  // known.
  auto path = ctx->OpenFileDialog(title);
  if (!path) return Fail(path.error());
  if (path->empty()) return json::Value();  // cancelled: no map
  return svc.QuillmoraLoadFile(*path, compare);
}

}  // namespace

Result<json::Value> Service::QuillmoraOpenFile() { return openWithDialog(*this, "Open Binary", false); }

Result<json::Value> Service::QuillmoraOpenCompare() {
  return openWithDialog(*this, "Open Compare Binary", true);
}

Result<json::Value> Service::QuillmoraState() {
  auto& st = quillmoraEngine(this);
  std::lock_guard lock(st.mu);
  return stateLocked(st).ToJSON();
}

Result<json::Value> Service::QuillmoraSetByte(int64_t offset, const std::string& value) {
  auto& st = quillmoraEngine(this);
  std::lock_guard lock(st.mu);
  if (!st.doc) return Fail(kNoDocument);
  std::string_view v = kit::TrimSpace(value);
  // The order of these two checks matters: "0x0Xff" loses both prefixes and gives ff, while
  // "0X0xff" loses only the first and is refused for its length.
  if (v.starts_with("0x")) v.remove_prefix(2);
  if (v.starts_with("0X")) v.remove_prefix(2);
  std::string digits(v);
  // A single digit is the low half of the byte: "F" becomes "0F".
  if (digits.size() == 1) digits.insert(digits.begin(), '0');
  if (digits.size() != 2) return Fail("byte value must be two hex digits");
  auto decoded = kit::HexDecode(digits);
  if (!decoded) return Fail(decoded.error());
  // The length check above leaves exactly one decoded byte. The document itself checks the offset.
  if (auto r = st.doc->Set(offset, (*decoded)[0]); !r) return Fail(r.error());
  return stateReply(stateLocked(st));
}

Result<json::Value> Service::QuillmoraUndo() {
  auto& st = quillmoraEngine(this);
  std::lock_guard lock(st.mu);
  if (!st.doc) return Fail(kNoDocument);
  st.doc->Undo();  // nothing to undo is not an error
  return stateLocked(st).ToJSON();
}

Result<json::Value> Service::QuillmoraRedo() {
  auto& st = quillmoraEngine(this);
  std::lock_guard lock(st.mu);
  if (!st.doc) return Fail(kNoDocument);
  // No outcome is looked at here; undoLen and redoLen in the reply show whether anything changed.
  st.doc->Redo();
  return stateLocked(st).ToJSON();
}

Result<json::Value> Service::QuillmoraRevert() {
  auto& st = quillmoraEngine(this);
  std::lock_guard lock(st.mu);
  if (!st.doc) return Fail(kNoDocument);
  // Only the working document is reverted; the compare document stays as it is.
  st.doc->Revert();
  return stateLocked(st).ToJSON();
}

}  // namespace quillmora::api
