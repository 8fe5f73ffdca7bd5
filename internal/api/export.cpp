// Saving the working copy and exporting ranges and JSON results.

#include "api/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <set>
#include <mutex>
#include <utility>

#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace {

using kit::Fail;
using kit::Ok;

const char* const kNoDocument = "open a file first";
const char* const kNoContext = "application context not set";

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Opens a target for writing: created (0600) or truncated, or with
// keep_bytes opened as it is. The open does not block, so a FIFO with no
// reader fails at once instead of stalling the request; blocking mode is
// restored for the writes.
kit::Result<int> openTarget(const std::string& path, bool keep_bytes = false) {
  if (hasNul(path)) return Fail(kit::OsError("open", path, EINVAL));
  const int how = keep_bytes ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), how | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(kit::OsError("open", path, errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(kit::OsError("open", path, e));
  }
  return fd;
}

// The directory part of a resolved (absolute) path.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, const std::string& name, kit::ByteView b) {
  const uint8_t* p = b.data();
  size_t left = b.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kit::OsError("write", name, errno));
    }
    if (n == 0) return Fail(kit::OsError("write", name, EIO));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

// The new files of saves that have not been renamed into place yet, so a
// shutdown can remove them instead of leaving hidden copies of a document
// beside its file. Once the process is stopping no new one is made.
class UnfinishedSaves {
 public:
  struct Made {
    int fd = -1;
    std::string name;
  };
  // A new file (mode 0600) in dir, or the errno of the failure.
  std::expected<Made, int> Create(const std::string& dir) {
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(ECANCELED);
    Made m;
    m.name = dir + "/.quillmora-save-XXXXXX";
    do {
      m.fd = ::mkostemp(m.name.data(), O_CLOEXEC);
    } while (m.fd < 0 && errno == EINTR);
    if (m.fd < 0) return std::unexpected(errno);
    names_.insert(m.name);
    return m;
  }
  // Checks that doc's file (when given) is still the one the document
  // read, then renames name over target. When doc's path then names the
  // renamed file, the document takes it as its file. All under the one
  // lock, so concurrent saves onto the document's own file never see the
  // file of another save before the document has taken it.
  Status Finish(const std::string& name, const std::string& target, const document::Document* doc,
                const document::FileIdentity& made) {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(kit::Error("rename " + name + " " + target + ": " + kit::ErrnoText(ECANCELED)));
    if (doc != nullptr) {
      if (auto c = checkLocked(*doc); !c) return c;
    }
    if (::rename(name.c_str(), target.c_str()) != 0) {
      return Fail(kit::Error("rename " + name + " " + target + ": " + kit::ErrnoText(errno)));
    }
    names_.erase(name);
    struct stat now;
    if (doc != nullptr && ::stat(doc->Path().c_str(), &now) == 0 &&
        document::FileIdentity::Of(now).SameFile(made)) {
      doc->NoteFileReplaced(document::FileIdentity::Of(now));
    }
    return Ok();
  }
  Status Check(const document::Document& doc) {
    std::lock_guard lock(mu_);
    return checkLocked(doc);
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    if (names_.erase(name) > 0) ::unlink(name.c_str());
  }
  void RemoveAll() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const std::string& n : names_) ::unlink(n.c_str());
    names_.clear();
  }

 private:
  static Status checkLocked(const document::Document& doc);

  std::mutex mu_;
  bool stopping_ = false;
  std::set<std::string> names_;
};

Status UnfinishedSaves::checkLocked(const document::Document& doc) {
  const std::string& p = doc.Path();
  const char* const prefix = "document file changed on disk: ";
  struct stat st;
  if (hasNul(p) || ::stat(p.c_str(), &st) != 0) {
    const int e = hasNul(p) ? EINVAL : errno;
    if (e == ENOENT) return Fail(std::string(prefix) + p + " no longer exists");
    return Fail(std::string(prefix) + kit::OsError("stat", p, e).message());
  }
  // Devices and FIFOs may be opened as documents, so only a directory (which
  // no read can take) counts as a change of kind.
  if (S_ISDIR(st.st_mode)) return Fail(std::string(prefix) + p + " is now a directory");
  if (static_cast<int64_t>(st.st_size) != doc.Size()) {
    return Fail(std::string(prefix) +
                kit::Sprintf("size is %lld bytes, was %lld", static_cast<long long>(st.st_size),
                             static_cast<long long>(doc.Size())));
  }
  // Another file of the same size renamed over it, or the same file
  // rewritten in place: the patches would land on bytes they were not made
  // for.
  if (const auto id = doc.FileId()) {
    const auto now = document::FileIdentity::Of(st);
    if (!now.SameFile(*id)) return Fail(std::string(prefix) + p + " is a different file");
    if (!now.SameTime(*id)) return Fail(std::string(prefix) + p + " was modified");
  }
  return Ok();
}

