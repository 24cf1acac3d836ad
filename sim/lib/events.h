/* SPDX-License-Identifier: ISC */
/* The kinds of the trace's events. The daemon and the driver write each
 * event as one line, "MICROSECONDS SOURCE KIND DATA TEXT"; the runner shows
 * the text, and tells what the probe did from the kinds and the data alone,
 * never from the words, so that a reworded line changes nothing it says.
 * DATA is one word, "-" when the kind has none. Shared by the C driver and
 * the C++ daemon and runner. */
#ifndef WANPROBE_SIM_EVENTS_H
#define WANPROBE_SIM_EVENTS_H

/* the daemon's ("bus") */
#define SIM_EV_TOO_MANY "too-many"             /* a connection refused */
#define SIM_EV_NO_GREETING "no-greeting"       /* accepted, never greeted */
#define SIM_EV_GREETING "greeting"             /* accepted and greeted */
#define SIM_EV_AFTER_GREETING "after-greeting" /* a fault after the greeting */
#define SIM_EV_LOOKUP_FAULT "lookup-fault"     /* a lookup answered with a fault */
#define SIM_EV_FOUND "found"                   /* a lookup found an object */
#define SIM_EV_NOT_FOUND "not-found"           /* a lookup found none */
#define SIM_EV_CALL "call"                     /* a call arrived; data: the object's index, or - */
#define SIM_EV_CALL_REFUSED "call-refused"     /* no object, no method or no request */
#define SIM_EV_SENT "sent"                     /* a step of the answer sent */
#define SIM_EV_REPLY "reply"                   /* a reply sent on an open connection */
#define SIM_EV_SILENCE "silence"               /* no answer will come */
#define SIM_EV_CLOSED "closed"                 /* the client hung up */
#define SIM_EV_STRAY "stray"                   /* bytes that are no frame */
#define SIM_EV_DROPPED "dropped"               /* copies the router's daemon did not give its monitor; data: how many */
/* the driver's ("driver") */
/* data: the word, 0xXXXXXXXX, for "word" ("/lost" after it when the kernel
 * loses it on the way back); else the error as NAME/NUMBER on the probe's
 * processor (NAME "?" when the driver shim has no name for it, "-/0" for none) */
#define SIM_EV_WORD "word"                       /* a status word given */
#define SIM_EV_DRIVER_REFUSED "driver-refused"   /* the driver failed the request */
#define SIM_EV_KERNEL_REFUSED "kernel-refused"   /* no simulated interface; the kernel refused it */
#define SIM_EV_KERNEL_ANSWERED "kernel-answered" /* no simulated interface; the kernel answered it */

#endif
