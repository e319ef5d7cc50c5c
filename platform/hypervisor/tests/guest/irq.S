// Enables SPI 37 and the MSI interrupt 300 at priority 0x80 routed to this CPU, unmasks IRQs
// and spins. The IRQ handler reports the acknowledged ID (x0) and the running priority (x3)
// with HVC #2, ends the interrupt, reports the running priority again (x4) with HVC #3 and
// returns.
.global _start
_start:
  adr x0, vectors
  msr vbar_el1, x0
  movz x1, #0x0800, lsl #16       // distributor
  movz w2, #2
  str w2, [x1]                    // GICD_CTLR.EnableGrp1
  // SPI 37: IGROUPR1 bit 5, IPRIORITYR byte 37, IROUTER37 = affinity 0, ISENABLER1 bit 5
  movz w2, #(1 << 5)
  str w2, [x1, #0x84]
  movz w3, #0x80
  strb w3, [x1, #0x425]
  add x4, x1, #0x6000
  str xzr, [x4, #0x128]
  str w2, [x1, #0x104]
  // interrupt 300: IGROUPR9 bit 12, IPRIORITYR byte 300, IROUTER300, ISENABLER9 bit 12
  movz w2, #(1 << 12)
  str w2, [x1, #0xa4]
  strb w3, [x1, #0x52c]
  str xzr, [x4, #0x960]
  str w2, [x1, #0x124]
  movz x2, #0xf0
  msr S3_0_C4_C6_0, x2            // ICC_PMR_EL1
  movz x2, #1
  msr S3_0_C12_C12_7, x2          // ICC_IGRPEN1_EL1
  msr daifclr, #2
  hvc #1
1:
  b 1b

handler:
  mrs x0, S3_0_C12_C12_0          // ICC_IAR1_EL1
  mrs x3, S3_0_C12_C11_3          // ICC_RPR_EL1
  hvc #2
  msr S3_0_C12_C12_1, x0          // ICC_EOIR1_EL1
  mrs x4, S3_0_C12_C11_3
  hvc #3
  eret

.balign 2048
vectors:
  .skip 0x280
  b handler
