// Enables interrupt ID 68 (SPI 36) in the distributor (GICD_ISENABLER2 bit 4) and stops with
// HVC #0.
    .text
    .global _start
_start:
    movz x10, #0x0800, lsl #16
    mov w1, #(1 << 4)
    str w1, [x10, #0x108]
    hvc #0
