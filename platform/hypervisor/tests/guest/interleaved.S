// Keeps x2 and the two words at x1 equal at every block's start: the loop's block counts in x2,
// stores it, then counts the second word from memory. An engine that stopped after the first
// store or the load and went back to the block's start would count x2 and the first word twice
// and the second word once.
.global _start
_start:
  movz x2, #0
  str xzr, [x1]
  str xzr, [x1, #8]
1:
  add x2, x2, #1
  str x2, [x1]
  ldr x0, [x1, #8]
  add x0, x0, #1
  str x0, [x1, #8]
  b 1b
