// PEM blocks found in arbitrary bytes: "-----BEGIN <type>-----", optional
// "key: value" header lines, a Base64 body and "-----END <type>-----".
//
// A block is recognised when:
//   - "-----BEGIN " stands at the reading position or at the start of a
//     line, and the rest of that line is the type followed by five dashes
//     (a carriage return before the line feed and blanks or tabs after the
//     dashes are allowed);
//   - the lines after it that hold a colon are header lines (they are read
//     and dropped); the first line without one starts the body;
//   - "-----END " follows at the start of a line (directly after the BEGIN
//     line when there are no header lines), then the same type and five
//     dashes, then only blanks and tabs (and a carriage return before the
//     line feed) up to the end of that line;
//   - the body is standard Base64 with padding; blanks, tabs, carriage
//     returns and line feeds in it are ignored.
// OpenPGP armor (types beginning "PGP ") ends its body with a checksum line,
// "=" and four Base64 characters, which is not part of the data: that final
// line is dropped before decoding.
//
// A candidate that breaks a rule is skipped and the search goes on after
// the lines of it already read (its BEGIN line and any header lines), so a
// malformed block never hides a well-formed one after it. Every byte of the
// input is looked at a bounded number of times, however many BEGIN lines it
// holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"

namespace quillmora::kit {

struct PemBlock {
  std::string Type;
  Bytes Data;        // the decoded body
  size_t Begin = 0;  // offset of the block's own "-----BEGIN " text
  size_t End = 0;    // offset just past its END line and that line's line feed
};

class PemReader {
 public:
  // Reads data (which must outlive the reader) from offset 0.
  explicit PemReader(std::string_view data) : d_(data) {}
  explicit PemReader(ByteView data) : d_(AsText(data)) {}

  // The first well-formed block at or after the reading position; the
  // position moves just past it. nullopt when no block is left (the position
  // then moves to the end).
  std::optional<PemBlock> Next();

  size_t Position() const { return pos_; }

 private:
  size_t nextEnd(size_t from);
  size_t endLineTrimmed(size_t trailer);

  std::string_view d_;
  size_t pos_ = 0;
  // Memo of the last search for a line feed and "-----END ": the first
  // occurrence at or after end_query_ is at end_found_ (npos: none).
  size_t end_query_ = 0;
  size_t end_found_ = 0;
  bool end_known_ = false;
  // Memo of the last END line looked at: where its content ends once the
  // trailing blanks are cut.
  size_t trailer_at_ = 0;
  size_t trailer_trimmed_ = 0;
  bool trailer_known_ = false;
};

}  // namespace quillmora::kit
