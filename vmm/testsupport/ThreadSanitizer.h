#pragma once
// KELTO_THREAD_SANITIZER is 1 in a ThreadSanitizer build. Its runtime defines every global
// allocation function itself (a test cannot replace them) and a few tests must know that.
#if defined(__SANITIZE_THREAD__)
#define KELTO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELTO_THREAD_SANITIZER 1
#endif
#endif
#ifndef KELTO_THREAD_SANITIZER
#define KELTO_THREAD_SANITIZER 0
#endif
