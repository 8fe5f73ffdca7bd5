// Writing files out of the service: the working copy, a byte range of it and
// JSON results, plus the pieces later writers (the case archive, the
// spectrogram tools) share: the default dialog name and the output file that
// never truncates the document it is writing out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/quillmora.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::api {

// The default file name a save dialog offers: the base name of the trimmed
// suggestion, or fallback when that is empty, ".", only slashes, or holds a
// NUL byte.
std::string safeExportName(std::string_view suggested, std::string_view fallback);

// A file opened for an export. No save leaves a target half written where
// it can be helped:
//  - an existing regular file is never truncated: the bytes go into a new
//    file beside the file the target names (links followed), which Commit
//    flushes, gives the old file's mode and renames over it;
//  - a missing target is written the same way, through a new file beside
//    where it goes, so a failed or interrupted save leaves nothing there;
//  - until Commit succeeds that new file is removed on destruction.
// Special files (FIFOs, devices) are written in place. When the directory
// refuses new files, an existing file other than the document's own is
// written in place, but only once the save can complete: the file is opened
// without truncation, its first byte is overwritten only when the first
// Write comes (after the caller has read the first bytes to save) and the
// full size (WillWrite) has been reserved on disk, and Commit cuts it to the
// length written. A failure before that first write leaves it as it was.
class ExportFile {
 public:
  // doc: the document whose bytes will be written, or null when the output
  // holds no document bytes. Commit then checks that the document's file is
  // still the one it read, and a new file that replaces the document's own
  // becomes the one the document expects. Errors: "open <path>: ...";
  // write and flush errors name path too.
  static kit::Result<ExportFile> Open(const std::string& path, const document::Document* doc);

  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&&) = delete;
  ExportFile(const ExportFile&) = delete;
  ~ExportFile();

  // The number of bytes that will be written (at most), when known before
  // the first Write: a file written in place reserves that much first.
  void WillWrite(int64_t total) { expected_ = total; }
  // Writes all of b at the current position: "write <name>: ...".
  kit::Status Write(kit::ByteView b);
  // Flushes to disk ("sync <name>: ..."); checks the document's file; for
  // a new file, gives it the target's mode and renames it over the target;
  // for a file written in place, cuts it to the length written. The
  // descriptor stays open (for a size query) until destruction.
  kit::Status Commit();

  int fd() const { return fd_; }
  // The name of the file being written (the temporary one when replacing).
  const std::string& name() const { return name_; }
  bool replacing() const { return !target_.empty(); }

 private:
  ExportFile() = default;
  kit::Status ReserveInPlace();

  int fd_ = -1;
  std::string name_;
  std::string shown_;  // the path as the caller gave it, for errors
  std::string target_;  // set when replacing: the path to rename over
  const document::Document* doc_ = nullptr;
  mode_t mode_ = 0600;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool keep_owner_ = false;  // the new file takes the replaced file's owner
  bool in_place_ = false;    // an existing file overwritten where it is
  bool started_ = false;     // the first Write has come
  int64_t expected_ = -1;
  int64_t written_ = 0;
  bool committed_ = false;
};

// Removes the new files of saves still being written and refuses new ones;
// called once when the process shuts down.
void RemoveUnfinishedSaves();

// Fails with "document file changed on disk: <what changed>" unless the
// document's file is still there, not a directory, with the size the
// document has, and (for a document opened from a file) still the same file
// with the same modification time. A save after the file was deleted, cut,
// replaced or rewritten would otherwise write zeros or another program's
// bytes under the document's patches.
kit::Status checkDocumentFileUnchanged(const document::Document& doc);

// Writes the working bytes of [start, start+length) of doc to path, chunk
// by chunk as they are read, then flushes to disk. The document's file is
// checked first; nothing is written when it changed.
kit::Status writeQuillmoraDocumentRangeFile(const std::string& path, const document::Document& doc,
                                            int64_t start, int64_t length);
// The whole working copy.
kit::Status writeQuillmoraDocumentFile(const std::string& path, const document::Document& doc);

// The range check of the range exports: the current document and the
// length to write (cut at its end).
struct RangeExport {
  DocumentPtr doc;
  int64_t length = 0;
};
kit::Result<RangeExport> quillmoraRangeExportDocument(const Service& svc, int64_t start,
                                                      int64_t length);

// The case archive's default name: the document's name without its
// extension (from its last "."), then ".case.zip".
std::string caseArchiveName(std::string_view doc_name);
// The tool "case": asks for a path with the save dialog and writes there a
// ZIP of "manifest.json" (export time, digests, name, size), "working.bin"
// (the working copy), "overview.json" and "patches.json", each Deflated.
// Answers {"bytes": archive size, "path": path}, or null when the dialog
// was cancelled. Without an application context: "application context not
// set".
Result<json::Value> quillmoraExportCase(const Service& svc, const document::Document& doc);

// The current working document (engine lock held for the read only).
DocumentPtr quillmoraWorkingDocument(const Service& svc);

}  // namespace quillmora::api
