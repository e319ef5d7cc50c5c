// Drives the CFI flash at 0x04000000 as a 32-bit bank of two 16-bit parts. Results at
// 0x40100000: +0x00..+0x10 the query answers at 0x40, 0x44, 0x48; +0x18 the word at 0x28 in
// read-array mode; +0x20 the status after a buffered program of two words (0x12345678,
// 0x9ABCDEF0) at 0x3FF00; +0x28 the status after erasing the block at 0x40000; +0x30 the eight
// programmed bytes read back. Stops with HVC #0.
    .text
    .global _start
_start:
    movz x0, #0x0400, lsl #16
    movz x20, #0x4010, lsl #16
    // CFI query
    ldr w1, =0x00980098
    str w1, [x0]
    ldr w2, [x0, #0x40]
    str x2, [x20, #0x00]
    ldr w2, [x0, #0x44]
    str x2, [x20, #0x08]
    ldr w2, [x0, #0x48]
    str x2, [x20, #0x10]
    ldr w1, =0x00FF00FF
    str w1, [x0]
    ldr w2, [x0, #0x28]
    str x2, [x20, #0x18]
    // Buffered program: setup, count (one less than the words), the words, confirm
    ldr x3, =0x0403FF00
    ldr w1, =0x00E800E8
    str w1, [x3]
    ldr w1, =0x00010001
    str w1, [x3]
    ldr w1, =0x12345678
    str w1, [x3]
    ldr w1, =0x9ABCDEF0
    str w1, [x3, #4]
    ldr w1, =0x00D000D0
    str w1, [x3]
    ldr w2, [x3]
    str x2, [x20, #0x20]
    // Block erase: setup and confirm inside the block at 0x40000
    ldr x4, =0x04041234
    ldr w1, =0x00200020
    str w1, [x4]
    ldr x4, =0x04040100
    ldr w1, =0x00D000D0
    str w1, [x4]
    ldr w2, [x4]
    str x2, [x20, #0x28]
    ldr w1, =0x00FF00FF
    str w1, [x0]
    ldr x2, [x3]
    str x2, [x20, #0x30]
    hvc #0
    .ltorg
