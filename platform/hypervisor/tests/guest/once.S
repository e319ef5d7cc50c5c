// Every instruction must run exactly once although emulated registers, GIC registers and a
// device exit sit in the middle of straight-line code. x1 is a scratch page in RAM; x5 counts
// and is stored after each step; the test checks the count and the stored values.
.global _start
_start:
  movz x10, #0x0900, lsl #16      // device
  movz x11, #0x0800, lsl #16      // GIC distributor
  movz x5, #0
  add x5, x5, #1
  str x5, [x1], #8                // post-index: a repeat would move x1 twice
  mrs x0, S3_0_C12_C12_0          // ICC_IAR1_EL1, served by the register hook
  add x5, x5, #1
  str x5, [x1], #8
  msr cntv_ctl_el0, xzr           // timer register, served by the register hook
  add x5, x5, #1
  str x5, [x1], #8
  ldr w2, [x11, #4]               // GICD_TYPER, served inside the engine
  str w2, [x11, #0x104]           // GICD_ISENABLER1
  add x5, x5, #1
  str x5, [x1], #8
  ldr w3, [x10]                   // device read: exits
  add x5, x5, #1
  str x5, [x1], #8
  hvc #1
