// Ceilings on what one call may build, whatever count the client asks for:
// the items of any one list and the encoded size of one reply. Tests lower
// them through the setters.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmora/kit/error.h"

namespace quillmora::kit {

inline constexpr uint64_t kMaxListItems = 16777216;
inline constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 30;

uint64_t MaxListItems();
uint64_t MaxReplyBytes();
// Test hooks; 0 restores the default.
void SetMaxListItemsForTest(uint64_t n);
void SetMaxReplyBytesForTest(uint64_t n);

// True while a list of `size` items may take one more.
inline bool ListHasRoom(uint64_t size) { return size < MaxListItems(); }
// What a tool that takes a cap ("max") and a range can do about a
// ceiling; a tool that takes less names only what it takes.
inline constexpr std::string_view kLowerMaxAdvice = "lower max or narrow the range";
// "too many items: a list may hold at most 16777216; " and the advice.
Error TooManyItems(std::string_view advice = kLowerMaxAdvice);
// "reply too large: a reply may take at most 1073741824 bytes; " and the
// advice.
Error ReplyTooLarge(std::string_view advice = kLowerMaxAdvice);

}  // namespace quillmora::kit
