// HVC, SMC, WFI and trapped system registers, each once.
.global _start
_start:
  movz x0, #0x10
  movz x1, #0x11
  movz x2, #0x12
  movz x3, #0x13
  hvc #0x1234
  movz x0, #0x20
  smc #0x42
  wfi
  mrs x5, pmcr_el0
  msr pmselr_el0, x6
  mrs x7, S3_5_C15_C1_0
  hvc #0xffff
  hvc #0xfffe
