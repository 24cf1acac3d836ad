#!/bin/bash
# SPDX-License-Identifier: ISC
# The dslite protocol for the router's interface service on a PC, which
# has no handler for it: declared in the form of netifd's own handlers, it
# sets nothing up, so the interface stays pending with its protocol.
. "${NETIFD_MAIN_DIR:-/lib/netifd}/netifd-proto.sh"
init_proto "$@"

proto_dslite_init_config() {
	no_device=1
	available=1
	proto_config_add_string peeraddr
	proto_config_add_string tunlink
}

proto_dslite_setup() {
	:
}

proto_dslite_teardown() {
	:
}

add_protocol dslite
