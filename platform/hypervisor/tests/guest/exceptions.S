// Synchronous exceptions taken by the guest's own vectors: UNDEF and BRK at EL1, SVC from EL0
// on its own stack, and a page fault on a user page that the handler then maps. Each handler
// entry reports through "hvc #1" with x15 = vector offset, x10 = ESR_EL1, x11 = ELR_EL1,
// x12 = FAR_EL1, x13 = SPSR_EL1, x14 = SP at the handler.
.include "mmu_on.inc"
.global _start
_start:
  adr x0, vectors
  msr vbar_el1, x0
  ldr x1, =0x40180000
  mov sp, x1
  isb
undef_at:
  udf #0x12
brk_at:
  brk #0x77
  // To EL0 with its own stack; EL0 calls svc #0x42, then svc #0x44 to go on at EL1.
  ldr x1, =0x401C0000
  msr sp_el0, x1
  adr x1, el0_svc
  msr elr_el1, x1
  msr spsr_el1, xzr
  eret

phase4:
  // MMU on: 39-bit VA from TTBR0, 4 KiB granule. RAM 0x40000000: first 2 MiB read-only at
  // EL0 and EL1 (code), next 2 MiB EL1 read-write (tables, stacks); VA 0x80000000 is a user
  // page table whose only entry starts invalid.
  ldr x0, =0x40200000          // L1
  ldr x1, =0x40201003          // -> L2 for 0x40000000
  str x1, [x0, #8]
  ldr x1, =0x40202003          // -> L2 for 0x80000000
  str x1, [x0, #16]
  ldr x0, =0x40201000
  ldr x1, =0x400007C1          // block, AF, inner shareable, AP = 11, attr 0
  str x1, [x0]
  ldr x1, =0x0040000040200701  // block 0x40200000: AF, inner shareable, AP = 00, UXN
  str x1, [x0, #8]
  ldr x0, =0x40202000
  ldr x1, =0x40203003          // -> L3
  str x1, [x0]
  ldr x0, =0x40203000
  str xzr, [x0]                // the user page: not mapped yet
  mmu_on
  ldr x7, =0x80000010
  adr x1, el0_load
  msr elr_el1, x1
  msr spsr_el1, xzr
  eret

el0_svc:
  mov x5, sp
svc_at:
  svc #0x42
  svc #0x44
el0_load:
  ldr x6, [x7]
  svc #0x45

handler:
  mrs x10, esr_el1
  mrs x11, elr_el1
  mrs x12, far_el1
  mrs x13, spsr_el1
  mov x14, sp
  hvc #1
  lsr x16, x10, #26
  cmp x16, #0x24
  b.eq map_page
  cmp x16, #0x15
  b.eq after_svc
  add x11, x11, #4             // UNDEF, BRK: go on after the instruction
  msr elr_el1, x11
  eret
after_svc:
  and x17, x10, #0xFFFF
  cmp x17, #0x44
  b.eq phase4
  eret
map_page:
  ldr x17, =0x40203000
  ldr x18, =0x0060000040300743 // page 0x40300000: AF, shareable, AP = 01 (EL0 RW), UXN, PXN
  str x18, [x17]
  dsb sy
  isb
  eret                          // the load runs again

  .ltorg

  .balign 2048
vectors:
  .rept 4
  hvc #0xBAD
  .balign 128
  .endr
  mov x15, #0x200              // current EL with SP_EL1, synchronous
  b handler
  .balign 128
  .rept 3
  hvc #0xBAD
  .balign 128
  .endr
  mov x15, #0x400              // lower EL, AArch64, synchronous
  b handler
  .balign 128
  .rept 7
  hvc #0xBAD
  .balign 128
  .endr
