// The service whose public Quillmora* operations the bridge calls by name,
// its engine state (the working and compare documents behind one lock), and
// the hex rows shared by the state preview and the hex tool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/wire/hex.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"
#include "quillmora/kit/json.h"

namespace quillmora::api {

using document::DocumentPtr;
namespace json = kit::json;
using kit::Result;
using kit::Status;

// The desktop shell's dialogs. This server never has one; tests inject a fake.
struct FileFilter {
  std::string DisplayName;
  std::string Pattern;
};
class AppContext {
 public:
  virtual ~AppContext() = default;
  // The chosen path, or "" when the user cancelled.
  virtual Result<std::string> OpenFileDialog(const std::string& title) = 0;
  virtual Result<std::string> SaveFileDialog(const std::string& default_name,
                                             const std::string& title,
                                             const std::vector<FileFilter>& filters) = 0;
};

// One row of a hex view (written by wire::WriteHexRow).
using wire::HexRow;

struct quillmoraDocState {
  std::string Name;
  int64_t Size = 0;
  bool Dirty = false;
  int64_t UndoLen = 0;
  int64_t RedoLen = 0;
  std::shared_ptr<quillmoraDocState> Compare;        // left out when absent
  std::optional<std::vector<HexRow>> PreviewHex;     // null when absent
  json::Value ToJSON() const;  // a record in field order
};

// The engine state of one service.
struct quillmoraState {
  std::mutex mu;
  DocumentPtr doc;
  DocumentPtr cmp;
};

class Service {
 public:
  Service();
  ~Service();
  // A copy is a service of its own, with an engine state of its own; an
  // assignment takes the context only and keeps its own documents.
  Service(const Service& other);
  Service& operator=(const Service& other);
  void SetContext(std::shared_ptr<AppContext> ctx) { ctx_ = std::move(ctx); }
  const std::shared_ptr<AppContext>& context() const { return ctx_; }

  // Operations reachable through /rpc. A result of Null means "no map".
  Result<json::Value> QuillmoraLoadFile(const std::string& path, bool compare);
  Result<json::Value> QuillmoraOpenFile();
  Result<json::Value> QuillmoraOpenCompare();
  Result<json::Value> QuillmoraState();
  Result<json::Value> QuillmoraSetByte(int64_t offset, const std::string& value);
  Result<json::Value> QuillmoraUndo();
  Result<json::Value> QuillmoraRedo();
  Result<json::Value> QuillmoraRevert();
  // params is a Map value or Null (an absent map reads as empty).
  Result<json::Value> QuillmoraRunTool(const std::string& tool, const json::Value& params);
  // The same call as the bridge makes it: a large answer stays a body that
  // writes itself (QuillmoraRunTool turns it into a value tree).
  Result<Reply> QuillmoraRunToolReply(const std::string& tool, const json::Value& params);
  Result<std::string> QuillmoraSaveWorking();
  Result<std::string> QuillmoraSaveWorkingToPath(const std::string& path);
  Result<std::string> QuillmoraExportJSON(const std::string& name, const json::Value& data);
  Result<std::string> QuillmoraExportRange(const std::string& name, int64_t start, int64_t length);
  Result<std::string> QuillmoraExportRangeToPath(const std::string& path, int64_t start,
                                                 int64_t length);

  // The engine state, owned by the service: its documents are released when
  // the service is destroyed. Callers lock its mutex before touching them.
  quillmoraState& engine() const { return *state_; }

 private:
  std::shared_ptr<AppContext> ctx_;
  std::unique_ptr<quillmoraState> state_;
};

std::shared_ptr<Service> NewQuillmoraService();

// The engine state of a service (see Service::engine).
inline quillmoraState& quillmoraEngine(const Service* s) { return s->engine(); }

// Must be called with the engine lock held.
quillmoraDocState stateLocked(quillmoraState& st);
quillmoraDocState quillmoraDocStateFor(const document::Document& doc, bool with_preview);
std::vector<HexRow> quillmoraHexRows(const document::Document& doc, int64_t start, int64_t count,
                                     int64_t width);
std::vector<std::string> byteHexCells(kit::ByteView b);
std::string asciiQuillmoraPreview(kit::ByteView b);

}  // namespace quillmora::api
