// A mapping changed over and over by one vCPU while another reads through it. x0 is the vCPU
// number, x2 the number of changes; the shared words are at RAM 0x40100000: ready, done,
// ack, failed. Tables as in remap.S (VA 0x50000000 -> RAM 0x40400000, the first page, or
// 0x40600000, the second). vCPU 0 builds them, sets ready, turns its MMU on and reads, round
// by round, done and then the doubleword at 0x50000000: a new done k must come with the page
// of change k (the second page for odd k). It acknowledges k; HVC #1 after the last change,
// HVC #2 with x3 (the value read) and x4 (k) when a read came through the old mapping,
// after setting failed.
// vCPU 1 (MMU off) waits for ready, then for k = 1..x2 points the VA at the page of k,
// invalidates with TLBI VAAE1IS, sets done = k and waits for the acknowledgement; HVC #3, or
// HVC #4 once failed is set.
.include "mmu_on.inc"
.global _start
_start:
  mov x15, x2                   // ram_tables takes x0..x2
  ldr x10, =0x40100000
  cbnz x0, writer
  ram_tables 0x400, 0x40400701
  mov x1, #1
  str x1, [x10]
  bl mmu_on
  ldr x11, =0x50000000
  ldr x12, =0x40400000          // the first page's value, as the host wrote it
  ldr x12, [x12]
  ldr x13, =0x40600000
  ldr x13, [x13]
  mov x14, #0                   // last change seen
1:
  ldr x4, [x10, #8]
  ldr x3, [x11]
  cmp x4, x14
  b.eq 1b
  tst x4, #1
  csel x5, x13, x12, ne
  cmp x3, x5
  b.ne 3f
  mov x14, x4
  str x4, [x10, #16]
  cmp x4, x15
  b.ne 1b
  hvc #1
2: b 2b
3:
  mov x1, #1
  str x1, [x10, #24]            // failed: the writer stops waiting
  hvc #2
  b 3b

writer:
  ldr x1, [x10]
  cbz x1, writer
  ldr x6, =0x40201400           // the L2 entry of VA 0x50000000
  ldr x7, =0x40400701
  ldr x8, =0x40600701
  ldr x9, =0x50000000
  lsr x9, x9, #12               // TLBI operand: VA[55:12]
  mov x4, #1
4:
  tst x4, #1
  csel x1, x8, x7, ne
  str x1, [x6]
  dsb ishst
  tlbi vaae1is, x9
  dsb ish
  isb
  str x4, [x10, #8]
5:
  ldr x1, [x10, #24]
  cbnz x1, 7f
  ldr x1, [x10, #16]
  cmp x1, x4
  b.ne 5b
  add x4, x4, #1
  cmp x4, x2
  b.ls 4b
  hvc #3
6: b 6b
7:
  hvc #4
  b 7b

mmu_on:
  mmu_on
  ret
  .ltorg
