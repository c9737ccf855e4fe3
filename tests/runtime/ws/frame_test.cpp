// The frame codec: lengths at every edge of their encodings, masked and
// unmasked frames, the size limit seen before any payload byte, and frames
// arriving a byte at a time.
#include "runtime/ws/frame.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

using Kind = WsFrameParse::Kind;

// A client frame built by hand: FIN and the opcode, the length in the form
// its size calls for (or the form asked for), the mask, the payload masked.
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool masked, int forceCode = 0) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const uint64_t n = payload.size();
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  const int code = forceCode ? forceCode : n <= 125 ? 0 : n <= 0xffff ? 126 : 127;
  if (code == 0) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (code == 126) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// A header announcing `len` bytes with the given length code, and nothing
// after it.
std::string HeaderOnly(int code, uint64_t len, bool masked) {
  std::string h;
  h.push_back(static_cast<char>(0x81));
  h.push_back(static_cast<char>((masked ? 0x80 : 0) | code));
  const int bytes = code == 126 ? 2 : 8;
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) h.push_back(static_cast<char>(len >> s));
  return h;
}

std::string Payload(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

TEST(WsFrameReader, ReadsEveryLengthFormMaskedAndUnmasked) {
  const std::vector<size_t> sizes = {0, 5, 125, 126, 65535, 65536, 1048576};
  for (size_t n : sizes) {
    for (bool masked : {false, true}) {
      const std::string payload = Payload(n);
      std::string bytes = ClientFrame(kWsOpText, payload, masked);
      const size_t frameSize = bytes.size();
      bytes += ClientFrame(kWsOpPing, "next", masked);  // the reader stops at its frame
      WsFrameParse p = ParseWsFrame(bytes);
      ASSERT_EQ(p.kind, Kind::Frame) << n << " masked " << masked;
      EXPECT_EQ(p.frame.opcode, kWsOpText);
      EXPECT_EQ(p.frame.consumed, frameSize);
      EXPECT_TRUE(p.frame.payload == payload) << n << " masked " << masked;
      WsFrameParse rest = ParseWsFrame(std::string_view(bytes).substr(p.frame.consumed));
      ASSERT_EQ(rest.kind, Kind::Frame);
      EXPECT_EQ(rest.frame.opcode, kWsOpPing);
      EXPECT_EQ(rest.frame.payload, "next");
    }
  }
}

// Lengths may come in a longer form than needed; the value is what counts.
TEST(WsFrameReader, AcceptsLengthsInALongerFormThanNeeded) {
  for (int code : {126, 127}) {
    WsFrameParse p = ParseWsFrame(ClientFrame(kWsOpBinary, "hello", true, code));
    ASSERT_EQ(p.kind, Kind::Frame) << code;
    EXPECT_EQ(p.frame.opcode, kWsOpBinary);
    EXPECT_EQ(p.frame.payload, "hello");
  }
}

TEST(WsFrameReader, RefusesAnOversizedLengthBeforeAnyPayload) {
  struct Case {
    int code;
    uint64_t len;
    Kind want;
  };
  const std::vector<Case> cases = {
      {127, 1048576, Kind::NeedMore},  // at the limit: waits for its payload
      {127, 1048577, Kind::TooLarge},
      {127, uint64_t{1} << 32, Kind::TooLarge},
      {127, uint64_t{1} << 63, Kind::TooLarge},  // top bit set
      {127, ~uint64_t{0}, Kind::TooLarge},
      {126, 65535, Kind::NeedMore},
  };
  for (const auto& c : cases) {
    for (bool masked : {false, true}) {
      // The header alone, the masking key not yet arrived either.
      WsFrameParse p = ParseWsFrame(HeaderOnly(c.code, c.len, masked));
      EXPECT_EQ(p.kind, c.want) << c.len << " masked " << masked;
      if (c.want == Kind::NeedMore) {
        EXPECT_EQ(p.needed, 2 + (c.code == 126 ? 2 : 8) + (masked ? 4 : 0) + c.len);
      }
    }
  }
}

TEST(WsFrameReader, OpcodeIsTheLowFourBitsWhateverTheOtherBits) {
  struct Case {
    unsigned char b0;
    uint8_t opcode;
  };
  const std::vector<Case> cases = {
      {0x81, kWsOpText}, {0x01, kWsOpText},  // FIN clear: a first fragment, read alone
      {0x80, kWsOpContinuation}, {0xf2, kWsOpBinary}, {0x83, 3}, {0x88, kWsOpClose}, {0x89, kWsOpPing},
      {0x8a, kWsOpPong}, {0xcf, 15},
  };
  for (const auto& c : cases) {
    std::string f = ClientFrame(0, "abc", true);
    f[0] = static_cast<char>(c.b0);
    WsFrameParse p = ParseWsFrame(f);
    ASSERT_EQ(p.kind, Kind::Frame);
    EXPECT_EQ(p.frame.opcode, c.opcode) << int(c.b0);
    EXPECT_EQ(p.frame.payload, "abc");
  }
}

// Every prefix of a frame asks for more, and never for more than the frame;
// once the length is in, it asks for exactly the frame's size.
TEST(WsFrameReader, EveryPrefixNeedsMore) {
  const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 1048576};
  for (size_t n : sizes) {
    for (bool masked : {false, true}) {
      const std::string frame = ClientFrame(kWsOpText, Payload(n), masked);
      const size_t lengthKnownAt = 2 + (n <= 125 ? 0 : n <= 0xffff ? 2 : 8);
      size_t faults = 0;
      for (size_t k = 0; k < frame.size(); ++k) {
        WsFrameParse p = ParseWsFrame(std::string_view(frame).substr(0, k));
        const bool ok = p.kind == Kind::NeedMore && p.needed > k && p.needed <= frame.size() &&
                        (k < lengthKnownAt || p.needed == frame.size());
        if (!ok && ++faults <= 3) ADD_FAILURE() << "size " << n << " masked " << masked << " prefix " << k;
      }
      EXPECT_EQ(faults, 0u);
      EXPECT_EQ(ParseWsFrame(frame).kind, Kind::Frame);
    }
  }
}

