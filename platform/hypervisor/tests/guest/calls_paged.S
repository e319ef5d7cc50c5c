// Runs x1 rounds of 16 direct calls (BL) to 16 two-instruction functions, then exits with
// HVC #1, the call count in x3. x2 = 0: the functions share the callers' 1 KiB page; x2 = 1:
// each function has a 1 KiB page of its own. Every return is an indirect branch either way.
// The call sites are 32 bytes apart, so that each return's target has a slot of its own in the
// library's jump cache (64 slots a page, hashed on the low bits of the address).
.macro calls base, stride
  .set n, 0
  .rept 16
  bl \base + n * \stride
  .set n, n + 1
  .balign 32
  .endr
.endm
.global _start
_start:
  mov x7, x1
  mov x3, #0
  cbnz x2, spread
1:
  calls near, 8
  subs x7, x7, #1
  b.ne 1b
  hvc #1
near:
  .rept 16
  add x3, x3, #1
  ret
  .endr
.balign 1024
spread:
  calls far, 1024
  subs x7, x7, #1
  b.ne spread
  hvc #1
.balign 1024
far:
  .rept 16
  add x3, x3, #1
  ret
  .balign 1024
  .endr
