// A guest driver's first picture on the paravirtual display at slot 12: finds the function
// through ECAM, assigns BAR0 at 0x10000000 and the VRAM (BAR2) at 0x18000000, turns memory
// decoding on, reads the magic, draws a 64x32 pattern (pixel = y << 16 | x << 8 | 0x5A, fourth
// byte 0) at VRAM offset 0 with stride 256, applies the head, paints two rectangles white and
// announces each through the present ring and the doorbell, then commits a 2x2 cursor.
// Results at 0x40100000: +0 the function's ID, +4 the magic, +8 the head status after apply,
// +12 presentCount. Ends with HVC #0.
    .text
    .global _start
_start:
    movz x1, #0x3F06, lsl #16          // ECAM of bus 0, device 12
    movz x20, #0x4010, lsl #16
    ldr w2, [x1]
    str w2, [x20, #0]
    movz w3, #0x1000, lsl #16
    str w3, [x1, #0x10]                // BAR0
    movz w3, #0x1800, lsl #16
    str w3, [x1, #0x18]                // BAR2
    mov w4, #2
    strh w4, [x1, #4]                  // memory space on
    movz x5, #0x1000, lsl #16          // registers
    ldr w6, [x5]
    str w6, [x20, #4]
    movz x7, #0x1800, lsl #16          // VRAM

    mov w25, #0x5A
    mov x8, #0                         // y
1:  mov x9, #0                         // x
2:  lsl w10, w8, #16
    orr w10, w10, w9, lsl #8
    orr w10, w10, w25
    add x11, x7, x8, lsl #8
    str w10, [x11, x9, lsl #2]
    add x9, x9, #1
    cmp x9, #64
    b.lt 2b
    add x8, x8, #1
    cmp x8, #32
    b.lt 1b

    add x12, x5, #0x100                // head 0
    mov w13, #1
    str w13, [x12, #0]                 // enable
    mov w13, #64
    str w13, [x12, #4]
    mov w13, #32
    str w13, [x12, #8]
    mov w13, #256
    str w13, [x12, #12]
    movz w13, #0x5258
    movk w13, #0x3432, lsl #16         // XR24
    str w13, [x12, #16]
    str wzr, [x12, #20]                // offset 0
    mov w13, #1
    str w13, [x12, #24]                // apply
    ldr w14, [x12, #28]
    str w14, [x20, #8]

    // Rectangle A (8, 4, 16, 8) white, slot 0, doorbell 1.
    mov x0, #8
    mov x1, #4
    mov x2, #16
    mov x3, #8
    bl white
    movz x15, #0x1F80, lsl #16         // the ring: VRAM + 0x7800000
    mov x0, #0
    mov w16, #8
    mov w17, #4
    mov w18, #16
    mov w19, #8
    bl slot
    mov w16, #1
    str w16, [x5, #0x180]

    // Rectangle B (40, 20, 4, 4) white, slot 1, doorbell 2.
    mov x0, #40
    mov x1, #20
    mov x2, #4
    mov x3, #4
    bl white
    mov x0, #16
    mov w16, #40
    mov w17, #20
    mov w18, #4
    mov w19, #4
    bl slot
    mov w16, #2
    str w16, [x5, #0x180]

    // A 2x2 cursor at (10, 20), hot spot (1, 1).
    movz x21, #0x1F81, lsl #16         // cursor image: VRAM + 0x7810000
    movz w22, #0x3344
    movk w22, #0x1122, lsl #16
    str w22, [x21, #0]
    str w22, [x21, #4]
    str wzr, [x21, #8]
    str w22, [x21, #12]
    movz w23, #2
    movk w23, #2, lsl #16
    str w23, [x5, #0x210]              // size
    movz w23, #1
    movk w23, #1, lsl #16
    str w23, [x5, #0x20C]              // hot spot
    mov w23, #1
    str w23, [x5, #0x200]              // visible
    mov w23, #10
    str w23, [x5, #0x204]
    mov w23, #20
    str w23, [x5, #0x208]
    mov w23, #3
    str w23, [x5, #0x214]              // commit

    ldr w24, [x5, #0x5C]
    str w24, [x20, #12]
    hvc #0

// white(x0 = x, x1 = y, x2 = width, x3 = height): 0x00FFFFFF into the rectangle.
white:
    movz w10, #0xFFFF
    movk w10, #0xFF, lsl #16
    add x3, x1, x3                     // bottom
    add x2, x0, x2                     // right
3:  mov x9, x0
4:  add x11, x7, x1, lsl #8
    str w10, [x11, x9, lsl #2]
    add x9, x9, #1
    cmp x9, x2
    b.lt 4b
    add x1, x1, #1
    cmp x1, x3
    b.lt 3b
    ret

// slot(x0 = byte offset in the ring, w16..w19 = x, y, width, height): flags 0.
slot:
    add x4, x15, x0
    str wzr, [x4, #0]
    strh w16, [x4, #4]
    strh w17, [x4, #6]
    strh w18, [x4, #8]
    strh w19, [x4, #10]
    str wzr, [x4, #12]
    ret
