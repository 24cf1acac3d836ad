// SPDX-License-Identifier: ISC
// Starting the command: found on PATH as a shell finds it, and run only as
// the kernel runs it, never through sh, so that a command that cannot start
// is told apart from a command that answered.
#pragma once

#include <string>
#include <vector>

namespace runner {

// The exit statuses of a command that could not start, as sh and env use them.
constexpr int kNotFound = 127, kCannotRun = 126;

// In the child: execs words[0] (emulated: the emulator, with file checked
// first). Only returns when it could not: *status is kNotFound or
// kCannotRun, and the reason names the command.
std::string launch(const std::vector<std::string> &words, const std::string &file, bool emulated, int *status);

// Where the command's program (found as launch finds it) and the driver to
// preload into it are programs for different processors, why, naming the
// driver's mend; "" where they agree or one is no ELF file. Natively, only
// for a program of this machine's processor family (32-bit x86 on x86-64).
std::string otherProcessor(const std::string &program, const std::string &driver, bool native);

} // namespace runner
