// Tells time the way a boot loader does, twice in each of three settings, and reports each
// reading with HVC #1: x0 = CNTVCT_EL0, x2 = CNTFRQ_EL0, x4 = the frequency in kHz, x1 = the
// count in milliseconds (count / kHz), x3 = the setting (0 EL1 with the MMU off, 1 EL1 with
// the MMU on, 2 EL0 with the MMU on). As in compiled code, a division in place and a store
// follow each read in its block; EL0 reports through SVC, whose handler makes the HVC.
.global _start
_start:
  adr x0, vectors
  msr vbar_el1, x0
  isb
  mov x3, #0
  bl read_time
  hvc #1
  bl read_time
  hvc #1

  // MMU on: the first 2 MiB of RAM read-only and executable at EL0 and EL1 (code), the next
  // 2 MiB read-write at both, not executable (tables and data).
  ldr x0, =0x40200000          // L1, 39-bit VA from TTBR0, 4 KiB granule
  ldr x1, =0x40201003          // -> L2 for 0x40000000
  str x1, [x0, #8]
  ldr x0, =0x40201000
  ldr x1, =0x400007C1          // block, AF, inner shareable, AP = 11, attr 0
  str x1, [x0]
  ldr x1, =0x0060000040200741  // block 0x40200000: AF, inner shareable, AP = 01, UXN, PXN
  str x1, [x0, #8]
  mov x1, #0xFF
  msr mair_el1, x1
  ldr x1, =0x803519            // T0SZ 25, inner/outer WB, inner shareable, EPD1
  msr tcr_el1, x1
  ldr x1, =0x40200000
  msr ttbr0_el1, x1
  dsb sy
  isb
  mrs x1, sctlr_el1
  orr x1, x1, #1
  msr sctlr_el1, x1
  isb
  mov x3, #1
  bl read_time
  hvc #1
  bl read_time
  hvc #1

  // EL0 may read the virtual counter and the frequency (CNTKCTL_EL1.EL0VCTEN).
  mov x1, #2
  msr cntkctl_el1, x1
  adr x1, el0
  msr elr_el1, x1
  msr spsr_el1, xzr
  isb
  eret

el0:
  mov x3, #2
  bl read_time
  svc #0
  bl read_time
  svc #0
1:
  b 1b

// Each read in a page of its own, reached through calls and branches the engine looks up.
.balign 0x400
read_time:
  ldr x5, =0x40210000
  mov x4, #1000
  mrs x2, cntfrq_el0
  udiv x4, x2, x4
  str x4, [x5]
  b 1f
.balign 0x400
1:
  mrs x0, cntvct_el0
  str x0, [x5, #8]
  b 2f
.balign 0x400
2:
  mrs x1, cntvct_el0
  udiv x1, x1, x4
  str x1, [x5, #16]
  ret

.balign 0x800
vectors:
  hvc #2                       // current EL: not expected
.balign 0x200
  hvc #2
.balign 0x400
  hvc #1                       // lower EL, AArch64: the SVC from EL0
  eret
