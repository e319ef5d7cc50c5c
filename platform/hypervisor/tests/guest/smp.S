// Two vCPUs: x0 is the vCPU number, x1 the shared page, x2 the number of increments.
// Both add 1 to the counter at [x1] x2 times with exclusive loads and stores. vCPU 0 then
// publishes 0x1111 at [x1 + 8] and waits for vCPU 1's 0x2222 at [x1 + 16]; vCPU 1 waits for
// vCPU 0's value and answers. Each ends with HVC #1, the counter in x3, the partner's value
// in x4.
.global _start
_start:
  mov x5, x2
1:
  ldaxr x6, [x1]
  add x6, x6, #1
  stlxr w7, x6, [x1]
  cbnz w7, 1b
  subs x5, x5, #1
  b.ne 1b
  cbnz x0, second
  movz x6, #0x1111
  str x6, [x1, #8]
2:
  ldr x4, [x1, #16]
  cbz x4, 2b
  b done
second:
3:
  ldr x4, [x1, #8]
  cbz x4, 3b
  movz x6, #0x2222
  str x6, [x1, #16]
done:
  // both finished incrementing before the handshake completed
  ldr x3, [x1]
  hvc #1
