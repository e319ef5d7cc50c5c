// GIC programs. Entry +0: route SPI 5 (interrupt ID 37) to this vCPU, wait in WFI with
// interrupts unmasked until the IRQ handler has acknowledged it through ICC_IAR1_EL1, then
// HVC #0. Results at 0x40100000: +0x00 ready flag, +0x08 handled flag, +0x10 acknowledged ID,
// +0x18 WFIs executed. Entry +4: write interrupt ID 300 to the MSI doorbell, read MSI_TYPER
// into +0x20, HVC #0.
    .text
    .global _start
_start:
    b wait_for_spi
    b msi_doorbell

wait_for_spi:
    movz x20, #0x4010, lsl #16
    adr x0, vectors
    msr vbar_el1, x0
    isb
    // Distributor: affinity routing, group 1 enabled
    movz x10, #0x0800, lsl #16
    mov w1, #0x12
    str w1, [x10, #0x0]
    // Redistributor of vCPU 0 awake
    movz x11, #0x0810, lsl #16
    ldr w1, [x11, #0x14]
    bic w1, w1, #2
    str w1, [x11, #0x14]
    // Interrupt ID 37: group 1, priority 0x80, routed to affinity 0, enabled
    ldr w1, [x10, #0x84]
    orr w1, w1, #(1 << 5)
    str w1, [x10, #0x84]
    mov w1, #0x80
    strb w1, [x10, #0x425]
    mov x1, #0
    add x12, x10, #0x6000
    str x1, [x12, #0x128]
    mov w1, #(1 << 5)
    str w1, [x10, #0x104]
    // CPU interface: system registers, all priorities, group 1 on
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
    mov x21, #0
1:  wfi
    add x21, x21, #1
    str x21, [x20, #0x18]
    ldr x1, [x20, #0x08]
    cbz x1, 1b
    hvc #0

msi_doorbell:
    movz x20, #0x4010, lsl #16
    movz x0, #0x0802, lsl #16
    mov w1, #0x12C
    str w1, [x0, #0x40]
    ldr w2, [x0, #0x08]
    str x2, [x20, #0x20]
    hvc #0

    .balign 2048
vectors:
    .skip 0x280
irq:
    mrs x2, S3_0_C12_C12_0
    str x2, [x20, #0x10]
    msr S3_0_C12_C12_1, x2
    mov x1, #1
    str x1, [x20, #0x08]
    // Return with IRQs masked: the line stays high until the host lowers it.
    mrs x3, spsr_el1
    orr x3, x3, #0x80
    msr spsr_el1, x3
    eret
