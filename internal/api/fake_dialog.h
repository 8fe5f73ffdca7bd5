// A save dialog for tests: answers with a fixed outcome and records what it
// was asked. Header-only; only tests include it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "api/quillmora.h"

namespace quillmora::api::testing {

struct DialogCall {
  std::string default_name;
  std::string title;
  size_t filters = 0;
};

class FakeDialog : public AppContext {
 public:
  Result<std::string> answer = std::string();
  std::vector<DialogCall> calls;
  Result<std::string> OpenFileDialog(const std::string&) override { return kit::Fail("not used"); }
  Result<std::string> SaveFileDialog(const std::string& default_name, const std::string& title,
                                     const std::vector<FileFilter>& filters) override {
    calls.push_back({default_name, title, filters.size()});
    return answer;
  }
};

}  // namespace quillmora::api::testing
