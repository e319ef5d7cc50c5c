// x1 word reads from a device at 0x09000000, each one exit; then HVC #1.
.global _start
_start:
  movz x10, #0x0900, lsl #16
  movz x0, #0
1:
  ldr w2, [x10]
  add x0, x0, #1
  cmp x0, x1
  b.ne 1b
  hvc #1
