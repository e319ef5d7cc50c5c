// Under ThreadSanitizer only. The engine library leaves its execution loop (a device access
// abandoned, a guest exception, a WFE or YIELD hint) with a fortified longjmp, __longjmp_chk,
// which the sanitizer does not intercept: every such jump out of one of our instrumented hooks
// left the sanitizer's shadow call stack one or two frames deeper, and after some tens of
// thousands of exits it ran past its end (a crash in the sanitizer's own mutex bookkeeping, then
// a deadlock). The program defines the function in the library's place and jumps with
// siglongjmp, which the sanitizer intercepts and unwinds its shadow stack for; the library's
// sigsetjmp is intercepted already.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <csetjmp>

extern "C" [[noreturn]] __attribute__((visibility("default"))) void __longjmp_chk(
    __jmp_buf_tag* env, int value) noexcept {
  siglongjmp(env, value);
}

#endif
#endif
