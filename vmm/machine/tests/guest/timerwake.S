// vCPU 1 sleeps in WFI for its virtual timer, round after round, while vCPU 0 keeps the engine
// busy; each round measures how late vCPU 1 ran again after its deadline.
// vCPU 0 starts vCPU 1 (PSCI CPU_ON), then spins counting until vCPU 1 has done the rounds the
// host wrote at +0x18 (or the host writes 1 to +0x28), and powers the machine off. vCPU 1 arms
// its timer 2 ms ahead (CNTFRQ is 1 GHz), waits in WFI with interrupts masked until the counter
// passed the deadline, and records the lateness in counter ticks.
// Results at 0x40100000: +0x00 rounds vCPU 1 completed, +0x08 largest lateness, +0x10 total
// lateness, +0x18 rounds, +0x20 vCPU 0's spin count, +0x28 give up.
    .text
    .global _start
_start:
    movz x20, #0x4010, lsl #16
    mov x19, #0
    bl setup
    ldr x0, =0xC4000003          // CPU_ON vCPU 1 at secondary
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0
    ldr x22, [x20, #0x18]
1:  ldr x1, [x20, #0x20]
    add x1, x1, #1
    str x1, [x20, #0x20]
    ldr x1, [x20, #0x28]
    cbnz x1, 2f
    ldr x1, [x20, #0x00]
    cmp x1, x22
    b.lo 1b
2:  ldr x0, =0x84000008          // SYSTEM_OFF
    hvc #0
3:  b 3b

secondary:
    movz x20, #0x4010, lsl #16
    mov x19, #1
    bl setup
    ldr x22, [x20, #0x18]
    mov x21, #0
4:  cmp x21, x22
    b.eq 7f
    ldr x1, [x20, #0x28]
    cbnz x1, 7f
    mrs x1, cntvct_el0
    movz x2, #0x8480             // 2,000,000 ticks: 2 ms
    movk x2, #0x1e, lsl #16
    add x1, x1, x2
    msr cntv_cval_el0, x1
    mov x2, #1                   // enabled, not masked
    msr cntv_ctl_el0, x2
    isb
5:  wfi
    mrs x3, cntvct_el0
    cmp x3, x1
    b.lo 5b                      // woken early: sleep again
    msr cntv_ctl_el0, xzr
    isb
    sub x4, x3, x1
    ldr x5, [x20, #0x08]
    cmp x4, x5
    b.ls 6f
    str x4, [x20, #0x08]
6:  ldr x5, [x20, #0x10]
    add x5, x5, x4
    str x5, [x20, #0x10]
    add x21, x21, #1
    str x21, [x20, #0x00]
    b 4b
7:  wfi
    b 7b

// x19 = this vCPU. The virtual timer's interrupt (PPI 27) enabled in this vCPU's
// redistributor, interrupts masked at the CPU.
setup:
    msr daifset, #2
    movz x10, #0x0800, lsl #16   // distributor: affinity routing, group 1 enabled
    mov w1, #0x12
    str w1, [x10, #0x0]
    movz x11, #0x0810, lsl #16   // this vCPU's redistributor, awake
    movz x12, #0x2, lsl #16
    madd x11, x12, x19, x11
    ldr w1, [x11, #0x14]
    bic w1, w1, #2
    str w1, [x11, #0x14]
    add x12, x11, #0x10000
    mov w1, #(1 << 27)           // group 1, priority 0x80, enabled
    str w1, [x12, #0x80]
    mov w1, #0x80
    strb w1, [x12, #0x41B]
    mov w1, #(1 << 27)
    str w1, [x12, #0x100]
    mov x1, #0xFF
    msr S3_0_C4_C6_0, x1         // ICC_PMR_EL1
    mov x1, #1
    msr S3_0_C12_C12_7, x1       // ICC_IGRPEN1_EL1
    isb
    ret
    .ltorg
