// vCPUs waiting for each other with a hint: x0 is the role, x1 the shared page, x2 the number
// of rounds, x3 the hint (0 WFE, 1 YIELD), x4 the work per round (at least 1). Every wait
// counts its hints in x5, and role 0 and 1 record each round's at [x1 + 0x1000 * (role + 1) +
// 8 * round]. Each role ends with HVC #1.
//   role 0: per round, works x4 iterations, publishes the round at [x1] and waits until [x1 + 8]
//           echoes it;
//   role 1: per round, waits until [x1] holds the round and echoes it at [x1 + 8];
//   role 2 (alone): gives x2 hints.
.global _start
_start:
  movz x5, #0
  movz x6, #0
  add x10, x0, #1
  add x10, x1, x10, lsl #12
  cmp x0, #1
  b.eq echo
  b.hi alone
publish:
  add x6, x6, #1
  mov x7, x4
1:
  subs x7, x7, #1
  b.ne 1b
  str x6, [x1]
  mov x9, x5
2:
  ldr x8, [x1, #8]
  cmp x8, x6
  b.eq 3f
  bl hint
  b 2b
3:
  sub x9, x5, x9
  str x9, [x10, x6, lsl #3]
  cmp x6, x2
  b.ne publish
  hvc #1
echo:
  add x6, x6, #1
  mov x9, x5
4:
  ldr x8, [x1]
  cmp x8, x6
  b.eq 5f
  bl hint
  b 4b
5:
  sub x9, x5, x9
  str x9, [x10, x6, lsl #3]
  str x6, [x1, #8]
  cmp x6, x2
  b.ne echo
  hvc #1
alone:
  cbz x2, 7f
6:
  bl hint
  cmp x5, x2
  b.ne 6b
7:
  hvc #1
hint:
  add x5, x5, #1
  cbnz x3, 8f
  wfe
  ret
8:
  yield
  ret
