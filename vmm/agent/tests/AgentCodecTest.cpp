/*
 * Pins the wire format between host and guest agent at two layers: AgentFramer cuts a byte stream
 * into payloads, and AgentCodec turns payloads into AgentMessage values and back. Framing tests
 * push bytes in chosen pieces and check the payloads returned together with bufferedCount. Table
 * tests fix the decoding defaults and the exact JSON text. The last test joins both layers with
 * Python: the output of one script is framed, decoded and re-encoded into a file that a second
 * script reads. It needs python3 and the KELTO_TEST_DIR and KELTO_BINARY_DIR macros.
 */
#include "vmm/agent/AgentCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace davoz {
namespace {

using M = AgentMessage;

// Copies byte for byte, so invalid UTF-8 reaches the codec unchanged. A C string converted on the
// way in still ends at its first NUL.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
M decode(const std::string& json) { return AgentCodec::decodeJSON(bytes(json)); }
std::string encode(const M& m) { return text(AgentCodec::encodeJSON(m)); }

// Runs the command through the shell and returns its standard output; standard error is not
// captured. The pipe is read to its end before pclose, because closing it early could lose output
// and end the child with SIGPIPE. A non-zero exit status is a non-fatal failure, so the caller
// still gets the text.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  // fread returns 0 at end of output. Appending with an explicit count matters, since framed
  // streams contain zero bytes in their length fields.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(AgentFramer, LengthAndPayloadArrivingByteByByteYieldOnePayloadAtTheEnd) {
  AgentFramer f;
  auto frame = AgentCodec::framePayload(bytes("{\"type\":\"ping\"}"));
  // The payload is 15 bytes and the frame 19, so the first 18 pushes (4 length bytes and 14
  // payload bytes) return nothing and the 19th completes it.
  for (size_t i = 0; i + 1 < frame.size(); ++i)
    EXPECT_TRUE(f.push(std::span(&frame[i], 1)).empty()) << i;
  auto out = f.push(std::span(&frame.back(), 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "{\"type\":\"ping\"}");
  EXPECT_EQ(f.bufferedCount(), 0u);
}

TEST(AgentFramer, TwoFramesAndAHalfKeepTheHalf) {
  AgentFramer f;
  auto a = AgentCodec::framePayload(bytes("aa"));
  auto b = AgentCodec::framePayload(bytes(""));
  auto c = AgentCodec::framePayload(bytes("cccc"));
  // The frames are 6, 4 and 8 bytes long. The push carries the first two whole plus 6 bytes of the
  // third, its length field and "cc", so 10 bytes are consumed and 6 stay buffered.
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.begin() + 6);
  auto out = f.push(all);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]), "aa");
  EXPECT_TRUE(out[1].empty());  // a zero-length frame is a legal, empty payload
  EXPECT_EQ(f.bufferedCount(), 6u);
  // The last 2 bytes finish the held frame, which shows that the framer resumes in the middle of a
  // payload.
  out = f.push(std::span(c).subspan(6));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "cccc");
}

TEST(AgentFramer, MaximumLengthIsAcceptedOneMoreIsRefusedAndEmptiesTheBuffer) {
  AgentFramer f;
  std::vector<uint8_t> header = {0x00, 0x00, 0x00, 0x01};  // exactly 0x1000000
  // Sending the length alone avoids building a 16 MiB payload: acceptance shows as no exception
  // and 4 bytes still held.
  EXPECT_TRUE(f.push(header).empty());
  EXPECT_EQ(f.bufferedCount(), 4u);
  // Without the reset, the bytes pushed next would count as payload of the announced 16 MiB frame.
  f.reset();
  // A valid frame followed by an oversize length in the same push: the push throws and the
  // valid frame of that push is lost with the rest.
  auto ok = AgentCodec::framePayload(bytes("{}"));
  // Read little-endian, these bytes are 1 + 0x1000000 = 16777217, one above the limit.
  ok.insert(ok.end(), {0x01, 0x00, 0x00, 0x01});
  try {
    f.push(ok);
    FAIL() << "expected frameTooLarge";
  } catch (const AgentProtocolError& e) {
    EXPECT_EQ(e, AgentProtocolError::frameTooLarge(16777217));
    EXPECT_EQ(e.rendering(), "frameTooLarge(16777217)");
  }
  EXPECT_EQ(f.bufferedCount(), 0u);
  // Usable at once: the next byte starts a new length field.
  auto next = f.push(AgentCodec::framePayload(bytes("x")));
  ASSERT_EQ(next.size(), 1u);
}

