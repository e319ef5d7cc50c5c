// Two vCPUs that count in RAM while their virtual timers interrupt them every millisecond;
// vCPU 0 also prints the letters a..z in turn on the PL011 and keeps a virtio-blk device busy
// reading sector after sector. Results at 0x40100000:
//   +0x00 vCPU 0's loop counter      +0x08 vCPU 1's loop counter
//   +0x10 vCPU 0's timer interrupts  +0x18 vCPU 1's timer interrupts
//   +0x20 letters printed            +0x28 block reads completed
//   +0x30 block reads with wrong data or status
//   +0x40 vCPU 0's CNTVCT at its last loop
//   +0x48 when not zero, vCPU 1 also loads from 0x0C000000 in its loop (a device that may stall)
// The disk's sector n holds the byte n + 1 in every position.
    .text
    .global _start
_start:
    movz x20, #0x4010, lsl #16
    mov x19, #0
    bl cpu_setup

    // virtio-blk at 0x0B010000 (virtio-mmio version 2), one queue of 8 at 0x40200000.
    movz x21, #0x0B01, lsl #16
    movz x22, #0x4020, lsl #16
    str wzr, [x21, #0x70]           // Status: reset
    mov w0, #1
    str w0, [x21, #0x70]            // ACKNOWLEDGE
    mov w0, #3
    str w0, [x21, #0x70]            // DRIVER
    mov w0, #1
    str w0, [x21, #0x24]            // DriverFeaturesSel 1
    str w0, [x21, #0x20]            // VIRTIO_F_VERSION_1
    str wzr, [x21, #0x24]
    str wzr, [x21, #0x20]
    mov w0, #0xB
    str w0, [x21, #0x70]            // FEATURES_OK
    str wzr, [x21, #0x30]           // QueueSel 0
    mov w0, #8
    str w0, [x21, #0x38]            // QueueNum
    str w22, [x21, #0x80]           // QueueDesc: +0
    str wzr, [x21, #0x84]
    add x0, x22, #0x1000
    str w0, [x21, #0x90]            // QueueDriver (avail): +0x1000
    str wzr, [x21, #0x94]
    add x0, x22, #0x2000
    str w0, [x21, #0xA0]            // QueueDevice (used): +0x2000
    str wzr, [x21, #0xA4]
    mov w0, #1
    str w0, [x21, #0x44]            // QueueReady
    mov w0, #0xF
    str w0, [x21, #0x70]            // DRIVER_OK

    // Descriptors: header (16 B) -> data (512 B, device writes) -> status (1 B, device writes).
    add x0, x22, #0x3000
    str x0, [x22, #0x00]
    mov w1, #16
    str w1, [x22, #0x08]
    mov w1, #1                      // NEXT
    strh w1, [x22, #0x0C]
    strh w1, [x22, #0x0E]           // next 1
    add x0, x22, #0x4000
    str x0, [x22, #0x10]
    mov w1, #512
    str w1, [x22, #0x18]
    mov w1, #3                      // NEXT | WRITE
    strh w1, [x22, #0x1C]
    mov w1, #2
    strh w1, [x22, #0x1E]           // next 2
    add x0, x22, #0x5000
    str x0, [x22, #0x20]
    mov w1, #1
    str w1, [x22, #0x28]
    mov w1, #2                      // WRITE
    strh w1, [x22, #0x2C]
    strh wzr, [x22, #0x2E]

    // Start vCPU 1 through PSCI CPU_ON.
    ldr x0, =0xC4000003
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0

    add x23, x22, #0x2000           // used ring
    add x26, x22, #0x5000           // status byte
    mov w24, #0                     // used index seen
    mov w25, #0                     // avail index
    bl submit

main_loop:
    ldr x1, [x20, #0x00]
    add x1, x1, #1
    str x1, [x20, #0x00]
    mrs x2, cntvct_el0
    str x2, [x20, #0x40]
    tst x1, #0xFF
    b.ne 1f
    bl print_next
1:  ldrh w2, [x23, #2]              // used.idx
    cmp w2, w24
    b.eq main_loop
    mov w24, w2
    ldr w9, [x21, #0x60]            // InterruptStatus
    str w9, [x21, #0x64]            // InterruptACK: the line goes down
    // Check the sector that was read: every byte (sampled) is sector + 1, status 0.
    ldr x3, [x20, #0x28]
    and x4, x3, #7
    add x4, x4, #1
    add x5, x22, #0x4000
    ldrb w6, [x5]
    ldrb w7, [x5, #511]
    ldrb w8, [x26]
    cmp w6, w4
    ccmp w7, w4, #0, eq
    ccmp w8, #0, #0, eq
    b.eq 2f
    ldr x9, [x20, #0x30]
    add x9, x9, #1
    str x9, [x20, #0x30]
2:  add x3, x3, #1
    str x3, [x20, #0x28]
    bl submit
    b main_loop

// Queues a read of sector (completed reads mod 8) and notifies the device.
submit:
    ldr x3, [x20, #0x28]
    and x3, x3, #7
    add x4, x22, #0x3000
    str wzr, [x4]                   // type IN
    str wzr, [x4, #4]
    str x3, [x4, #8]                // sector
    mov w5, #0xFF
    strb w5, [x26]                  // status, overwritten by the device
    add x4, x22, #0x1000
    and w5, w25, #7
    add x6, x4, #4
    strh wzr, [x6, w5, uxtw #1]     // ring[avail % 8] = descriptor 0
    dmb ish
    add w25, w25, #1
    strh w25, [x4, #2]              // avail.idx
    dmb ish
    str wzr, [x21, #0x50]           // QueueNotify 0
    ret

// Prints the next letter of a..z, as a driver does: waits while the FIFO is full.
print_next:
    ldr x3, [x20, #0x20]
    mov x4, #26
    udiv x5, x3, x4
    msub x5, x5, x4, x3
    add w5, w5, #'a'
    movz x6, #0x0B00, lsl #16
3:  ldr w7, [x6, #0x18]
    tbnz w7, #5, 3b
    str w5, [x6]
    add x3, x3, #1
    str x3, [x20, #0x20]
    ret

secondary:
    movz x20, #0x4010, lsl #16
    mov x19, #1
    bl cpu_setup
    movz x10, #0x0C00, lsl #16
4:  ldr x1, [x20, #0x08]
    add x1, x1, #1
    str x1, [x20, #0x08]
    ldr x2, [x20, #0x48]
    cbz x2, 4b
    ldr w3, [x10]                   // the stalling device
    b 4b

// Per-vCPU set-up for vCPU x19: stack, vectors, the GIC (distributor once), its timer
// interrupt (PPI 27) and a timer 1 ms ahead with IRQs unmasked.
cpu_setup:
    movz x0, #0x40F0, lsl #16
    sub x0, x0, x19, lsl #16
    mov sp, x0
    adr x0, vectors
    msr vbar_el1, x0
    cbnz x19, 5f
    movz x1, #0x0800, lsl #16
    mov w2, #2
    str w2, [x1]                    // GICD_CTLR.EnableGrp1
5:  movz x6, #0x0810, lsl #16
    add x6, x6, x19, lsl #17        // this vCPU's redistributor (stride 0x20000)
    str wzr, [x6, #0x14]            // GICR_WAKER: awake
    add x7, x6, #0x10000
    movz w2, #0x0800, lsl #16       // bit 27
    str w2, [x7, #0x80]             // GICR_IGROUPR0
    mov w3, #0x80
    strb w3, [x7, #0x41b]           // priority of PPI 27
    str w2, [x7, #0x100]            // GICR_ISENABLER0
    mov x2, #0xF0
    msr S3_0_C4_C6_0, x2            // ICC_PMR_EL1
    mov x2, #1
    msr S3_0_C12_C12_7, x2          // ICC_IGRPEN1_EL1
    mrs x0, cntvct_el0
    ldr x1, =1000000
    add x0, x0, x1
    msr cntv_cval_el0, x0
    mov x3, #1
    msr cntv_ctl_el0, x3
    msr daifclr, #2
    ret

irq:
    stp x0, x1, [sp, #-16]!
    stp x2, x3, [sp, #-16]!
    mrs x0, S3_0_C12_C12_0          // ICC_IAR1_EL1
    cmp x0, #27
    b.ne 6f
    mrs x1, mpidr_el1
    and x1, x1, #0xFF
    add x2, x20, #0x10
    ldr x3, [x2, x1, lsl #3]
    add x3, x3, #1
    str x3, [x2, x1, lsl #3]
    mrs x1, cntvct_el0
    ldr x3, =1000000
    add x1, x1, x3
    msr cntv_cval_el0, x1
6:  msr S3_0_C12_C12_1, x0          // ICC_EOIR1_EL1
    ldp x2, x3, [sp], #16
    ldp x0, x1, [sp], #16
    eret
    .ltorg

.balign 2048
vectors:
    .skip 0x280
    b irq
