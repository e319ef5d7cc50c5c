// Read-only memory at 0x50000000 (the test maps it, and unmaps and maps it again between the
// calls): loads read it without exits, a store exits, and nothing executes from it.
.global _start
_start:
  movz x10, #0x5000, lsl #16
  ldp x1, x2, [x10]
  ldrb w3, [x10, #0x11]
  ldr q0, [x10, #0x40]
  hvc #1
  str x1, [x10, #0x20]         // refused: exits
  hvc #2
  ldr x4, [x10, #0x8]          // unmapped by then: exits
  ldr x5, [x10, #0x8]          // mapped again
  hvc #3
  br x10
