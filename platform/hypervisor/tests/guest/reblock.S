// One block met again with other instructions: rewritten in place by the guest, and reached
// through a page-table entry the guest pointed at other code. Each version holds one device
// load: `ldr w1, [x10]` at the block's start, or `ldr w3, [x10, #4]` one instruction later.
// Exits in order: 0x40000200 (w1), 0x40000204 (w3), 0x50000000 (w1), 0x50000004 (w3); then
// HVC #0.
.include "mmu_on.inc"
.global _start
_start:
  movz x10, #0x0900, lsl #16
  adr x4, block
  bl block
  ldr w5, other_word             // rewritten in place, the architectural way
  ldr w6, second_load
  str w5, [x4]
  str w6, [x4, #4]
  dc cvau, x4
  dsb ish
  ic ivau, x4
  dsb ish
  isb
  bl block
  // Both versions in RAM, at 0x40400000 and 0x40600000.
  ldr w5, first_load
  ldr w6, other_word
  ldr w7, ret_word
  ldr x0, =0x40400000
  str w5, [x0]
  str w6, [x0, #4]
  str w7, [x0, #8]
  ldr w5, second_load
  ldr x0, =0x40600000
  str w6, [x0]
  str w5, [x0, #4]
  str w7, [x0, #8]
  // Devices identity-mapped, RAM identity-mapped in 2 MiB blocks, VA 0x50000000 -> 0x40400000.
  ldr x0, =0x40200000
  ldr x1, =0x00000405
  str x1, [x0]
  ram_tables 0x400, 0x40400701
  mmu_on
  ldr x8, =0x50000000
  blr x8
  ldr x0, =0x40201000          // VA 0x50000000 -> 0x40600000
  ldr x1, =0x40600701
  str x1, [x0, #0x400]
  dsb ishst
  tlbi vmalle1
  dsb ish
  isb
  blr x8
  hvc #0
  .ltorg

.org 0x200
block:
  ldr w1, [x10]
  add x9, x9, #1
  ret

// The instructions the versions are made of (data, never executed here).
first_load:
  ldr w1, [x10]
other_word:
  add x9, x9, #1
ret_word:
  ret
second_load:
  ldr w3, [x10, #4]
