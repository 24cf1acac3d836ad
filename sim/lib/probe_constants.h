/* SPDX-License-Identifier: ISC */
/* The probe's own constants that the harness needs, in one place for the C
 * driver, the C++ runner and tests, and the virtual router's shell: the exit
 * status of each word, the status call's time-out, the run's bound, the first
 * kernel release whose compat path copies a 32-bit program's record back,
 * and what the probe says on an earlier one. */
#ifndef WANPROBE_SIM_PROBE_CONSTANTS_H
#define WANPROBE_SIM_PROBE_CONSTANTS_H

#define SIM_EXIT_TRUE 0
#define SIM_EXIT_FALSE 1
#define SIM_EXIT_ERROR 255
#define SIM_STATUS_TIMEOUT_MS 3000
#define SIM_RUN_BOUND_MS 10000
#define SIM_COMPAT_FIXED_MAJOR 5
#define SIM_COMPAT_FIXED_MINOR 15
#define SIM_COMPAT_LOST_MESSAGE                                                                                        \
    "wanprobe: a 32-bit program on a 64-bit kernel before 5.15 cannot read the driver's status word"

#endif
