// vCPU 0 starts vCPU 1 with PSCI CPU_ON and spins; vCPU 1 loads from an unmapped address.
    .text
    .global _start
_start:
    ldr x0, =0xC4000003
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0
1:  b 1b

secondary:
    movz x0, #0x0C00, lsl #16
    ldr w1, [x0, #0x40]
2:  b 2b
    .ltorg
