// Inter-processor interrupts to a vCPU that sleeps in WFI, round after round. vCPU 0 starts
// vCPU 1 (PSCI CPU_ON), which enables SGI 1, reports ready and waits in WFI forever, counting
// the SGIs its handler acknowledges. For each round r (1, 2, ...) vCPU 0 waits until the host
// wrote go >= r, sends SGI 1 to vCPU 1 and waits until vCPU 1 counted r of them; after the
// rounds the host wrote at +0x20 it powers the machine off. Results at 0x40100000: +0x00 vCPU 1
// ready, +0x08 SGIs handled, +0x18 go, +0x20 rounds, +0x28 give up (vCPU 0 powers off).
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
    ldr x22, [x20, #0x20]
    mov x21, #0
next:
    cmp x21, x22
    b.eq off
    add x21, x21, #1
1:  ldr x1, [x20, #0x28]
    cbnz x1, off
    ldr x1, [x20, #0x18]
    cmp x1, x21
    b.lo 1b
    // Target list {Aff0 1}, interrupt ID 1
    mov x1, #2
    orr x1, x1, #(1 << 24)
    msr S3_0_C12_C11_5, x1
    isb
2:  ldr x1, [x20, #0x28]
    cbnz x1, off
    ldr x1, [x20, #0x08]
    cmp x1, x21
    b.lo 2b
    b next
off:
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
    b 4b
    .ltorg

    .balign 2048
vectors:
    .skip 0x280
irq:
    mrs x2, S3_0_C12_C12_0
    msr S3_0_C12_C12_1, x2
    ldr x1, [x20, #0x08]
    add x1, x1, #1
    str x1, [x20, #0x08]
    eret
