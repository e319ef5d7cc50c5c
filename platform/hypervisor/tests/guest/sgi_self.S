// Sends SGI 3 to itself with IRQs unmasked, then counts in x5 to 2^24 and reports with HVC #3.
// The handler reports the ID (x0) with HVC #2. The register write that raises the interrupt is
// served by a hook that moves PC past it, which restarts the engine's execution loop.
.global _start
_start:
  adr x1, vectors
  msr vbar_el1, x1
  movz x1, #0x0800, lsl #16       // distributor
  movz w2, #2
  str w2, [x1]                    // GICD_CTLR.EnableGrp1
  movz x6, #0x0810, lsl #16       // redistributor of vCPU 0
  str wzr, [x6, #0x14]            // GICR_WAKER: awake
  add x7, x6, #0x10000            // SGI frame
  movz w2, #(1 << 3)
  str w2, [x7, #0x80]             // GICR_IGROUPR0
  movz w3, #0x80
  strb w3, [x7, #0x403]           // GICR_IPRIORITYR byte 3
  str w2, [x7, #0x100]            // GICR_ISENABLER0
  movz x2, #0xf0
  msr S3_0_C4_C6_0, x2            // ICC_PMR_EL1
  movz x2, #1
  msr S3_0_C12_C12_7, x2          // ICC_IGRPEN1_EL1
  msr daifclr, #2
  movz x5, #0
  movz x4, #0x100, lsl #16        // 2^24
  movz x2, #(3 << 8), lsl #16     // INTID 3 in bits 27:24
  orr x2, x2, #1                  // target list: Aff0 0, itself
  msr S3_0_C12_C11_5, x2          // ICC_SGI1R_EL1
1:
  add x5, x5, #1
  cmp x5, x4
  b.ne 1b
  hvc #3

handler:
  mrs x0, S3_0_C12_C12_0          // ICC_IAR1_EL1
  msr S3_0_C12_C12_1, x0          // ICC_EOIR1_EL1
  hvc #2
  eret

.balign 2048
vectors:
  .skip 0x280
  b handler
