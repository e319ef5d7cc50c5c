// Device accesses (0x09000000) inside blocks of other instructions: the first and the last are
// the only instructions of their blocks that access memory, the second shares its block with a
// store to RAM. The test puts a RAM address in x11 and 0 in x7; x7 counts the first block's runs.
.global _start
_start:
  movz x10, #0x0900, lsl #16
  add x7, x7, #1
  add x1, x7, #7
  ldr w2, [x10, #0x4]
  add x3, x2, #1
  str x3, [x11]
  ldr w4, [x10, #0x8]
  add x6, x3, x4
  str w6, [x10, #0xC]
  hvc #1
