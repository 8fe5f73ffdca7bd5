// The node budget of one parse call. A hostile file of tiny records (a
// gigabyte of two-byte JPEG markers) would otherwise make a tree of
// hundreds of millions of nodes; no real file comes near the limit. Every
// parser takes its nodes from the budget of its call, and a parser that
// runs another for a part of the file hands it the same budget.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers {

inline constexpr int64_t kNodeLimit = 2'000'000;
inline constexpr std::string_view kNodeLimitNote = "node limit reached";

class NodeBudget {
 public:
  explicit NodeBudget(int64_t limit = kNodeLimit) : left_(limit) {}

  // Takes n nodes; when fewer are left it takes none, and the walk that
  // asked ends there.
  bool Take(int64_t n) {
    if (n > left_) {
      spent_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool spent() const { return spent_; }
  // The root of a tree whose walk the budget ended says so.
  void Mark(Field& root) const {
    if (spent_) root.Note = std::string(kNodeLimitNote);
  }

 private:
  int64_t left_;
  bool spent_ = false;
};

// A node's share of the budget: one, and one more for every 64 bytes of its
// name and value. Names a file supplies (symbols, sections, paths) may run
// to megabytes each; counted so, a walk of a few such nodes ends as surely
// as one of millions of small ones, and the tree's memory stays bounded.
inline constexpr int64_t kTextBytesPerNode = 64;
inline int64_t NodeCost(const Field& f) {
  return 1 + static_cast<int64_t>(f.Name.size() + f.Value.size()) / kTextBytesPerNode;
}

// The entry operations over a budget of the caller's; those of parsers.h
// give each call a fresh budget of kNodeLimit.
kit::Result<Field> ParsePNG(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseJPEG(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseGIF(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseELF(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParsePE(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseMachO(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseZIP(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseRIFF(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseTAR(const document::Document& doc, NodeBudget& budget);
kit::Result<Field> ParseASN1(const document::Document& doc, int64_t offset, int64_t length, NodeBudget& budget);
kit::Result<Field> ParseCerts(const document::Document& doc, NodeBudget& budget);

}  // namespace quillmora::parsers
