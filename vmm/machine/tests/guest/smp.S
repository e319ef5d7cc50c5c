// Two vCPUs through PSCI (HVC). Results at 0x40100000:
//   +0x00 AFFINITY_INFO(1) before CPU_ON      +0x08 first CPU_ON answer
//   +0x10 ON_PENDING answers seen              +0x18 the answer that ended the retries
//   +0x20 AFFINITY_INFO(1) once running        +0x28 answers that were neither
//   +0x30 go flag for vCPU 1                   +0x38 marker written by vCPU 1 (its x0)
    .text
    .global _start
_start:
    movz x20, #0x4010, lsl #16
    // AFFINITY_INFO of vCPU 1 while it is off
    ldr x0, =0xC4000004
    mov x1, #1
    mov x2, #0
    hvc #0
    str x0, [x20, #0x00]
    // CPU_ON vCPU 1 at secondary with context 0x5EC0
    ldr x0, =0xC4000003
    mov x1, #1
    adr x2, secondary
    ldr x3, =0x5EC0
    hvc #0
    str x0, [x20, #0x08]
    // Repeat CPU_ON until ALREADY_ON: every earlier answer must be ON_PENDING
    mov x21, #0
    mov x22, #0
1:  ldr x0, =0xC4000003
    mov x1, #1
    adr x2, secondary
    mov x3, #0
    hvc #0
    cmn x0, #5
    b.ne 2f
    add x21, x21, #1
    b 1b
2:  cmn x0, #4
    b.eq 3f
    add x22, x22, #1
    b 1b
3:  str x21, [x20, #0x10]
    str x0, [x20, #0x18]
    str x22, [x20, #0x28]
    // AFFINITY_INFO of vCPU 1 once it runs (32-bit form)
    ldr x0, =0x84000004
    mov x1, #1
    mov x2, #0
    hvc #0
    str x0, [x20, #0x20]
    // Let vCPU 1 power the machine off, and wait
    mov x0, #1
    str x0, [x20, #0x30]
4:  b 4b

secondary:
    movz x20, #0x4010, lsl #16
5:  ldr x1, [x20, #0x30]
    cbz x1, 5b
    str x0, [x20, #0x38]
    ldr x0, =0x84000008
    hvc #0
6:  b 6b
    .ltorg
