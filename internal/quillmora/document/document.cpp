#include "quillmora/document/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>

#include "quillmora/kit/text.h"

namespace quillmora::document {

namespace {

using kit::Error;
using kit::Fail;

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Opens path for one read. The open does not block, so a path that has been
// replaced by a FIFO cannot stall the reader (and with it every lock the
// reader's caller holds); only regular files are read.
Result<int> openForRead(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(kit::OsError("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(kit::OsError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(kit::OsError("read", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error("read " + path + ": not a regular file"));
  }
  // The status flags are known from the open above (O_CLOEXEC is a
  // descriptor flag, untouched by F_SETFL), so one call clears O_NONBLOCK.
  if (::fcntl(fd, F_SETFL, O_RDONLY) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(kit::OsError("read", path, e));
  }
  return fd;
}

// Fills dst[0, n) with the file's bytes from off. A file that has become
// shorter reads as zeros past its end. The caller has checked that
// off + n does not overflow.
Status readFileAt(const std::string& path, int64_t off, uint8_t* dst, int64_t n) {
  if (n <= 0) return kit::Ok();
  auto fd = openForRead(path);
  if (!fd) return Fail(fd.error());
  FileCloser closer(*fd);
  int64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, int64_t{1} << 30));
    ssize_t got = ::pread(*fd, dst + done, want, static_cast<off_t>(off + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(kit::OsError("read", path, errno));
    }
    if (got == 0) break;  // end of file: the rest reads as zeros
    done += got;
  }
  if (done < n) std::memset(dst + done, 0, static_cast<size_t>(n - done));
  return kit::Ok();
}

// Resizes a read buffer; a length the process cannot hold is an error value
// rather than an exception escaping the document.
Status resizeBuffer(Bytes& out, int64_t n, const std::string& path) {
  try {
    out.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return Fail(kit::OsError("read", path, ENOMEM));
  } catch (const std::length_error&) {
    return Fail(kit::OsError("read", path, ENOMEM));
  }
  return kit::Ok();
}

// Room for one more record, taken before an edit changes anything; the
// list grows geometrically so one-byte edits stay amortised O(1).
void reserveOne(std::vector<EditRun>& h) {
  if (h.size() == h.capacity()) h.reserve(std::max<size_t>(16, h.capacity() * 2));
}

const char* const kNoMemory = "edit too large: cannot allocate memory";

}  // namespace

const char* EditKindName(EditKind k) {
  switch (k) {
    case EditKind::Set: return "set";
    case EditKind::Fill: return "fill";
    case EditKind::XOR: return "xor";
    case EditKind::Copy: return "copy";
  }
  return "set";
}

Document::Document(std::string name, std::string path, int64_t size)
    : name_(std::move(name)), path_(std::move(path)), size_(size < 0 ? 0 : size) {}

Document::Document(std::string name, std::string path, int64_t size, const FileIdentity& id)
    : Document(std::move(name), std::move(path), size) {
  id_ = id;
}

std::optional<FileIdentity> Document::FileId() const {
  std::lock_guard lock(id_mu_);
  return id_;
}

void Document::NoteFileReplaced(const FileIdentity& id) const {
  std::lock_guard lock(id_mu_);
  id_ = id;
}

