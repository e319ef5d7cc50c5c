// An inter-processor interrupt. vCPU 0 starts vCPU 1 (PSCI CPU_ON), which enables SGI 1 and
// waits in WFI; once the host writes the go word, vCPU 0 sends SGI 1 to vCPU 1 through
// ICC_SGI1R_EL1 and, when vCPU 1 has acknowledged it, powers the machine off. Results at
// 0x40100000: +0x00 vCPU 1 ready, +0x08 handled, +0x10 the interrupt ID vCPU 1 acknowledged,
// +0x18 go.
    .text
    .global _start
_start:
    movz x20, #0x4010, lsl #16
    movz x10, #0x0800, lsl #16
    mov w1, #0x12
    str w1, [x10, #0x0]
    ldr x0, =0xC4000003
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0
1:  ldr x1, [x20, #0x18]
    cbz x1, 1b
    // Target list {Aff0 1}, interrupt ID 1
    mov x1, #2
    orr x1, x1, #(1 << 24)
    msr S3_0_C12_C11_5, x1
    isb
2:  ldr x1, [x20, #0x08]
    cbz x1, 2b
    ldr x0, =0x84000008
    hvc #0
3:  b 3b

secondary:
    movz x20, #0x4010, lsl #16
    adr x0, vectors
    msr vbar_el1, x0
    isb
    // Redistributor of vCPU 1 (second frame) awake; SGI 1 in group 1, priority 0x80, enabled
    movz x11, #0x0812, lsl #16
    ldr w1, [x11, #0x14]
    bic w1, w1, #2
    str w1, [x11, #0x14]
    add x12, x11, #0x10000
    mov w1, #2
    str w1, [x12, #0x80]
    mov w1, #0x80
    strb w1, [x12, #0x401]
    mov w1, #2
    str w1, [x12, #0x100]
    mrs x1, S3_0_C12_C12_5
    orr x1, x1, #1
    msr S3_0_C12_C12_5, x1
    isb
    mov x1, #0xFF
    msr S3_0_C4_C6_0, x1
    mov x1, #1
    msr S3_0_C12_C12_7, x1
    isb
    msr daifclr, #2
    mov x1, #1
    str x1, [x20, #0x00]
4:  wfi
    ldr x1, [x20, #0x08]
    cbz x1, 4b
5:  b 5b
    .ltorg

    .balign 2048
vectors:
    .skip 0x280
irq:
    mrs x2, S3_0_C12_C12_0
    str x2, [x20, #0x10]
    msr S3_0_C12_C12_1, x2
    mov x1, #1
    str x1, [x20, #0x08]
    mrs x3, spsr_el1
    orr x3, x3, #0x80
    msr spsr_el1, x3
    eret
