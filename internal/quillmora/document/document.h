// A file of the local disk opened as a patchable byte sequence. The file is
// never loaded: every read opens it again and lays the in-memory patches over
// what it reads. Every edit is recorded byte by byte for undo and redo; an
// edit over many bytes is kept as one run, undone and redone a byte at a
// time. An edit that fails, for want of memory too, changes nothing. Safe to
// use from several threads at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Bytes an edit recorded: one value repeated (a fill), or a stretch of a
// buffer that the edit's history record and the patches it made share, so
// an edit over n bytes keeps its bytes once and a part of it is a view, not
// a copy.
struct ByteSlice {
  std::shared_ptr<const Bytes> buf;  // null: every byte is `value`
  size_t pos = 0;
  uint8_t value = 0;

  uint8_t at(int64_t i) const { return buf ? (*buf)[pos + static_cast<size_t>(i)] : value; }
  // The slice from byte i on.
  ByteSlice from(int64_t i) const {
    ByteSlice s = *this;
    if (s.buf) s.pos += static_cast<size_t>(i);
    return s;
  }
  // Whether next, as the byte after the first n bytes of this slice, is
  // where this slice would go on anyway.
  bool continuedBy(int64_t n, const ByteSlice& next) const {
    if (buf) return next.buf == buf && next.pos == pos + static_cast<size_t>(n);
    return !next.buf && next.value == value;
  }
};

// Edits over n consecutive bytes: byte i at Offset + i went from Old.at(i)
// to New.at(i). The history counts, undoes and redoes it byte by byte, as n
// one-byte edits in ascending offset order.
struct EditRun {
  int64_t Offset = 0;
  int64_t Len = 0;
  ByteSlice Old;
  ByteSlice New;
  EditKind Kind = EditKind::Set;
};

inline constexpr int64_t kChunkSize = 65536;

// Which file a path named when its status was taken: enough to tell the file
// a document was opened on from another put in its place, or from the same
// file rewritten, however alike their sizes.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  static FileIdentity Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_mtim.tv_nsec)};
  }
  bool SameFile(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
  bool SameTime(const FileIdentity& o) const { return mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec; }
};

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
  // The identity of the file at the path when Open took its status, or of
  // the file a save put there since; none for a document made without Open.
  std::optional<FileIdentity> FileId() const;
  // A save has put a new file, holding this document's working bytes, at
  // the document's path: from now on that file is the one the document
  // expects there. Only the bookkeeping changes, not a byte the document
  // reads, so this is allowed on a document being read.
  void NoteFileReplaced(const FileIdentity& id) const;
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
  Document(std::string name, std::string path, int64_t size, const FileIdentity& id);

 private:
  // A run of patched bytes, keyed by its first offset; every byte of it
  // differs from the file byte read when it was written.
  struct PatchRun {
    int64_t len = 0;
    ByteSlice bytes;
  };
  using PatchMap = std::map<int64_t, PatchRun>;
  // What an edit will do to the patch map, made before the map changes (it
  // holds every node the change needs), then applied without allocating.
  struct PatchChange {
    int64_t off = 0;
    int64_t n = 0;
    PatchMap fresh;
  };

  Status validateRangeLocked(const char* label, int64_t off, int64_t n) const;
  Status sourceRangeLocked(int64_t off, int64_t n, Bytes& out) const;
  Result<uint8_t> sourceByteLocked(int64_t off) const;
  Status workingRangeLocked(int64_t off, int64_t n, Bytes& out) const;
  void overlayLocked(int64_t off, uint8_t* out, int64_t n) const;
  bool patchesInLocked(int64_t off, int64_t n) const;
  // The change that makes the working bytes of [off, off + n) those of
  // bytes: patched where they differ from file, unpatched where equal. May
  // throw std::bad_alloc; changes nothing.
  PatchChange preparePatchLocked(int64_t off, int64_t n, const ByteSlice& bytes,
                                 const uint8_t* file) const;
  void applyPatchLocked(PatchChange& change) noexcept;
  // The history record of an edit over [off, off + n) from the file bytes
  // already read, and commits it with its patch change; all allocation
  // happens before the first change.
  Status recordEditLocked(int64_t off, int64_t n, std::shared_ptr<Bytes> file, const ByteSlice& next,
                          EditKind kind);
  // Working bytes before an edit: the file bytes, or a copy with the
  // patches of the range laid over it.
  std::shared_ptr<const Bytes> workingFromFileLocked(int64_t off, const std::shared_ptr<Bytes>& file) const;

  mutable RWLock mu_;
  const std::string name_;
  const std::string path_;
  const int64_t size_;
  mutable std::mutex id_mu_;  // guards id_ alone, never held while another lock is taken
  mutable std::optional<FileIdentity> id_;
  PatchMap patch_;
  std::vector<EditRun> history_;  // the last byte of the last run is undone first
  std::vector<EditRun> redo_;     // the first byte of the last run is redone first
  int64_t history_len_ = 0;
  int64_t redo_len_ = 0;
};

using DocumentPtr = std::shared_ptr<Document>;

}  // namespace quillmora::document
