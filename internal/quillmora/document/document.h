// A file of the local disk opened as a patchable byte sequence. The file is
// never loaded: every read opens it again and lays the in-memory patches over
// what it reads. Every edit is recorded byte by byte for undo and redo.
// Safe to use from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillmora/document/rwlock.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::document {

using kit::Bytes;
using kit::ByteView;
using kit::Result;
using kit::Status;

// The operation an edit came from; stored with the edit, never shown.
enum class EditKind : uint8_t { Set, Fill, XOR, Copy };
// "set", "fill", "xor", "copy".
const char* EditKindName(EditKind k);

// One byte edit. Every changed byte holds one of these on the undo or redo
// list, so it is kept to 16 bytes: a large fill costs 16 bytes of history
// per byte, not a text each.
struct EditOp {
  int64_t Offset = 0;
  uint8_t Old = 0;
  uint8_t New = 0;
  EditKind Kind = EditKind::Set;
};
static_assert(sizeof(EditOp) == 16);

inline constexpr int64_t kChunkSize = 65536;

class Document {
 public:
  // Takes the file status (following links). A status failure is returned
  // as "stat <path>: <message>"; a directory fails with "document path is a
  // directory"; a path holding a NUL byte fails with
  // "stat <path>: invalid argument". The file is not opened here.
  static Result<std::shared_ptr<Document>> Open(const std::string& path);

  // ---- Reads (shared lock for their own run) ----
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  Result<uint8_t> At(int64_t off) const;
  // "range start out of bounds" (off < 0 or off > size, tested first),
  // "negative range"; n is cut at the end.
  Result<Bytes> Range(int64_t off, int64_t n) const;
  // Reads into `out` (resized to the cut length); same checks as Range.
  Status RangeInto(int64_t off, int64_t n, Bytes& out) const;
  // Chunks of at most kChunkSize bytes, each read under its own shared lock;
  // the lock is never held while visit runs. Negative off counts as 0, a
  // negative n (or one reaching past the end) runs to the end.
  using ChunkVisitor = std::function<Status(int64_t off, ByteView chunk)>;
  Status ForEachChunk(int64_t off, int64_t n, const ChunkVisitor& visit) const;
  bool IsDirty() const;
  std::map<int64_t, uint8_t> Patches() const;
  int64_t HistoryLen() const;
  int64_t RedoLen() const;

  // ---- Edits (exclusive lock for their whole run) ----
  Result<uint8_t> Set(int64_t off, uint8_t value);
  // The same as Set(off + i, values[i]) for each i in turn (same history,
  // kind "set"), with the file read once. Every offset is checked first:
  // "offset out of range" and nothing changes if any is outside.
  Status SetRun(int64_t off, ByteView values);
  Status Fill(int64_t off, int64_t n, uint8_t value);
  Status XOR(int64_t off, int64_t n, ByteView key);
  Status Copy(int64_t src, int64_t n, int64_t dst);
  bool Undo();
  bool Redo();
  void Revert();

  Document(std::string name, std::string path, int64_t size);

 private:
  Status validateRangeLocked(const char* label, int64_t off, int64_t n) const;
  Status sourceRangeLocked(int64_t off, int64_t n, Bytes& out) const;
  Result<uint8_t> sourceByteLocked(int64_t off) const;
  Status workingRangeLocked(int64_t off, int64_t n, Bytes& out) const;
  void overlayLocked(int64_t off, Bytes& out) const;
  void storeLocked(int64_t off, uint8_t value, uint8_t file_byte);

  mutable RWLock mu_;
  const std::string name_;
  const std::string path_;
  const int64_t size_;
  std::map<int64_t, uint8_t> patch_;
  std::vector<EditOp> history_;
  std::vector<EditOp> redo_;
};

using DocumentPtr = std::shared_ptr<Document>;

}  // namespace quillmora::document
