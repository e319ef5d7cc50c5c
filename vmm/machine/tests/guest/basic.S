// Writes "Hi\n" to the simple UART at 0x09000000 and stops with HVC #0.
    .text
    .global _start
_start:
    movz x0, #0x0900, lsl #16
    mov w1, #'H'
    strb w1, [x0]
    mov w1, #'i'
    strb w1, [x0]
    mov w1, #'\n'
    strb w1, [x0]
    hvc #0
