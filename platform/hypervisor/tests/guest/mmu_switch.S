// Device loads at 0x09000000: with the MMU off; with it on while the code runs at an alias
// (VA 0x60000000 is RAM 0x40000000, this program again); and off again with no tables. The
// syndrome of each load names its register only when the exit read the instruction through
// the translation in force at that moment. The test may skip the guest's own switch-on by
// setting the registers itself and entering at `alias`.
.include "mmu_on.inc"
.global _start
_start:
  movz x10, #0x0900, lsl #16
  ldr w1, [x10]                // MMU off
  ldr x0, =0x40200000          // L1, 39-bit VA from TTBR0, 4 KiB granule
  ldr x1, =0x00000405          // VA 0..1 GiB: the devices, identity, attribute 1 (Device)
  str x1, [x0]
  ram_tables 0x800, 0x40000701  // VA 0x60000000 -> RAM 0x40000000
  mmu_on
  ldr x1, =alias + 0x20000000
  br x1

.org 0x100
alias:
  ldr w2, [x10, #4]            // MMU on, PC at 0x60000100
  ldr x1, =back
  br x1
back:
  mrs x1, sctlr_el1
  bic x1, x1, #1
  msr sctlr_el1, x1
  isb
  msr ttbr0_el1, xzr           // a walk now finds no tables
  ldr w3, [x10, #8]            // MMU off
  hvc #0
