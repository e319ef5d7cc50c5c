// Counts in x0 forever.
.global _start
_start:
  movz x0, #0
1:
  add x0, x0, #1
  b 1b
