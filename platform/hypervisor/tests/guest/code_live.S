// Code written by one vCPU while another keeps calling it. x0 is the vCPU number, x2 the
// number of rewrites; shared words at RAM 0x40100000: done, ack, failed; the code page at
// 0x40300000, which starts as "mov x0, #0; ret". vCPU 0 calls it round by round after reading
// done: a new done k must come with a call that returns k. It acknowledges k; HVC #1 after the
// last rewrite, HVC #2 with x3 (what the call returned) and x4 (k) when it ran older code,
// after setting failed. vCPU 1, for k = 1..x2, writes "movz x0, #k; ret", cleans it to the
// point of unification (DC CVAU), invalidates it (IC IVAU), sets done = k and waits for the
// acknowledgement; HVC #3, or HVC #4 once failed is set.
.global _start
_start:
  ldr x10, =0x40100000
  ldr x11, =0x40300000
  cbnz x0, writer
  mov x14, #0
1:
  ldr x4, [x10]
  blr x11
  cmp x4, x14
  b.eq 1b
  mov x3, x0
  cmp x3, x4
  b.ne 3f
  mov x14, x4
  str x4, [x10, #8]
  cmp x4, x2
  b.ne 1b
  hvc #1
2: b 2b
3:
  mov x1, #1
  str x1, [x10, #16]            // failed: the writer stops waiting
  hvc #2
  b 3b

writer:
  ldr x12, =0xd2800000          // movz x0, #0
  ldr x13, =0xd65f03c0          // ret
  mov x4, #1
4:
  orr x1, x12, x4, lsl #5
  str w1, [x11]
  str w13, [x11, #4]
  dc cvau, x11
  dsb ish
  ic ivau, x11
  dsb ish
  isb
  str x4, [x10]
5:
  ldr x1, [x10, #16]
  cbnz x1, 7f
  ldr x1, [x10, #8]
  cmp x1, x4
  b.ne 5b
  add x4, x4, #1
  cmp x4, x2
  b.ls 4b
  hvc #3
6: b 6b
7:
  hvc #4
  b 7b
  .ltorg
