// Loads and stores of every size and form to a device at 0x09000000 (not guest memory).
// The test puts store values in x11..x14 and the register offset in x9.
.global _start
_start:
  movz x10, #0x0900, lsl #16
  ldrb w1, [x10, #0x1]
  ldrh w2, [x10, #0x2]
  ldr w3, [x10, #0x4]
  ldr x4, [x10, #0x8]
  ldrsb x5, [x10, #0x10]
  ldrsh w6, [x10, #0x12]
  ldrsw x7, [x10, #0x14]
  strb w11, [x10, #0x20]
  strh w12, [x10, #0x22]
  str w13, [x10, #0x24]
  str x14, [x10, #0x28]
  ldr x15, [x10, x9]
  ldur w16, [x10, #-4]
  stlr x14, [x10]
  ldr xzr, [x10, #0x38]
  ldp x1, x2, [x10]
  ldr x3, [x10], #8
  ldr x3, [x10, #8]!
  ldxr x4, [x10]
  ldr q0, [x10]
  ldtr w12, [x10, #0x40]
  hvc #0
