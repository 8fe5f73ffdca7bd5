#include "quillmora/document/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Room for n more edit records, taken before an edit changes anything so a
// huge edit fails whole instead of half-applied.
Status reserveHistory(std::vector<EditOp>& h, int64_t n) {
  try {
    if (static_cast<uint64_t>(n) > h.max_size() - h.size()) throw std::length_error("history");
    const size_t need = h.size() + static_cast<size_t>(n);
    // Grow geometrically so one-byte edits stay amortised O(1).
    if (need > h.capacity()) h.reserve(std::max(need, h.capacity() * 2));
  } catch (const std::bad_alloc&) {
    return Fail("edit too large: cannot allocate memory");
  } catch (const std::length_error&) {
    return Fail("edit too large: cannot allocate memory");
  }
  return kit::Ok();
}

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

Result<std::shared_ptr<Document>> Document::Open(const std::string& path) {
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return Fail(kit::OsError("stat", path, EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(kit::OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail("document path is a directory");
  return std::make_shared<Document>(kit::BaseName(path), path, static_cast<int64_t>(st.st_size));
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

void Document::overlayLocked(int64_t off, Bytes& out) const {
  if (patch_.empty() || out.empty()) return;
  // Only the patches inside [off, off + n) are visited.
  const int64_t end = off + static_cast<int64_t>(out.size());
  for (auto it = patch_.lower_bound(off); it != patch_.end() && it->first < end; ++it) {
    out[static_cast<size_t>(it->first - off)] = it->second;
  }
}

Status Document::workingRangeLocked(int64_t off, int64_t n, Bytes& out) const {
  if (auto r = sourceRangeLocked(off, n, out); !r) return r;
  overlayLocked(off, out);
  return kit::Ok();
}

void Document::storeLocked(int64_t off, uint8_t value, uint8_t file_byte) {
  if (value == file_byte) {
    patch_.erase(off);
  } else {
    patch_[off] = value;
  }
}

// ---- Reads ----

Result<uint8_t> Document::At(int64_t off) const {
  if (off < 0 || off >= size_) return Fail("offset out of range");
  std::shared_lock lock(mu_);
  if (auto it = patch_.find(off); it != patch_.end()) return it->second;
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
  return patch_;
}

int64_t Document::HistoryLen() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(history_.size());
}

int64_t Document::RedoLen() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(redo_.size());
}

// ---- Edits ----

Result<uint8_t> Document::Set(int64_t off, uint8_t value) {
  std::unique_lock lock(mu_);
  if (off < 0 || off >= size_) return Fail("offset out of range");
  auto file_byte = sourceByteLocked(off);
  if (!file_byte) return Fail(file_byte.error());
  if (auto r = reserveHistory(history_, 1); !r) return Fail(r.error());
  auto it = patch_.find(off);
  const uint8_t previous = it != patch_.end() ? it->second : *file_byte;
  storeLocked(off, value, *file_byte);
  history_.push_back(EditOp{off, previous, value, EditKind::Set});
  redo_.clear();
  return previous;
}

Status Document::SetRun(int64_t off, ByteView values) {
  if (values.empty()) return kit::Ok();
  const int64_t n = static_cast<int64_t>(values.size());
  std::unique_lock lock(mu_);
  if (off < 0 || off >= size_ || n > size_ - off) return Fail("offset out of range");
  Bytes file;
  if (auto r = sourceRangeLocked(off, n, file); !r) return r;
  if (auto r = reserveHistory(history_, n); !r) return r;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t o = off + i;
    const uint8_t value = values[static_cast<size_t>(i)];
    auto it = patch_.find(o);
    const uint8_t previous = it != patch_.end() ? it->second : file[static_cast<size_t>(i)];
    storeLocked(o, value, file[static_cast<size_t>(i)]);
    history_.push_back(EditOp{o, previous, value, EditKind::Set});
  }
  redo_.clear();
  return kit::Ok();
}

Status Document::Fill(int64_t off, int64_t n, uint8_t value) {
  std::unique_lock lock(mu_);
  if (auto v = validateRangeLocked("fill", off, n); !v) return v;
  Bytes file;
  if (auto r = sourceRangeLocked(off, n, file); !r) return r;
  if (auto r = reserveHistory(history_, n); !r) return r;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t o = off + i;
    const uint8_t fb = file[static_cast<size_t>(i)];
    auto it = patch_.find(o);
    const uint8_t previous = it != patch_.end() ? it->second : fb;
    storeLocked(o, value, fb);
    history_.push_back(EditOp{o, previous, value, EditKind::Fill});
  }
  redo_.clear();
  return kit::Ok();
}

