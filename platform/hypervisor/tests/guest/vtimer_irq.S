// Enables the virtual timer interrupt (PPI 27) in this vCPU's redistributor, arms the timer
// x9 ticks ahead with IRQs unmasked and spins. The handler acknowledges the interrupt, stops
// the timer, ends the interrupt and reports the ID in x0 with HVC #2.
.global _start
_start:
  adr x0, vectors
  msr vbar_el1, x0
  movz x1, #0x0800, lsl #16       // distributor
  movz w2, #2
  str w2, [x1]                    // GICD_CTLR.EnableGrp1
  movz x6, #0x0810, lsl #16       // redistributor of vCPU 0
  str wzr, [x6, #0x14]            // GICR_WAKER: awake
  add x7, x6, #0x10000            // its SGI frame
  movz w2, #0x0800, lsl #16       // bit 27
  str w2, [x7, #0x80]             // GICR_IGROUPR0
  movz w3, #0x80
  strb w3, [x7, #0x41b]           // GICR_IPRIORITYR byte 27
  str w2, [x7, #0x100]            // GICR_ISENABLER0
  movz x2, #0xf0
  msr S3_0_C4_C6_0, x2            // ICC_PMR_EL1
  movz x2, #1
  msr S3_0_C12_C12_7, x2          // ICC_IGRPEN1_EL1
  msr daifclr, #2
  mrs x0, cntvct_el0
  add x0, x0, x9
  msr cntv_cval_el0, x0
  movz x3, #1
  msr cntv_ctl_el0, x3
1:
  b 1b

handler:
  mrs x0, S3_0_C12_C12_0          // ICC_IAR1_EL1
  msr cntv_ctl_el0, xzr
  msr S3_0_C12_C12_1, x0          // ICC_EOIR1_EL1
  hvc #2
  eret

.balign 2048
vectors:
  .skip 0x280
  b handler
