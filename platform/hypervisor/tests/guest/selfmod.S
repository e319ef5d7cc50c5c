// One vCPU rewrites code it already ran: f first answers 1 in x1, then its first instruction
// is replaced by "mov x1, #2" with a plain store (x5 = 0: no cache maintenance at all, the
// engine must notice the store by itself; x5 = 1: the architectural clean and invalidate).
// Ends with HVC #1, x2 = f's first answer, x1 = its second.
.global _start
_start:
  bl f
  mov x2, x1
  adr x4, f
  ldr w3, =0xD2800041          // mov x1, #2
  str w3, [x4]
  cbz x5, 1f
  dc cvau, x4
  dsb ish
  ic ivau, x4
  dsb ish
1:
  isb
  bl f
  hvc #1
f:
  mov x1, #1
  ret
