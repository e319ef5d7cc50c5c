// x0 loads from the device at 0x0A000000, then HVC #0 (the benchmark's guest).
    .text
    .global _start
_start:
    movz x2, #0x0A00, lsl #16
    cbz x0, 2f
1:  ldr w1, [x2]
    subs x0, x0, #1
    b.ne 1b
2:  hvc #0