TEST(AgentFramer, LimitBoundsEveryLengthIncludingZero) {
  struct Case {
    // Signed on purpose of the -1 row: it refuses even an empty payload. Compared as unsigned, -1
    // would become the largest value and let every length through.
    int64_t maxFrame;
    size_t payload;
    bool accepted;
  } cases[] = {{0, 0, true}, {0, 1, false}, {5, 5, true}, {5, 6, false}, {-1, 0, false}};
  for (const auto& c : cases) {
    AgentFramer f(c.maxFrame);
    auto frame = AgentCodec::framePayload(std::vector<uint8_t>(c.payload, 'x'));
    // Both outcomes check c.accepted, so a row fails when push throws unexpectedly and also when
    // it returns where it had to throw.
    try {
      auto out = f.push(frame);
      EXPECT_TRUE(c.accepted) << c.maxFrame << " " << c.payload;
      EXPECT_EQ(out.size(), 1u) << c.maxFrame << " " << c.payload;
    } catch (const AgentProtocolError& e) {
      EXPECT_FALSE(c.accepted) << c.maxFrame << " " << c.payload;
      EXPECT_EQ(e, AgentProtocolError::frameTooLarge(c.payload));
      EXPECT_EQ(f.bufferedCount(), 0u);
    }
  }
}

TEST(AgentFramer, ManySmallFramesInOneBlockAllArrive) {
  std::vector<uint8_t> block;
  for (int i = 0; i < 20000; ++i) {
    auto f = AgentCodec::frame(M{M::Ping{i}});
    block.insert(block.end(), f.begin(), f.end());
  }
  AgentFramer f;
  // One push has to keep cutting until the block is used up. The payload at index 19999 must be
  // Ping 19999, so a lost or reordered frame near the end would show.
  auto out = f.push(block);
  ASSERT_EQ(out.size(), 20000u);
  EXPECT_EQ(AgentCodec::decodeJSON(out[19999]), (M{M::Ping{19999}}));
}

