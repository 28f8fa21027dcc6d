// SPDX-License-Identifier: GPL-3.0-or-later
// Gateway frames as the local gateway and its repeater exchange them on
// UDP port 20000, and checks of the DSVT packets the server makes of them.
#pragma once

#include <string>
#include <vector>

// The callsign fields of one transmission's header.
struct tx_header {
	unsigned char stream_id[2];
	const char *rpt1;	// 8 characters each
	const char *rpt2;
	const char *ur;
	const char *my;
	const char *sfx;	// 4 characters
};

// A 58-byte header frame, from the tools' own builder. The bytes that
// the server must not read (0-13, 17-19, 56-57) are then filled with a
// noisy pattern, and byte 16 gets seq.
std::vector<unsigned char> gw_header_frame(const tx_header &h, unsigned char seq = 0x00);
// A voice frame of 29 or 32 bytes with 9 voice bytes derived from seq;
// its tail (26 on) holds noise that must never reach a station.
std::vector<unsigned char> gw_voice_frame(const unsigned char stream_id[2], unsigned char seq,
					  int len = 29);
// The 9 voice bytes that gw_voice_frame puts into a frame.
void voice_bytes(unsigned char seq, unsigned char voice[9]);

// The DSVT packets a station sends: the header for h, and a voice packet
// carrying the voice bytes of voice_bytes(seq).
std::vector<unsigned char> user_header(const tx_header &h);
std::vector<unsigned char> user_voice(const unsigned char stream_id[2], unsigned char seq);

// Empty when pkt is exactly the DSVT header packet for h (fixed bytes
// spelled out here, the header check field judged with the CRC of
// header_check.h, not the server's); otherwise a description of the
// first difference.
std::string header_mismatch(const std::vector<unsigned char> &pkt, const tx_header &h);
// The same for a DSVT voice packet; end_frame asks for the zeroed voice
// bytes of the end frame.
std::string voice_mismatch(const std::vector<unsigned char> &pkt,
			   const unsigned char stream_id[2], unsigned char seq,
			   bool end_frame = false);

// The server's log line for a station's header h that opens its turn,
// sent from from_ip (56 bytes, as every header is).
std::string start_user_line(const tx_header &h, const char *from_ip);
