/*
 * Builds and reads the frame header, keeping the length in network byte order.
 */
#include "raw_tcp_header.h"

#include <arpa/inet.h>

RawTcpHeader::RawTcpHeader(uint32_t payload_length) : magic(magic_value), length(htonl(payload_length)) {}

bool RawTcpHeader::check() const { return magic == magic_value; }

uint32_t RawTcpHeader::get_length() const { return ntohl(length); }
