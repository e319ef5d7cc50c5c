// Firmware-style bring-up of the function at slot 1 through ECAM: reads its ID, sizes and
// assigns BAR0 at 0x10000000, turns memory decoding on, writes and reads back a register at BAR
// offset 0x10, and reads the ID of the empty slot 2. Results at 0x40100000: +0 ID, +4 BAR0
// sizing mask, +8 the register read back, +12 the empty slot's ID. Ends with HVC #0.
    .text
    .global _start
_start:
    movz x0, #0x3F00, lsl #16
    add x1, x0, #0x8, lsl #12
    movz x20, #0x4010, lsl #16
    ldr w2, [x1]
    str w2, [x20, #0x0]
    movn w3, #0
    str w3, [x1, #0x10]
    ldr w4, [x1, #0x10]
    str w4, [x20, #0x4]
    movz w5, #0x1000, lsl #16
    str w5, [x1, #0x10]
    mov w6, #2
    strh w6, [x1, #0x4]
    movz x7, #0x1000, lsl #16
    movz w8, #0xCAFE
    str w8, [x7, #0x10]
    ldr w9, [x7, #0x10]
    str w9, [x20, #0x8]
    add x12, x0, #0x10, lsl #12
    ldr w11, [x12]
    str w11, [x20, #0xC]
    hvc #0
