// QUILLMORA_SANITIZED is defined in a build under a sanitizer (address,
// thread or memory), whose malloc a test must not replace: tests that watch
// allocations by replacing malloc compile their watch only without it.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILLMORA_SANITIZED 1
#endif
#endif
