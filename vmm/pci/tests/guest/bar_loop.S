// x0 loads from offset 0x10 of the 32-bit PCI memory window, then stores the last value read at
// RAM + 0x100000 and stops with HVC #0.
    .text
    .global _start
_start:
    movz x2, #0x1000, lsl #16
    movz x3, #0x4010, lsl #16
    mov w1, #0x5A5A
    cbz x0, 2f
1:  ldr w1, [x2, #0x10]
    subs x0, x0, #1
    b.ne 1b
2:  str w1, [x3]
    hvc #0