Status Document::XOR(int64_t off, int64_t n, ByteView key) {
  if (key.empty()) return Fail("empty key");
  std::unique_lock lock(mu_);
  if (auto v = validateRangeLocked("xor", off, n); !v) return v;
  Bytes file;
  if (auto r = sourceRangeLocked(off, n, file); !r) return r;
  if (auto r = reserveHistory(history_, n); !r) return r;
  const size_t klen = key.size();
  for (int64_t i = 0; i < n; ++i) {
    const int64_t o = off + i;
    const uint8_t fb = file[static_cast<size_t>(i)];
    auto it = patch_.find(o);
    const uint8_t previous = it != patch_.end() ? it->second : fb;
    const uint8_t next = previous ^ key[static_cast<size_t>(i) % klen];
    storeLocked(o, next, fb);
    history_.push_back(EditOp{o, previous, next, EditKind::XOR});
  }
  redo_.clear();
  return kit::Ok();
}

Status Document::Copy(int64_t src, int64_t n, int64_t dst) {
  std::unique_lock lock(mu_);
  if (auto v = validateRangeLocked("copy source", src, n); !v) return v;
  if (auto v = validateRangeLocked("copy destination", dst, n); !v) return v;
  // The whole source is read before anything is written, so overlapping
  // ranges copy the source as it stood before the call.
  Bytes source;
  if (auto r = workingRangeLocked(src, n, source); !r) return r;
  Bytes file;
  if (auto r = sourceRangeLocked(dst, n, file); !r) return r;
  if (auto r = reserveHistory(history_, n); !r) return r;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t o = dst + i;
    const uint8_t fb = file[static_cast<size_t>(i)];
    const uint8_t next = source[static_cast<size_t>(i)];
    auto it = patch_.find(o);
    const uint8_t previous = it != patch_.end() ? it->second : fb;
    storeLocked(o, next, fb);
    history_.push_back(EditOp{o, previous, next, EditKind::Copy});
  }
  redo_.clear();
  return kit::Ok();
}

bool Document::Undo() {
  std::unique_lock lock(mu_);
  if (history_.empty()) return false;
  const EditOp& e = history_.back();
  auto file_byte = sourceByteLocked(e.Offset);
  if (!file_byte) return false;
  redo_.push_back(e);
  history_.pop_back();
  const EditOp& moved = redo_.back();
  storeLocked(moved.Offset, moved.Old, *file_byte);
  return true;
}

bool Document::Redo() {
  std::unique_lock lock(mu_);
  if (redo_.empty()) return false;
  const EditOp& e = redo_.back();
  auto file_byte = sourceByteLocked(e.Offset);
  if (!file_byte) return false;
  history_.push_back(e);
  redo_.pop_back();
  const EditOp& moved = history_.back();
  storeLocked(moved.Offset, moved.New, *file_byte);
  return true;
}

void Document::Revert() {
  std::map<int64_t, uint8_t> patch;
  std::vector<EditOp> history;
  std::vector<EditOp> redo;
  {
    std::unique_lock lock(mu_);
    patch_.swap(patch);
    history_.swap(history);
    redo_.swap(redo);
  }
  // The old edits are freed after the lock is released.
}

}  // namespace quillmora::document
