// Two vCPUs pass a turn back and forth with SGI 1, as a kernel's stop-machine and its IPIs do.
// vCPU 0 starts vCPU 1 (PSCI CPU_ON); both then play the rounds the host wrote at +0x18. In
// round r the vCPU r % 2 sends SGI 1 to the other and spins with interrupts masked until the
// other acknowledges the round; the other idles as a kernel does (mask, check, WFI, unmask)
// until its IRQ handler has counted the SGI, then acknowledges. After the last round vCPU 0
// powers the machine off. A host write of 1 to +0x38 makes both give up (vCPU 0 powers off).
// Results at 0x40100000: +0x00 last round acknowledged, +0x08/+0x10 SGIs handled by vCPU 0/1,
// +0x18 rounds, +0x20 vCPU 1 ready, +0x28 rounds vCPU 0 completed, +0x30 spurious
// acknowledgements, +0x38 give up.
    .text
    .global _start
_start:
    mov x19, #0
    bl setup
    ldr x0, =0xC4000003          // CPU_ON vCPU 1 at secondary
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0
1:  ldr x1, [x20, #0x20]
    cbz x1, 1b
    bl rounds
    ldr x0, =0x84000008          // SYSTEM_OFF
    hvc #0
2:  b 2b

secondary:
    mov x19, #1
    bl setup
    mov x1, #1
    str x1, [x20, #0x20]
    bl rounds
    msr daifset, #2
3:  wfi
    b 3b

// x19 = this vCPU. Leaves x20 = results, interrupts masked.
setup:
    movz x20, #0x4010, lsl #16
    msr daifset, #2
    adr x0, vectors
    msr vbar_el1, x0
    isb
    movz x10, #0x0800, lsl #16   // distributor: affinity routing, group 1 enabled
    mov w1, #0x12
    str w1, [x10, #0x0]
    movz x11, #0x0810, lsl #16   // this vCPU's redistributor, awake
    movz x12, #0x2, lsl #16
    madd x11, x12, x19, x11
    ldr w1, [x11, #0x14]
    bic w1, w1, #2
    str w1, [x11, #0x14]
    add x12, x11, #0x10000       // SGI 1: group 1, priority 0x80, enabled
    mov w1, #2
    str w1, [x12, #0x80]
    mov w1, #0x80
    strb w1, [x12, #0x401]
    mov w1, #2
    str w1, [x12, #0x100]
    mov x1, #0xFF
    msr S3_0_C4_C6_0, x1         // ICC_PMR_EL1
    mov x1, #1
    msr S3_0_C12_C12_7, x1       // ICC_IGRPEN1_EL1
    isb
    ret

// Plays every round; x21 = round, x22 = rounds, x23 = this vCPU's handled counter.
rounds:
    mov x21, #0
    ldr x22, [x20, #0x18]
    add x23, x20, #0x08
    add x23, x23, x19, lsl #3
next:
    cmp x21, x22
    b.eq done
    ldr x1, [x20, #0x38]
    cbnz x1, done
    and x1, x21, #1
    cmp x1, x19
    b.ne receive
    // Send: target list {the other vCPU}, interrupt ID 1; then wait masked for the answer.
    eor x2, x19, #1
    mov x1, #1
    lsl x1, x1, x2
    orr x1, x1, #(1 << 24)
    msr S3_0_C12_C11_5, x1       // ICC_SGI1R_EL1
    isb
    add x3, x21, #1
4:  ldr x1, [x20, #0x00]
    cmp x1, x3
    b.eq advance
    ldr x1, [x20, #0x38]
    cbz x1, 4b
    b done
receive:
    lsr x3, x21, #1              // SGIs this vCPU has received by the end of this round
    add x3, x3, #1
5:  msr daifset, #2
    ldr x1, [x23]
    cmp x1, x3
    b.eq 6f
    ldr x1, [x20, #0x38]
    cbnz x1, done
    wfi
    msr daifclr, #2              // the pending SGI is taken here
    isb
    b 5b
6:  add x1, x21, #1
    str x1, [x20, #0x00]
advance:
    add x21, x21, #1
    cbnz x19, next
    str x21, [x20, #0x28]
    b next
done:
    msr daifset, #2
    ret

// Uses x13..x15 only: it interrupts the receive loop.
irq:
    mrs x13, S3_0_C12_C12_0      // ICC_IAR1_EL1
    cmp x13, #1023
    b.eq 7f
    msr S3_0_C12_C12_1, x13      // ICC_EOIR1_EL1
    ldr x14, [x23]
    add x14, x14, #1
    str x14, [x23]
    eret
7:  ldr x14, [x20, #0x30]
    add x14, x14, #1
    str x14, [x20, #0x30]
    eret
    .ltorg

    .balign 2048
vectors:
    .skip 0x280
    b irq
