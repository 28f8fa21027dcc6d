// SPDX-License-Identifier: GPL-3.0-or-later
// The check field of a DSVT header packet, judged with a CRC of its own.
//
// The station client and the tests decide whether a header's bytes 54-55
// are right with this code, never with the server's: a fault in the
// server's CRC would otherwise be judged by itself and pass. It is
// written from the definition of CRC-16/X-25 (reflected polynomial
// 0x8408, start value 0xFFFF, result inverted), one bit at a time and
// without a table, and the packet offsets are spelled out here as
// numbers for the same reason.
#pragma once

// CRC-16/X-25 of len bytes; "123456789" gives 0x906E.
inline unsigned short x25_crc(const unsigned char *data, int len)
{
	unsigned short crc = 0xFFFF;
	for (int i = 0; i < len; i++) {
		crc ^= data[i];
		for (int bit = 0; bit < 8; bit++)
			crc = (crc & 1) ? (unsigned short)((crc >> 1) ^ 0x8408)
					: (unsigned short)(crc >> 1);
	}
	return (unsigned short)~crc;
}

// In a 56-byte header packet the check field (bytes 54-55, low byte
// first) covers the flags and the callsign fields, bytes 15 to 53.
constexpr int CHECKED_FROM = 15;
constexpr int CHECK_FIELD = 54;

inline bool header_crc_ok(const unsigned char *pkt)
{
	unsigned short crc = x25_crc(pkt + CHECKED_FROM, CHECK_FIELD - CHECKED_FROM);
	return pkt[CHECK_FIELD] == (crc & 0xFF) && pkt[CHECK_FIELD + 1] == (crc >> 8);
}

// Writes the right check field into a header packet: for the packets a
// test expects after the server has rewritten a header's fields.
inline void put_header_crc(unsigned char *pkt)
{
	unsigned short crc = x25_crc(pkt + CHECKED_FROM, CHECK_FIELD - CHECKED_FROM);
	pkt[CHECK_FIELD] = (unsigned char)(crc & 0xFF);
	pkt[CHECK_FIELD + 1] = (unsigned char)(crc >> 8);
}
