// Pause and tear-down: vCPU 0 starts vCPU 1 with PSCI CPU_ON, then both count in RAM
// (vCPU 0 at 0x40100000, vCPU 1 at +0x08) until the host writes a non-zero stop word at
// +0x10; then vCPU 0 powers the machine off while vCPU 1 keeps spinning.
    .text
    .global _start
_start:
    movz x20, #0x4010, lsl #16
    ldr x0, =0xC4000003
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0
    mov x21, #0
1:  add x21, x21, #1
    str x21, [x20, #0x00]
    ldr x1, [x20, #0x10]
    cbz x1, 1b
    ldr x0, =0x84000008
    hvc #0
3:  b 3b

secondary:
    movz x20, #0x4010, lsl #16
    mov x21, #0
2:  add x21, x21, #1
    str x21, [x20, #0x08]
    b 2b
    .ltorg