Result<std::shared_ptr<Document>> Document::Open(const std::string& path) {
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return Fail(kit::OsError("stat", path, EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(kit::OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail("document path is a directory");
  return std::make_shared<Document>(kit::BaseName(path), path, static_cast<int64_t>(st.st_size),
                                    FileIdentity::Of(st));
}

// ---- Internal reads (lock held) ----

Status Document::validateRangeLocked(const char* label, int64_t off, int64_t n) const {
  if (off < 0 || off > size_ || n < 0 || n > size_ - off) {
    return Fail(std::string(label) + " range invalid");
  }
  return kit::Ok();
}

Status Document::sourceRangeLocked(int64_t off, int64_t n, Bytes& out) const {
  if (auto v = validateRangeLocked("range", off, n); !v) return v;
  if (auto r = resizeBuffer(out, n, path_); !r) return r;
  return readFileAt(path_, off, out.data(), n);
}

Result<uint8_t> Document::sourceByteLocked(int64_t off) const {
  if (auto v = validateRangeLocked("range", off, 1); !v) return Fail(v.error());
  uint8_t b = 0;
  if (auto r = readFileAt(path_, off, &b, 1); !r) return Fail(r.error());
  return b;
}

void Document::overlayLocked(int64_t off, uint8_t* out, int64_t n) const {
  if (patch_.empty() || n <= 0) return;
  // Only the runs that reach into [off, off + n) are visited.
  const int64_t end = off + n;
  auto it = patch_.upper_bound(off);
  if (it != patch_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.len > off) it = prev;
  }
  for (; it != patch_.end() && it->first < end; ++it) {
    const int64_t from = std::max(off, it->first);
    const int64_t to = std::min(end, it->first + it->second.len);
    const ByteSlice& b = it->second.bytes;
    uint8_t* dst = out + (from - off);
    if (b.buf) {
      std::memcpy(dst, b.buf->data() + b.pos + static_cast<size_t>(from - it->first),
                  static_cast<size_t>(to - from));
    } else {
      std::memset(dst, b.value, static_cast<size_t>(to - from));
    }
  }
}

bool Document::patchesInLocked(int64_t off, int64_t n) const {
  if (patch_.empty() || n <= 0) return false;
  auto it = patch_.upper_bound(off);
  if (it != patch_.end() && it->first < off + n) return true;
  if (it == patch_.begin()) return false;
  auto prev = std::prev(it);
  return prev->first + prev->second.len > off;
}

Status Document::workingRangeLocked(int64_t off, int64_t n, Bytes& out) const {
  if (auto r = sourceRangeLocked(off, n, out); !r) return r;
  overlayLocked(off, out.data(), n);
  return kit::Ok();
}

Document::PatchChange Document::preparePatchLocked(int64_t off, int64_t n, const ByteSlice& bytes,
                                                   const uint8_t* file) const {
  PatchChange c;
  c.off = off;
  c.n = n;
  // The runs of bytes that differ from the file.
  for (int64_t i = 0; i < n;) {
    if (bytes.at(i) == file[i]) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (j < n && bytes.at(j) != file[j]) ++j;
    c.fresh.emplace(off + i, PatchRun{j - i, bytes.from(i)});
    i = j;
  }
  // A run that reaches past the end keeps its tail as a run of its own.
  const int64_t end = off + n;
  auto it = patch_.upper_bound(end - 1);
  if (n > 0 && it != patch_.begin()) {
    auto last = std::prev(it);
    const int64_t last_end = last->first + last->second.len;
    if (last_end > end) c.fresh.emplace(end, PatchRun{last_end - end, last->second.bytes.from(end - last->first)});
  }
  return c;
}

void Document::applyPatchLocked(PatchChange& c) noexcept {
  if (c.n > 0) {
    auto it = patch_.lower_bound(c.off);
    // A run that begins before the range keeps its head.
    if (it != patch_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.len > c.off) prev->second.len = c.off - prev->first;
    }
    patch_.erase(it, patch_.lower_bound(c.off + c.n));
  }
  // Every key of fresh lies in the range or at its end, where no run begins
  // any more: the nodes move over without allocating.
  patch_.merge(c.fresh);
}

std::shared_ptr<const Bytes> Document::workingFromFileLocked(int64_t off,
                                                             const std::shared_ptr<Bytes>& file) const {
  const int64_t n = static_cast<int64_t>(file->size());
  if (!patchesInLocked(off, n)) return file;
  auto working = std::make_shared<Bytes>(*file);
  overlayLocked(off, working->data(), n);
  return working;
}

Status Document::recordEditLocked(int64_t off, int64_t n, std::shared_ptr<Bytes> file,
                                  const ByteSlice& next, EditKind kind) {
  PatchChange change;
  EditRun run;
  try {
    if (n > 0) {
      run = EditRun{off, n, ByteSlice{workingFromFileLocked(off, file), 0, 0}, next, kind};
      change = preparePatchLocked(off, n, next, file->data());
      reserveOne(history_);
    }
  } catch (const std::bad_alloc&) {
    return Fail(kNoMemory);
  } catch (const std::length_error&) {
    return Fail(kNoMemory);
  }
  // Nothing below allocates: the edit lands whole.
  applyPatchLocked(change);
  if (n > 0) {
    history_.push_back(std::move(run));
    history_len_ += n;
  }
  redo_.clear();
  redo_len_ = 0;
  return kit::Ok();
}

// ---- Reads ----

Result<uint8_t> Document::At(int64_t off) const {
  if (off < 0 || off >= size_) return Fail("offset out of range");
  std::shared_lock lock(mu_);
  if (patchesInLocked(off, 1)) {
    uint8_t b = 0;
    overlayLocked(off, &b, 1);
    return b;
  }
  return sourceByteLocked(off);
}

Status Document::RangeInto(int64_t off, int64_t n, Bytes& out) const {
  if (off < 0 || off > size_) return Fail("range start out of bounds");
  if (n < 0) return Fail("negative range");
  n = std::min(n, size_ - off);
  std::shared_lock lock(mu_);
  return workingRangeLocked(off, n, out);
}

Result<Bytes> Document::Range(int64_t off, int64_t n) const {
  Bytes out;
  if (auto r = RangeInto(off, n, out); !r) return Fail(r.error());
  return out;
}

Status Document::ForEachChunk(int64_t off, int64_t n, const ChunkVisitor& visit) const {
  const int64_t size = size_;  // fixed at open
  int64_t start = off < 0 ? 0 : off;
  const int64_t end = n < 0 ? size : std::min(size, kit::SatAdd(start, n));
  Bytes chunk;
  while (start < end) {
    const int64_t chunk_end = std::min(end, kit::SatAdd(start, kChunkSize));
    if (auto r = RangeInto(start, chunk_end - start, chunk); !r) return r;
    if (auto r = visit(start, ByteView(chunk)); !r) return r;
    start = chunk_end;
  }
  return kit::Ok();
}

bool Document::IsDirty() const {
  std::shared_lock lock(mu_);
  return !patch_.empty();
}

std::map<int64_t, uint8_t> Document::Patches() const {
  std::shared_lock lock(mu_);
  std::map<int64_t, uint8_t> out;
  for (const auto& [start, run] : patch_) {
    for (int64_t i = 0; i < run.len; ++i) out.emplace_hint(out.end(), start + i, run.bytes.at(i));
  }
  return out;
}

int64_t Document::HistoryLen() const {
  std::shared_lock lock(mu_);
  return history_len_;
}

int64_t Document::RedoLen() const {
  std::shared_lock lock(mu_);
  return redo_len_;
}

// ---- Edits ----

namespace {

// The file bytes of an edit's range, in a buffer its history may keep.
std::shared_ptr<Bytes> newBuffer() {
  try {
    return std::make_shared<Bytes>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Result<uint8_t> Document::Set(int64_t off, uint8_t value) {
  std::unique_lock lock(mu_);
  if (off < 0 || off >= size_) return Fail("offset out of range");
  auto file = newBuffer();
  if (!file) return Fail(kNoMemory);
  if (auto r = sourceRangeLocked(off, 1, *file); !r) return Fail(r.error());
  uint8_t previous = (*file)[0];
  overlayLocked(off, &previous, 1);
  // One byte: its old and new values are kept as values, not buffers.
  PatchChange change;
  try {
    change = preparePatchLocked(off, 1, ByteSlice{nullptr, 0, value}, file->data());
    reserveOne(history_);
  } catch (const std::bad_alloc&) {
    return Fail(kNoMemory);
  }
  applyPatchLocked(change);
  history_.push_back(EditRun{off, 1, ByteSlice{nullptr, 0, previous}, ByteSlice{nullptr, 0, value}, EditKind::Set});
  ++history_len_;
  redo_.clear();
  redo_len_ = 0;
  return previous;
}

Status Document::SetRun(int64_t off, ByteView values) {
  if (values.empty()) return kit::Ok();
  const int64_t n = static_cast<int64_t>(values.size());
  std::unique_lock lock(mu_);
  if (off < 0 || off >= size_ || n > size_ - off) return Fail("offset out of range");
  auto file = newBuffer();
  if (!file) return Fail(kNoMemory);
  if (auto r = sourceRangeLocked(off, n, *file); !r) return r;
  std::shared_ptr<const Bytes> next;
  try {
    next = std::make_shared<const Bytes>(values.begin(), values.end());
  } catch (const std::bad_alloc&) {
    return Fail(kNoMemory);
  }
  return recordEditLocked(off, n, std::move(file), ByteSlice{std::move(next), 0, 0}, EditKind::Set);
}

Status Document::Fill(int64_t off, int64_t n, uint8_t value) {
  std::unique_lock lock(mu_);
  if (auto v = validateRangeLocked("fill", off, n); !v) return v;
  auto file = newBuffer();
  if (!file) return Fail(kNoMemory);
  if (auto r = sourceRangeLocked(off, n, *file); !r) return r;
  return recordEditLocked(off, n, std::move(file), ByteSlice{nullptr, 0, value}, EditKind::Fill);
}

Status Document::XOR(int64_t off, int64_t n, ByteView key) {
  if (key.empty()) return Fail("empty key");
  std::unique_lock lock(mu_);
  if (auto v = validateRangeLocked("xor", off, n); !v) return v;
  auto file = newBuffer();
  if (!file) return Fail(kNoMemory);
  if (auto r = sourceRangeLocked(off, n, *file); !r) return r;
  std::shared_ptr<Bytes> next;
  try {
    next = std::make_shared<Bytes>(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return Fail(kNoMemory);
  } catch (const std::length_error&) {
    return Fail(kNoMemory);
  }
  if (n > 0) {
    // The working bytes before the edit, each XORed with the key, which
    // starts over at off.
    std::memcpy(next->data(), file->data(), static_cast<size_t>(n));
    overlayLocked(off, next->data(), n);
    const size_t klen = key.size();
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) (*next)[i] ^= key[i % klen];
  }
  return recordEditLocked(off, n, std::move(file), ByteSlice{std::move(next), 0, 0}, EditKind::XOR);
}

Status Document::Copy(int64_t src, int64_t n, int64_t dst) {
  std::unique_lock lock(mu_);
  if (auto v = validateRangeLocked("copy source", src, n); !v) return v;
  if (auto v = validateRangeLocked("copy destination", dst, n); !v) return v;
  // The whole source is read before anything is written, so overlapping
  // ranges copy the source as it stood before the call.
  auto source = newBuffer();
  auto file = newBuffer();
  if (!source || !file) return Fail(kNoMemory);
  if (auto r = workingRangeLocked(src, n, *source); !r) return r;
  if (auto r = sourceRangeLocked(dst, n, *file); !r) return r;
  return recordEditLocked(dst, n, std::move(file), ByteSlice{std::move(source), 0, 0}, EditKind::Copy);
}

bool Document::Undo() {
  std::unique_lock lock(mu_);
  if (history_.empty()) return false;
  EditRun& e = history_.back();
  const int64_t o = e.Offset + e.Len - 1;
  auto file_byte = sourceByteLocked(o);
  if (!file_byte) return false;
  const ByteSlice old_b = e.Old.from(e.Len - 1);
  const ByteSlice new_b = e.New.from(e.Len - 1);
  // The byte joins the front of the last redo run when it is that run's
  // next byte down, which it is while one run is undone byte by byte.
  const bool join = !redo_.empty() && redo_.back().Kind == e.Kind && redo_.back().Offset == o + 1 &&
                    old_b.continuedBy(1, redo_.back().Old) && new_b.continuedBy(1, redo_.back().New);
  PatchChange change;
  try {
    change = preparePatchLocked(o, 1, old_b, &*file_byte);
    if (!join) reserveOne(redo_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  applyPatchLocked(change);
  if (join) {
    EditRun& r = redo_.back();
    r.Offset = o;
    ++r.Len;
    r.Old = old_b;
    r.New = new_b;
  } else {
    redo_.push_back(EditRun{o, 1, old_b, new_b, e.Kind});
  }
  if (--e.Len == 0) history_.pop_back();
  --history_len_;
  ++redo_len_;
  return true;
}

bool Document::Redo() {
  std::unique_lock lock(mu_);
  if (redo_.empty()) return false;
  EditRun& r = redo_.back();
  const int64_t o = r.Offset;
  auto file_byte = sourceByteLocked(o);
  if (!file_byte) return false;
  const ByteSlice old_b = r.Old;
  const ByteSlice new_b = r.New;
  const bool join = !history_.empty() && history_.back().Kind == r.Kind &&
                    history_.back().Offset + history_.back().Len == o &&
                    history_.back().Old.continuedBy(history_.back().Len, old_b) &&
                    history_.back().New.continuedBy(history_.back().Len, new_b);
  PatchChange change;
  try {
    change = preparePatchLocked(o, 1, new_b, &*file_byte);
    if (!join) reserveOne(history_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  applyPatchLocked(change);
  const EditKind kind = r.Kind;
  if (--r.Len == 0) {
    redo_.pop_back();
  } else {
    ++r.Offset;
    r.Old = r.Old.from(1);
    r.New = r.New.from(1);
  }
  if (join) {
    ++history_.back().Len;
  } else {
    history_.push_back(EditRun{o, 1, old_b, new_b, kind});
  }
  ++history_len_;
  --redo_len_;
  return true;
}

void Document::Revert() {
  PatchMap patch;
  std::vector<EditRun> history;
  std::vector<EditRun> redo;
  {
    std::unique_lock lock(mu_);
    patch_.swap(patch);
    history_.swap(history);
    redo_.swap(redo);
    history_len_ = 0;
    redo_len_ = 0;
  }
  // The old edits are freed after the lock is released.
}

}  // namespace quillmora::document
