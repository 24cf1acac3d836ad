/* SPDX-License-Identifier: ISC */
/* The probe's own constants that the harness needs, in one place for the C
 * driver, the C++ runner and tests, and the virtual router's shell: the
 * status call's time-out, the run's bound, and the first kernel release
 * whose compat path copies a 32-bit program's record back. */
#ifndef WANPROBE_SIM_PROBE_CONSTANTS_H
#define WANPROBE_SIM_PROBE_CONSTANTS_H

#define SIM_STATUS_TIMEOUT_MS 3000
#define SIM_RUN_BOUND_MS 10000
#define SIM_COMPAT_FIXED_MAJOR 5
#define SIM_COMPAT_FIXED_MINOR 15

#endif
