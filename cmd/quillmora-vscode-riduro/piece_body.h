// Test support: a request body delivered in pieces of a fixed size, held to
// the same cap rule as the server's body reader, for the body tests and the
// body fuzz target.
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "bridge.h"

namespace quillmora::riduro {

class PieceBody final : public BodySource {
 public:
  PieceBody(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  Read ReadBody(size_t cap, const Probe& probe) override {
    Read out;
    size_t pos = 0;
    for (;;) {
      if (pos == body_.size()) {
        probe(out.kept, true);
        out.outcome = Outcome::Decided;
        return out;
      }
      const size_t got = std::min(piece_, body_.size() - pos);
      const size_t room = cap - out.kept.size();
      if (got > room) {
        out.kept.append(body_, pos, room);
        out.outcome = probe(out.kept, false) ? Outcome::Decided : Outcome::OverLimit;
        consumed_ = pos + got;
        return out;
      }
      out.kept.append(body_, pos, got);
      pos += got;
      consumed_ = pos;
      if (pos < body_.size() && probe(out.kept, false)) {
        out.outcome = Outcome::Decided;
        return out;
      }
    }
  }
  size_t consumed() const { return consumed_; }

 private:
  std::string body_;
  size_t piece_;
  size_t consumed_ = 0;
};

}  // namespace quillmora::riduro
