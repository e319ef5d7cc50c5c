// Code the host writes again and again into the same place, each version made executable by
// the guest with DC CVAU and IC IVAU: every version must run, not only the first one after a
// drop. The guest calls the function x5 selects (0: f, alone in its page; 1: g, in the page of
// the code that cleans it, so the block executing is dropped with it), reports its answer x1
// with HVC #1, cleans and invalidates it, and starts over.
.global _start
_start:
  adr x6, f
  cbz x5, 1f
  adr x6, g
1:
  blr x6
  hvc #1
  dc cvau, x6
  dsb ish
  ic ivau, x6
  dsb ish
  isb
  b 1b
g:
  mov x1, #1
  ret

.balign 4096
f:
  mov x1, #1
  ret