UnfinishedSaves& unfinishedSaves() {
  static UnfinishedSaves* saves = new UnfinishedSaves;  // outlives every writer thread
  return *saves;
}

Result<std::string> saveDialog(const Service& svc, const std::string& default_name,
                               const std::string& title) {
  return svc.context()->SaveFileDialog(default_name, title, {});
}

}  // namespace

void RemoveUnfinishedSaves() { unfinishedSaves().RemoveAll(); }

// ---- safeExportName ----

std::string safeExportName(std::string_view suggested, std::string_view fallback) {
  std::string_view s = kit::TrimSpace(suggested);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // A text of slashes only has no last element: "/" is no file name.
  if (s.empty()) return std::string(fallback);
  if (size_t slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (s.empty() || s == "." || hasNul(s)) return std::string(fallback);
  return std::string(s);
}

// ---- ExportFile ----

kit::Result<ExportFile> ExportFile::Open(const std::string& path, const document::Document* doc) {
  if (hasNul(path)) return Fail(kit::OsError("open", path, EINVAL));
  ExportFile out;
  out.shown_ = path;
  out.doc_ = doc;
  struct stat target_st;
  const bool exists = ::stat(path.c_str(), &target_st) == 0;
  if (!exists) {
    // A missing file is made beside where it goes and renamed there once
    // complete. A dangling link is left to open, which creates the file it
    // names, and a path that cannot name a file (a trailing slash, a
    // component that is no directory) to open's own error.
    struct stat link_st;
    if (errno == ENOENT && !path.ends_with('/') && ::lstat(path.c_str(), &link_st) != 0) {
      auto tmp = unfinishedSaves().Create(dirOf(path));
      if (!tmp) return Fail(kit::OsError("open", path, tmp.error()));
      out.fd_ = tmp->fd;
      out.name_ = std::move(tmp->name);
      out.target_ = path;
      return out;
    }
  }
  // Special files (FIFOs, devices) are written in place since renaming over
  // them would not reach whatever reads them.
  if (!exists || !S_ISREG(target_st.st_mode)) {
    auto fd = openTarget(path);
    if (!fd) return Fail(fd.error());
    out.fd_ = *fd;
    out.name_ = path;
    return out;
  }
  struct stat doc_st;
  const bool own = doc != nullptr && !hasNul(doc->Path()) && ::stat(doc->Path().c_str(), &doc_st) == 0 &&
                   target_st.st_dev == doc_st.st_dev && target_st.st_ino == doc_st.st_ino;
  // The file the target names once its links are followed; the new file
  // goes beside it so that the rename stays within its file system.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Fail(kit::OsError("open", path, errno));
  auto tmp = unfinishedSaves().Create(dirOf(resolved));
  if (!tmp) {
    // A directory we may not create files in, holding a file we may write:
    // write that file in place as any editor would, unless it is the
    // document's own file, which must not be overwritten while it is read.
    const int e = tmp.error();
    if (!own && (e == EACCES || e == EPERM || e == EROFS)) {
      auto fd = openTarget(path, true);
      if (!fd) return Fail(fd.error());
      out.fd_ = *fd;
      out.name_ = path;
      out.in_place_ = true;
      return out;
    }
    return Fail(kit::OsError("open", path, e));
  }
  out.fd_ = tmp->fd;
  out.name_ = std::move(tmp->name);
  out.target_ = resolved;
  out.mode_ = target_st.st_mode & 07777;
  out.uid_ = target_st.st_uid;
  out.gid_ = target_st.st_gid;
  out.keep_owner_ = true;
  return out;
}

ExportFile::ExportFile(ExportFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      target_(std::move(other.target_)),
      doc_(other.doc_),
      mode_(other.mode_),
      uid_(other.uid_),
      gid_(other.gid_),
      keep_owner_(other.keep_owner_),
      in_place_(other.in_place_),
      started_(other.started_),
      expected_(other.expected_),
      written_(other.written_),
      committed_(other.committed_) {
  other.target_.clear();
  other.committed_ = true;  // the moved-from object owns nothing to remove
}

ExportFile::~ExportFile() {
  if (fd_ >= 0) ::close(fd_);
  if (replacing() && !committed_) unfinishedSaves().Remove(name_);
}

// Room on disk for the whole output, taken before the first byte of a file
// written in place is overwritten, so a full disk fails the save while the
// file still holds its old bytes. The reservation keeps the file's size; a
// file system without it gets posix_fallocate, which fills only holes and
// the space past the end with zeros and grows the file, so on failure the
// file is cut back to its old length.
Status ExportFile::ReserveInPlace() {
  if (expected_ <= 0) return Ok();
  int r;
  do {
    r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(expected_));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Ok();
  if (errno != EOPNOTSUPP && errno != ENOSYS) return Fail(kit::OsError("write", shown_, errno));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(kit::OsError("write", shown_, errno));
  do {
    r = ::posix_fallocate(fd_, 0, static_cast<off_t>(expected_));
  } while (r == EINTR);
  if (r == 0) return Ok();
  if (st.st_size < expected_) (void)::ftruncate(fd_, st.st_size);
  return Fail(kit::OsError("write", shown_, r));
}

Status ExportFile::Write(kit::ByteView b) {
  if (in_place_ && !started_) {
    started_ = true;
    if (auto r = ReserveInPlace(); !r) return r;
  }
  if (auto w = writeAll(fd_, shown_, b); !w) return w;
  written_ += static_cast<int64_t>(b.size());
  return Ok();
}

Status ExportFile::Commit() {
  // What stays of a longer file written in place is cut off; with nothing
  // written at all it now holds the empty output.
  if (in_place_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
    return Fail(kit::OsError("truncate", shown_, errno));
  }
  if (::fsync(fd_) != 0) {
    // A FIFO or a character device has nothing to flush (EINVAL): the bytes
    // have already reached it.
    struct stat st;
    const int e = errno;
    if (e != EINVAL || ::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode)) {
      return Fail(kit::OsError("sync", shown_, e));
    }
  }
  if (!replacing()) {
    // Written in place: the document's file is checked all the same, so a
    // change during the save is not reported as success.
    if (doc_ != nullptr) {
      if (auto c = checkDocumentFileUnchanged(*doc_); !c) return c;
    }
    committed_ = true;
    return Ok();
  }
  // The replacement keeps the old file's owner where that is allowed (it
  // always is for the owner's own group, and for root) and its mode.
  if (keep_owner_ && ::fchown(fd_, uid_, gid_) != 0) {
    // Not allowed for another user's file: the saved file then belongs to
    // whoever saved it, as any newly written file would.
  }
  if (::fchmod(fd_, mode_) != 0) return Fail(kit::OsError("chmod", shown_, errno));
  struct stat made;
  if (::fstat(fd_, &made) != 0) return Fail(kit::OsError("stat", name_, errno));
  if (auto f = unfinishedSaves().Finish(name_, target_, doc_, document::FileIdentity::Of(made)); !f) {
    return f;
  }
  committed_ = true;
  // Make the new directory entry durable too; the data already is, and the
  // rename has happened, so a failure here is no failure of the save.
  int dfd = ::open(dirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// ---- Writers ----

Status checkDocumentFileUnchanged(const document::Document& doc) { return unfinishedSaves().Check(doc); }

Status writeQuillmoraDocumentRangeFile(const std::string& path, const document::Document& doc,
                                       int64_t start, int64_t length) {
  if (auto c = checkDocumentFileUnchanged(doc); !c) return c;
  auto file = ExportFile::Open(path, &doc);
  if (!file) return Fail(file.error());
  // What the walk below visits: from start (0 when negative) to the end,
  // or length bytes when fewer.
  const int64_t room = doc.Size() - std::clamp<int64_t>(start, 0, doc.Size());
  file->WillWrite(length < 0 ? room : std::min(length, room));
  auto walked = doc.ForEachChunk(start, length, [&](int64_t, kit::ByteView chunk) -> Status {
    return file->Write(chunk);
  });
  if (!walked) return Fail(walked.error());
  return file->Commit();
}

Status writeQuillmoraDocumentFile(const std::string& path, const document::Document& doc) {
  return writeQuillmoraDocumentRangeFile(path, doc, 0, doc.Size());
}

DocumentPtr quillmoraWorkingDocument(const Service& svc) {
  auto& st = quillmoraEngine(&svc);
  std::lock_guard lock(st.mu);
  return st.doc;
}

Result<RangeExport> quillmoraRangeExportDocument(const Service& svc, int64_t start, int64_t length) {
  DocumentPtr doc = quillmoraWorkingDocument(svc);
  if (!doc) return Fail(kNoDocument);
  if (start < 0) return Fail("export start must be non-negative");
  if (length <= 0) return Fail("this finding does not have a known exportable length");
  const int64_t size = doc->Size();
  if (start >= size) return Fail("export start is outside the document");
  RangeExport out;
  out.length = std::min(length, size - start);
  out.doc = std::move(doc);
  return out;
}

// ---- Operations ----

Result<std::string> Service::QuillmoraSaveWorking() {
  DocumentPtr doc = quillmoraWorkingDocument(*this);
  if (!doc) return Fail(kNoDocument);
  if (!ctx_) return Fail(kNoContext);
  auto path = saveDialog(*this, doc->Name() + ".patched", "Save Working Copy");
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();
  if (auto w = writeQuillmoraDocumentFile(*path, *doc); !w) return Fail(w.error());
  return *path;
}

Result<std::string> Service::QuillmoraSaveWorkingToPath(const std::string& path) {
  DocumentPtr doc = quillmoraWorkingDocument(*this);
  if (!doc) return Fail(kNoDocument);
  if (kit::TrimSpace(path).empty()) return Fail("save path is required");
  if (auto w = writeQuillmoraDocumentFile(path, *doc); !w) return Fail(w.error());
  return path;
}

Result<std::string> Service::QuillmoraExportJSON(const std::string& name, const json::Value& data) {
  if (!ctx_) return Fail(kNoContext);
  auto path = saveDialog(*this, safeExportName(name, "quillmora-result.json"), "Export JSON");
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();
  auto text = json::EncodeIndent(data);
  if (!text) return Fail(text.error());
  auto file = ExportFile::Open(*path, nullptr);
  if (!file) return Fail(file.error());
  file->WillWrite(static_cast<int64_t>(text->size()));
  if (auto w = file->Write(kit::ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size())); !w) {
    return Fail(w.error());
  }
  if (auto c = file->Commit(); !c) return Fail(c.error());
  return *path;
}

Result<std::string> Service::QuillmoraExportRange(const std::string& name, int64_t start,
                                                  int64_t length) {
  if (!ctx_) return Fail(kNoContext);
  auto range = quillmoraRangeExportDocument(*this, start, length);
  if (!range) return Fail(range.error());
  const std::string fallback =
      kit::Sprintf("quillmora-%08llx.bin", static_cast<unsigned long long>(start));
  auto path = saveDialog(*this, safeExportName(name, fallback), "Export Found File");
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();
  if (auto w = writeQuillmoraDocumentRangeFile(*path, *range->doc, start, range->length); !w) {
    return Fail(w.error());
  }
  return *path;
}

Result<std::string> Service::QuillmoraExportRangeToPath(const std::string& path, int64_t start,
                                                        int64_t length) {
  if (kit::TrimSpace(path).empty()) return Fail("export path is required");
  auto range = quillmoraRangeExportDocument(*this, start, length);
  if (!range) return Fail(range.error());
  if (auto w = writeQuillmoraDocumentRangeFile(path, *range->doc, start, range->length); !w) {
    return Fail(w.error());
  }
  return path;
}

}  // namespace quillmora::api
