// Prints "Merhaba\n" through the PL011 at 0x0B000000, then reads the PL031 at 0x09010000:
// results at 0x40100000: +0x00 the counter, +0x08 the counter after loading 1000, +0x10 the
// load register. Stops with HVC #0.
    .text
    .global _start
_start:
    movz x0, #0x0B00, lsl #16
    movz x20, #0x4010, lsl #16
    adr x1, message
1:  ldrb w2, [x1], #1
    cbz w2, 2f
    // Wait while the transmit FIFO is full (UARTFR.TXFF), as a real driver does.
3:  ldr w3, [x0, #0x18]
    tbnz w3, #5, 3b
    str w2, [x0]
    b 1b
2:  movz x1, #0x0901, lsl #16
    ldr w2, [x1, #0x0]
    str x2, [x20, #0x00]
    mov w3, #1000
    str w3, [x1, #0x8]
    ldr w2, [x1, #0x0]
    str x2, [x20, #0x08]
    ldr w2, [x1, #0x8]
    str x2, [x20, #0x10]
    hvc #0
message:
    .asciz "Merhaba\n"
