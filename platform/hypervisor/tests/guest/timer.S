// Arms the virtual timer x1 ticks ahead, reports the counter frequency and waits.
.global _start
_start:
  mrs x2, cntfrq_el0
  mrs x0, cntvct_el0
  add x0, x0, x1
  msr cntv_cval_el0, x0
  movz x3, #1
  msr cntv_ctl_el0, x3
  hvc #1
1:
  b 1b
