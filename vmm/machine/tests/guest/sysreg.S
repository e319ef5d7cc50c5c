// Trapped system registers. Entry +0: results at 0x40100000: +0x00 PMCR_EL0 read back after
// writing 0x47; +0x08 an unknown register before and +0x10 after writing 5 to it; +0x18 and
// +0x20 PMCCNTR_EL0 read twice after writing 0 to it. HVC #0.
// Entry +4: the state of an undefined-instruction exception raised by "mrs x5, pmccntr_el0"
// (ESR_EL1 class 0, ELR_EL1 at the instruction), sitting at VBAR_EL1 + 0x200 until a forced
// exit; the fix-up resumes after the instruction with x5 = 0, stored at +0x28. HVC #0.
    .text
    .global _start
_start:
    b registers
    b pmu_undef

registers:
    movz x20, #0x4010, lsl #16
    mov x1, #0x47
    msr pmcr_el0, x1
    mrs x2, pmcr_el0
    str x2, [x20, #0x00]
    mrs x3, S3_1_C15_C7_7
    str x3, [x20, #0x08]
    mov x1, #5
    msr S3_1_C15_C7_7, x1
    mrs x4, S3_1_C15_C7_7
    str x4, [x20, #0x10]
    msr pmccntr_el0, xzr
    mrs x5, pmccntr_el0
    mov x7, #20000
1:  subs x7, x7, #1
    b.ne 1b
    mrs x6, pmccntr_el0
    stp x5, x6, [x20, #0x18]
    hvc #0

pmu_undef:
    movz x20, #0x4010, lsl #16
    adr x0, vectors
    msr vbar_el1, x0
    msr esr_el1, xzr
    adr x0, pmu_access
    msr elr_el1, x0
    mov x0, #0x3c5
    msr spsr_el1, x0
    mov x5, #0x77
    adr x0, vectors
    add x0, x0, #0x200
    br x0
pmu_access:
    mrs x5, pmccntr_el0
    str x5, [x20, #0x28]
    hvc #0

    .balign 2048
vectors:
    .skip 0x200
2:  b 2b
