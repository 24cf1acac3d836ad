// SPDX-License-Identifier: ISC
// The same through <libubus.h>, which gives the declarations C linkage.
#include <libubus.h>

int main() {
    blob_attr *tb[1];
    const blobmsg_policy policy[1] = {{"proto", BLOBMSG_TYPE_STRING}};
    return blobmsg_parse(policy, 1, tb, nullptr, 0) == 0;
}
