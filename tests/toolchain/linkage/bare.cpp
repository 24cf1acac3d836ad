// SPDX-License-Identifier: ISC
// Includes the blobmsg header on its own, outside extern "C": as against the
// router's libubox, this must not link.
#include <libubox/blobmsg.h>

int main() {
    blob_attr *tb[1];
    const blobmsg_policy policy[1] = {{"proto", BLOBMSG_TYPE_STRING}};
    return blobmsg_parse(policy, 1, tb, nullptr, 0) == 0;
}