TEST(AgentCodec, FrameStartsWithLittleEndianLength) {
  auto f = AgentCodec::framePayload(bytes("abc"));
  // The length counts the payload alone, not its own 4 bytes: "abc" gives 3, low byte first.
  EXPECT_EQ(f, (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(AgentCodec, PayloadErrors) {
  // The split between the kinds: text that does not parse, is not valid UTF-8 or is not an object,
  // such as 42, is invalidJSON. An object whose type is absent or not a string is missingType.
  struct Case {
    const char* payload;
    AgentProtocolError::Kind kind;
  } cases[] = {
      {"[1,2]", AgentProtocolError::Kind::invalidJSON},
      {"", AgentProtocolError::Kind::invalidJSON},
      {"42", AgentProtocolError::Kind::invalidJSON},
      {"{\"type\":\"hel", AgentProtocolError::Kind::invalidJSON},
      {"{\"type\":\"\xff\"}", AgentProtocolError::Kind::invalidJSON},
      {"{}", AgentProtocolError::Kind::missingType},
      {"{\"type\":5}", AgentProtocolError::Kind::missingType},
  };
  for (const auto& c : cases) {
    try {
      decode(c.payload);
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would return from the
      // test.
      ADD_FAILURE() << c.payload;
    } catch (const AgentProtocolError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.payload;
    }
  }
}

TEST(AgentCatalogue, DecodingDefaults) {
  // A member of the wrong JSON type reads as if it were absent and does not fail the message:
  // "dpi":"96" leaves dpi empty. Numbers and booleans convert to each other, so width true is 1
  // and visible 0 is false. Fractions are cut, 2.9 to 2, and 1e300 is out of range and gives 0.
  struct Case {
    // Lists differ in strictness: a cursor's frames ["a",1,"b"] are dropped as a whole, while a
    // clipboard's files skip the 1 and keep "a" and "b".
    const char* json;
    // Unknown keeps the type text for names that do not match exactly, such as "Hello", and for an
    // exec without usable contents. In monitors, the optional rectangle depends on pw: px, py and
    // ph alone do not create it.
    M expected;
  } cases[] = {
      {R"({"type":"hello"})", M{M::Hello{0, std::nullopt}}},
      {R"({"type":"Hello"})", M{M::Unknown{"Hello"}}},
      {R"({"type":"display","dpi":"96"})", M{M::Display{0, 0, std::nullopt}}},
      {R"({"type":"display","width":true,"height":2.9,"dpi":144})", M{M::Display{1, 2, 144}}},
      {R"({"type":"display","width":1e300,"height":-1e300})", M{M::Display{0, 0, std::nullopt}}},
      {R"({"type":"cursor","frames":["a",1,"b"],"hotX":3})",
       M{M::Cursor{true, std::nullopt, 3, 0, std::nullopt, std::nullopt, std::nullopt}}},
      {R"({"type":"cursor","visible":0,"frames":["a","b"]})",
       M{M::Cursor{false, std::nullopt, 0, 0, std::nullopt, std::vector<std::string>{"a", "b"},
                   std::nullopt}}},
      {R"({"type":"clipboard","files":["a",1,"b"]})",
       M{M::Clipboard{std::nullopt, std::nullopt, std::vector<std::string>{"a", "b"}}}},
      {R"({"type":"clipboard","files":"a"})", M{M::Clipboard{}}},
      {R"({"type":"share-profile"})", M{M::ShareProfile{false, "Home", {}}}},
      {R"({"type":"share-profile","enabled":1,"share":"Ev","folders":["Masaüstü",2]})",
       M{M::ShareProfile{true, "Ev", {"Masaüstü"}}}},
      {R"({"type":"monitors","px":1,"py":2,"ph":3,"count":2})",
       M{M::Monitors{{}, {}, std::nullopt, 2, std::nullopt}}},
      {R"({"type":"monitors","vw":1920,"width":800,"pw":1024,"adapter":"Kelto"})",
       M{M::Monitors{{0, 0, 1920, 0}, {0, 0, 800, 0}, GuestRect{0, 0, 1024, 0}, 0, "Kelto"}}},
      {R"({"type":"monitors","pw":true,"px":2})",
       M{M::Monitors{{}, {}, GuestRect{2, 0, 1, 0}, 0, std::nullopt}}},
      {R"({"type":"monitors","pw":"1024"})", M{M::Monitors{{}, {}, std::nullopt, 0, std::nullopt}}},
      {R"({"type":"exec"})", M{M::Unknown{"exec"}}},
      {R"({"type":"time-sync","unixMs":1700000000123,"rtcUtc":1})",
       M{M::TimeSync{1700000000123, std::nullopt, std::nullopt, true}}},
      {R"({"type":"apps-request"})", M{M::AppsRequest{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.json), c.expected) << c.json;
}

TEST(AgentCatalogue, EncodingIsCompactWithKeysAscendingAndAbsentMembersLeftOut) {
  // The text is compared exactly, so key order and the lack of spaces are part of what is fixed.
  // Empty optionals write no key at all: Display without dpi has three keys, and the four {}
  // members of GuestExecRequest leave no trace.
  struct Case {
    M message;
    const char* json;
  } cases[] = {
      {M{M::Hello{5, "pivla"}}, R"({"agent":"pivla","type":"hello","version":5})"},
      {M{M::Unknown{"weird"}}, R"({"type":"weird"})"},
      {M{M::AppsRequest{}}, R"({"type":"apps-request"})"},
      {M{M::Display{1280, 800, std::nullopt}}, R"({"height":800,"type":"display","width":1280})"},
      {M{M::Monitors{{1, 2, 3, 4}, {5, 6, 7, 8}, std::nullopt, 1, std::nullopt}},
       R"({"count":1,"height":8,"type":"monitors","vh":4,"vw":3,"vx":1,"vy":2,"width":7,"x":5,"y":6})"},
      {M{M::Clipboard{"ş", std::nullopt, std::nullopt}}, R"({"text":"ş","type":"clipboard"})"},
      {M{M::GuestExec{GuestExecMessage{GuestExecRequest{7, "cmd", {}, {}, {}, {}}}}},
       R"({"command":"cmd","id":7,"type":"exec"})"},
      // A string that is not UTF-8 cannot be serialised: the payload falls back to "{}".
      {M{M::Clipboard{std::string("\xff\xfe"), std::nullopt, std::nullopt}}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.message), c.json);
}

TEST(AgentCatalogue, PythonWrittenStreamDecodesToTheExpectedMessages) {
  std::string stream = runCommand(std::string("python3 ") + KELTO_TEST_DIR +
                                  "/fixtures/make_stream.py");
  ASSERT_FALSE(stream.empty());
  // Feed it in uneven pieces so frames split at every possible place.
  AgentFramer f;
  std::vector<std::vector<uint8_t>> payloads;
  bool refused = false;
  size_t pos = 0, step = 1;
  while (pos < stream.size()) {
    // Cuts the last piece to what is left, so the span never runs past the stream.
    size_t n = std::min(step, stream.size() - pos);
    try {
      for (auto& p : f.push(std::span(reinterpret_cast<const uint8_t*>(stream.data()) + pos, n)))
        payloads.push_back(std::move(p));
    } catch (const AgentProtocolError& e) {
      EXPECT_EQ(e.rendering(), "frameTooLarge(16777217)");
      refused = true;
    }
    // Advances after a refusal as well. Feeding the same piece again would put bytes already
    // dropped into a fresh length field.
    pos += n;
    // Piece sizes run 1 to 7 and start over, since 7 % 7 + 1 is 1. The step never becomes 0, which
    // would stall the loop.
    step = step % 7 + 1;
  }
  EXPECT_TRUE(refused);
  // Fatal, because the checks below index up to decoded[10].
  ASSERT_EQ(payloads.size(), 11u);
  // An empty entry stands for a payload that failed to decode, which keeps the indices in step
  // with the stream.
  std::vector<std::optional<M>> decoded;
  for (const auto& p : payloads) {
    try {
      decoded.push_back(AgentCodec::decodeJSON(p));
    } catch (const AgentProtocolError&) {
      decoded.push_back(std::nullopt);
    }
  }
  EXPECT_EQ(decoded[0], (M{M::Hello{4, "kelto-agent"}}));
  EXPECT_EQ(decoded[1], std::nullopt);
  EXPECT_EQ(decoded[2], std::nullopt);
  EXPECT_EQ(decoded[3], (M{M::Ping{7}}));
  EXPECT_EQ(decoded[4], (M{M::Ping{7}}));
  EXPECT_EQ(decoded[5], (M{M::Unknown{"exec"}}));
  EXPECT_EQ(decoded[6], (M{M::GuestExec{GuestExecMessage{GuestExecRequest{7, "cmd", {}, {}, {}, {}}}}}));
  // A display width of 10^16 is kept, whereas a window list's seq already reads as 0 at 9.1e15.
  EXPECT_EQ(decoded[7], (M{M::Display{10000000000000000, 0, std::nullopt}}));
  EXPECT_EQ(decoded[8], (M{M::GameRun{GameRunMessage{GameRunMessage::Status{
                           0, GameRunState::started, std::nullopt, std::nullopt, ""}}}}));
  EXPECT_EQ(decoded[9], (M{M::Clipboard{"merhaba dünya", std::nullopt,
                                        std::vector<std::string>{"Home/a.txt", "Home/b"}}}));
  EXPECT_EQ(decoded[10], (M{M::Unknown{"no-such-type"}}));

  // Every decoded message re-encodes to compact JSON with sorted keys that Python reads back
  // unchanged.
  std::string path = std::string(KELTO_BINARY_DIR) + "/agent-reencoded.bin";
  std::ofstream out(path, std::ios::binary);
  for (const auto& d : decoded)
    if (d) {
      auto framed = AgentCodec::frame(*d);
      out.write(reinterpret_cast<const char*>(framed.data()), std::streamsize(framed.size()));
      EXPECT_EQ(decode(encode(*d)), *d);
    }
  // Must come before the check: the script opens the file by path and would miss bytes still in
  // the stream's buffer.
  out.close();
  // Of the 11 payloads, entries 1 and 2 did not decode and were not written, which leaves 9.
  EXPECT_EQ(runCommand(std::string("python3 ") + KELTO_TEST_DIR + "/fixtures/check_encoding.py " +
                       path),
            "9\n");
}

}  // namespace
}  // namespace davoz