TEST(WsFrameWriter, ChoosesTheLengthFormAtEachEdge) {
  struct Case {
    size_t len;
    std::string header;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {1048577, std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeWsFrameHeader(kWsOpText, c.len), c.header) << c.len;
    const std::string payload = Payload(c.len);
    const std::string frame = EncodeWsFrame(kWsOpText, payload);
    EXPECT_EQ(frame.size(), c.header.size() + c.len);
    EXPECT_EQ(frame.compare(0, c.header.size(), c.header), 0) << c.len;
    EXPECT_TRUE(frame.compare(c.header.size(), std::string::npos, payload) == 0) << c.len;
  }
  EXPECT_EQ(EncodeWsFrame(kWsOpPong, "abc"), "\x8a\x03"
                                             "abc");
  EXPECT_EQ(EncodeWsFrame(kWsOpClose, ""), std::string("\x88\x00", 2));
}

// What the writer frames, the reader reads back (up to the reader's limit).
TEST(WsFrameWriter, ReaderReadsWhatTheWriterWrites) {
  for (size_t n : {0, 125, 126, 65535, 65536, 1048576}) {
    const std::string payload = Payload(n);
    const std::string frame = EncodeWsFrame(kWsOpBinary, payload);
    WsFrameParse p = ParseWsFrame(frame);
    ASSERT_EQ(p.kind, Kind::Frame) << n;
    EXPECT_EQ(p.frame.opcode, kWsOpBinary);
    EXPECT_EQ(p.frame.consumed, frame.size());
    EXPECT_TRUE(p.frame.payload == payload) << n;
  }
}

}  // namespace
}  // namespace tamsel
