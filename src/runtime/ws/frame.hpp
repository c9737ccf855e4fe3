// The WebSocket frame codec of the stream gateway: the part of RFC 6455 the
// gateway reads and writes, with no socket in sight. The reader works over
// whatever bytes the connection has buffered so far and says either how many
// more it needs, or what the first frame is and how many bytes it took, or
// that the frame is refused. The writer frames one whole message.
//
// Reading: the final-fragment and reserved bits are not examined; masked and
// unmasked frames are both accepted (a masked payload comes back unmasked);
// fragments are not reassembled (a continuation is just opcode 0). A payload
// longer than kWsMaxPayload is refused as soon as its length is known, before
// any of its bytes has arrived.
//
// Writing: the final-fragment bit is always set, the payload never masked,
// the length in 7 bits, or 126 and 2 bytes, or 127 and 8 bytes (big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

inline constexpr uint8_t kWsOpContinuation = 0;
inline constexpr uint8_t kWsOpText = 1;
inline constexpr uint8_t kWsOpBinary = 2;
inline constexpr uint8_t kWsOpClose = 8;
inline constexpr uint8_t kWsOpPing = 9;
inline constexpr uint8_t kWsOpPong = 10;

// The longest payload the reader accepts: 1 MiB.
inline constexpr uint64_t kWsMaxPayload = uint64_t{1} << 20;

// The reader's refusal, and the only error it has.
inline constexpr std::string_view kWsFrameTooLarge = "frame too large";

struct WsFrame {
  uint8_t opcode = 0;    // the low 4 bits of the first byte
  std::string payload;   // unmasked
  size_t consumed = 0;   // header and payload bytes the frame took
};

struct WsFrameParse {
  enum class Kind {
    NeedMore,  // the buffered bytes do not hold a whole frame yet
    Frame,     // `frame` is the first frame of the buffer
    TooLarge,  // the frame announces more than kWsMaxPayload bytes
  };
  Kind kind = Kind::NeedMore;
  // NeedMore: the buffer must grow to at least this many bytes in all before
  // the frame can be read. Once the frame's length is known this is exactly
  // the frame's size (header and payload); before that, the bytes needed to
  // learn it.
  size_t needed = 0;
  WsFrame frame;  // Frame only
};

// Reads the first frame of `buffered`. Never reads past the frame, and never
// looks at the payload of a frame it refuses.
WsFrameParse ParseWsFrame(std::string_view buffered);

// The header of a frame carrying `payloadLen` bytes, for a writer that sends
// the payload from where it already lies.
std::string EncodeWsFrameHeader(uint8_t opcode, uint64_t payloadLen);

// A whole frame: header, then payload.
std::string EncodeWsFrame(uint8_t opcode, std::string_view payload);

}  // namespace tamsel
