// SPDX-License-Identifier: ISC
// A file the run leaves behind (--report, --trace=FILE): its folder is
// opened before the namespaces, a link or anything but a regular file in its
// place is refused, and so is a path through a link that neither root nor
// the user owns. It is written whole at the end, to a temporary file of mode
// 0600 and a name no one can guess beside it, then renamed over it.
#pragma once

#include <string>

namespace runner {

struct OutputFile {
    std::string path, base;
    int folder = -1;

    // stops the run, in one line, when the file cannot be written there
    void prepare(const std::string &p, const char *option);
    // false, with errno, when it could not be written
    bool write(const std::string &text) const;
};

} // namespace runner
