// x0 is the vCPU number. Each vCPU enables SGI 3 in its own redistributor, unmasks IRQs and
// reports ready with HVC #1. vCPU 0 then sends SGI 3 to vCPU 1 (ICC_SGI1R_EL1, target list
// bit 1) and reports with HVC #4; vCPU 1 spins until the handler reports the ID (x0) with
// HVC #2.
.global _start
_start:
  mov x20, x0
  adr x1, vectors
  msr vbar_el1, x1
  movz x1, #0x0800, lsl #16       // distributor
  movz w2, #2
  str w2, [x1]                    // GICD_CTLR.EnableGrp1
  movz x6, #0x0810, lsl #16       // redistributor region
  movz x7, #0x2, lsl #16          // 0x20000 per vCPU
  madd x6, x7, x20, x6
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
  hvc #1
  cbnz x20, 1f
  movz x2, #(3 << 8), lsl #16     // INTID 3 in bits 27:24
  orr x2, x2, #2                  // target list: Aff0 1
  msr S3_0_C12_C11_5, x2          // ICC_SGI1R_EL1
  hvc #4
1:
  b 1b

handler:
  mrs x0, S3_0_C12_C12_0          // ICC_IAR1_EL1
  msr S3_0_C12_C12_1, x0          // ICC_EOIR1_EL1
  hvc #2
  eret

.balign 2048
vectors:
  .skip 0x280
  b handler
