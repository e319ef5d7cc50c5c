// Reports the counter frequency (x2) and count (x0) with HVC #1, then arms the virtual timer
// x1 ticks ahead and waits.
.global _start
_start:
  mrs x2, cntfrq_el0
  mrs x0, cntvct_el0
  hvc #1
  mrs x0, cntvct_el0
  add x0, x0, x1
  msr cntv_cval_el0, x0
  movz x3, #1
  msr cntv_ctl_el0, x3
1:
  b 1b
