// Passes through 8192 blocks, each adding 1 to x0 and branching to the next; HVC after
// each pass (x0 = 8192, 16384, ...), then the next pass.
.global _start
_start:
  mov x0, #0
pass:
  .rept 8192
  add x0, x0, #1
  b 1f
1:
  .endr
  hvc #0
  b pass
