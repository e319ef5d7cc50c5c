// Several vCPUs at once: x0 is the vCPU number, x1 the shared page, x2 the number of rounds.
// Each round adds 1 to the doubleword at [x1] (LDAXR/STLXR), to the word at [x1 + 8]
// (LDXR/STXR) and to both halves of the pair at [x1 + 16] (LDAXP/STLXP). Ends with HVC #1.
.global _start
_start:
  add x8, x1, #8
  add x9, x1, #16
1:
  ldaxr x6, [x1]
  add x6, x6, #1
  stlxr w7, x6, [x1]
  cbnz w7, 1b
2:
  ldxr w6, [x8]
  add w6, w6, #1
  stxr w7, w6, [x8]
  cbnz w7, 2b
3:
  ldaxp x6, x10, [x9]
  add x6, x6, #1
  add x10, x10, #1
  stlxp w7, x6, x10, [x9]
  cbnz w7, 3b
  subs x2, x2, #1
  b.ne 1b
  hvc #1
