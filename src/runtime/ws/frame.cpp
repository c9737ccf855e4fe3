/*
 * Splits buffered bytes into WebSocket frames one at a time and builds outgoing ones, keeping no
 * state between calls. ParseWsFrame goes in stages, each checking that its bytes have arrived
 * before reading them: the two fixed bytes, the extended length, then the whole frame. The caller
 * erases the consumed bytes and calls again, so a partial frame is parsed from its start each
 * time.
 */
#include "runtime/ws/frame.hpp"

namespace tamsel {

namespace {

uint64_t BigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

WsFrameParse ParseWsFrame(std::string_view buffered) {
  WsFrameParse out;
  if (buffered.size() < 2) {
    out.needed = 2;
    return out;
  }
  const auto b0 = static_cast<unsigned char>(buffered[0]);
  const auto b1 = static_cast<unsigned char>(buffered[1]);
  const bool masked = (b1 & 0x80) != 0;
  const unsigned code = b1 & 0x7f;
  const size_t extLen = code == 126 ? 2 : code == 127 ? 8 : 0;
  if (buffered.size() < 2 + extLen) {
    out.needed = 2 + extLen;
    return out;
  }
  // Codes up to 125 are the length itself; 126 and 127 only say how many length bytes follow. With
  // b1 = 0xFE the mask bit is set and the code is 126, so bytes 2 and 3 hold the length: 0x01 0x00
  // gives 256.
  const uint64_t len = extLen == 0 ? code : BigEndian(buffered.substr(2, extLen));
  // An 8-byte length with its top bit set is above the limit as well, so the
  // one comparison refuses both.
  if (len > kWsMaxPayload) {
    out.kind = WsFrameParse::Kind::TooLarge;
    return out;
  }
  const size_t header = 2 + extLen + (masked ? 4 : 0);
  // The limit check above keeps this sum far from overflowing.
  const size_t total = header + static_cast<size_t>(len);
  if (buffered.size() < total) {
    out.needed = total;
    return out;
  }
  out.kind = WsFrameParse::Kind::Frame;
  out.frame.opcode = b0 & 0x0f;
  out.frame.payload.assign(buffered.substr(header, static_cast<size_t>(len)));
  if (masked) {
    const std::string_view key = buffered.substr(2 + extLen, 4);
    for (size_t i = 0; i < out.frame.payload.size(); ++i) out.frame.payload[i] ^= key[i % 4];
  }
  out.frame.consumed = total;
  return out;
}

std::string EncodeWsFrameHeader(uint8_t opcode, uint64_t payloadLen) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  if (payloadLen <= 125) {
    h.push_back(static_cast<char>(payloadLen));
  } else if (payloadLen <= 0xffff) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(payloadLen >> 8));
    h.push_back(static_cast<char>(payloadLen & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((payloadLen >> shift) & 0xff));
  }
  return h;
}

std::string EncodeWsFrame(uint8_t opcode, std::string_view payload) {
  std::string out = EncodeWsFrameHeader(opcode, payload.size());
  out.append(payload);
  return out;
}

}  // namespace tamsel
