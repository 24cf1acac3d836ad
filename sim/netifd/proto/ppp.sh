#!/bin/bash
# SPDX-License-Identifier: ISC
# The pptp and l2tp protocols for the router's interface service on a PC,
# which has no handler for them: declared in the form of netifd's own
# handlers, they set nothing up, so the interface stays pending with its
# protocol.
. "${NETIFD_MAIN_DIR:-/lib/netifd}/netifd-proto.sh"
init_proto "$@"

proto_pptp_init_config() {
	no_device=1
	available=1
	proto_config_add_string server
	proto_config_add_string username
}

proto_pptp_setup() {
	:
}

proto_pptp_teardown() {
	:
}

proto_l2tp_init_config() {
	no_device=1
	available=1
	proto_config_add_string server
	proto_config_add_string username
}

proto_l2tp_setup() {
	:
}

proto_l2tp_teardown() {
	:
}

add_protocol pptp
add_protocol l2tp
