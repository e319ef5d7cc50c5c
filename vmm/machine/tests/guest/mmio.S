// Entry points at fixed offsets: +0 every access size to the device at 0x0A000000, results at
// 0x40100000; +4 a load from an unmapped address; +8 a store to an unmapped address; +12 an LDP
// from the device (no syndrome).
    .text
    .global _start
_start:
    b accesses
    b unmapped_load
    b unmapped_store
    b pair_load

accesses:
    movz x0, #0x0A00, lsl #16
    movz x20, #0x4010, lsl #16
    ldr x3, =0x123456789
    strb w3, [x0, #0x1]
    strh w3, [x0, #0x2]
    str w3, [x0, #0x4]
    str x3, [x0, #0x8]
    ldrb w4, [x0, #0x10]
    ldrsb x5, [x0, #0x11]
    ldrh w6, [x0, #0x12]
    ldr w7, [x0, #0x14]
    ldr x8, [x0, #0x18]
    ldr xzr, [x0, #0x20]
    str xzr, [x0, #0x28]
    stp x4, x5, [x20, #0x00]
    stp x6, x7, [x20, #0x10]
    str x8, [x20, #0x20]
    hvc #0

unmapped_load:
    movz x0, #0x0C00, lsl #16
    ldr w1, [x0, #0x10]
    hvc #1

unmapped_store:
    movz x0, #0x0C00, lsl #16
    str w1, [x0, #0x20]
    hvc #1

pair_load:
    movz x0, #0x0A00, lsl #16
    ldp x1, x2, [x0]
    hvc #1
    .ltorg
