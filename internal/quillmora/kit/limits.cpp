/*
 * Keeps two process-wide ceilings in atomics and builds the errors that quote them.
 */
#include "quillmora/kit/limits.h"

#include <atomic>
#include <string>

namespace quillmora::kit {

namespace {

std::atomic<uint64_t> g_list_items{kMaxListItems};
std::atomic<uint64_t> g_reply_bytes{kMaxReplyBytes};

}  // namespace

// Relaxed order is enough because each ceiling stands alone and publishes no other data.
uint64_t MaxListItems() { return g_list_items.load(std::memory_order_relaxed); }
uint64_t MaxReplyBytes() { return g_reply_bytes.load(std::memory_order_relaxed); }

// Since 0 selects the default, the lowest ceiling that can be set is 1.
void SetMaxListItemsForTest(uint64_t n) { g_list_items.store(n == 0 ? kMaxListItems : n); }
void SetMaxReplyBytesForTest(uint64_t n) { g_reply_bytes.store(n == 0 ? kMaxReplyBytes : n); }

Error TooManyItems(std::string_view advice) {
  // The ceiling is read again here, so after SetMaxListItemsForTest(3) the text says "at most 3".
  std::string text = "too many items: a list may hold at most " + std::to_string(MaxListItems()) + "; ";
  text += advice;
  return Error(std::move(text));
}

Error ReplyTooLarge(std::string_view advice) {
  std::string text = "reply too large: a reply may take at most " + std::to_string(MaxReplyBytes()) + " bytes; ";
  text += advice;
  return Error(std::move(text));
}

}  // namespace quillmora::kit
