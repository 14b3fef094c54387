/*
 * Checks how a stream address is taken from the bytes of a .tsp file and how refusals are worded.
 * A table of byte strings goes through ParseTspFile, which needs no file; ReadTspFile then runs on
 * real paths for a large file and for read failures. Both give a TspAddress, whose Ok() must agree
 * with whether its address is filled.
 */
#include <gtest/gtest.h>

#include <string>

#include "sources/TspFile.h"
#include "tests/support/TestEnv.h"

using brisklet::ParseTspFile;
using brisklet::ReadTspFile;
using namespace std::string_literals;

namespace {

// Filler without a NUL or a scheme, so a parse that began before offset 100 would give a wrong
// result.
const std::string kHeader(100, 'H');

// Right for ASCII input only: a zero byte after each character gives little-endian UTF-16, so "rt"
// becomes r, 0, t, 0.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// What each kind of .tsp file names: the address up to its NUL or the end
// of the file, or a refusal that says why.
TEST(TspFile, NamesTheAddressOrSaysWhyNot) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string address;  // empty: refused
    const char* why;      // part of the error
  };
  // The prefix has 14 characters, so 245 letters bring the address to 259, the longest accepted; a
  // later row adds one more and must be refused.
  const std::string longest = "rtsp://server/" + std::string(259 - 14, 'a');
  // The s suffix in the second row keeps the text behind its embedded NUL; a plain literal would
  // be cut there and the row would no longer test ignored bytes.
  const Case cases[] = {
      {"address to the end of the file", kHeader + "rtsp://10.0.0.1:554/stream2", "rtsp://10.0.0.1:554/stream2", ""},
      {"address ended by a NUL, the rest ignored", kHeader + "RTSP://host/rec\0junk"s + std::string(1000, 'x'),
       "RTSP://host/rec", ""},
      {"the longest address, then a NUL", kHeader + longest + '\0' + "more", longest, ""},
      {"the longest address to the end", kHeader + longest, longest, ""},
      {"bytes outside ASCII kept as they stand", kHeader + "rtsp://h/k\xE4n\xFF", "rtsp://h/k\xE4n\xFF", ""},
      {"empty", "", "", "is empty"},
      {"within the header", std::string(60, 'H'), "", "within its 100-byte header (60 bytes)"},
      {"the header alone", kHeader, "", "within its 100-byte header (100 bytes)"},
      {"a NUL right after the header", kHeader + '\0' + "rtsp://h/x", "", "no address"},
      {"an address one byte too long", kHeader + longest + "b", "", "longer than 259 bytes"},
      {"an address that does not end", kHeader + "rtsp://h/" + std::string(1 << 20, 'a'), "", "longer than 259"},
      {"UTF-16 text", kHeader + Utf16("rtsp://h/stream1"), "", "UTF-16"},
      {"UTF-16 with its byte order mark", kHeader + "\xFF\xFE" + Utf16("rtsp://h/s"), "", "UTF-16"},
      {"another scheme", kHeader + "file:///etc/passwd", "", "no rtsp:// address: \"file:///etc/passwd\""},
      {"the scheme alone", kHeader + "rtsp://", "", "no rtsp:// address"},
      {"control bytes shown escaped", kHeader + "\x1b[31mred", "", "\"\\x1B[31mred\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const brisklet::TspAddress got = ParseTspFile(c.bytes);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.Ok(), !c.address.empty());
    if (!c.address.empty()) continue;
    EXPECT_NE(got.error.find(c.why), std::string::npos) << got.error;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
    for (char ch : got.error) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << got.error;
  }
}

// The file is read only as far as its address can reach, and one that
// cannot be read says so.
TEST(TspFile, ReadsTheFileBoundedAndReportsWhatCannotBeRead) {
  testing_support::TempDir dir;
  const auto huge = dir / "huge.tsp";
  // The NUL ends the address early, so the 8 MiB behind it must not change the result.
  testing_support::WriteFile(huge, kHeader + "rtsp://h/stream1" + '\0' + std::string(8 << 20, 'x'));
  EXPECT_EQ(ReadTspFile(huge.string()).address, "rtsp://h/stream1");

  const brisklet::TspAddress missing = ReadTspFile((dir / "missing.tsp").string());
  EXPECT_NE(missing.error.find("cannot read the .tsp file: No such file"), std::string::npos) << missing.error;
  // A folder exists but cannot be read as a file; only the fixed start of the message is checked,
  // not the reason after it.
  const brisklet::TspAddress folder = ReadTspFile(dir.path().string());
  EXPECT_NE(folder.error.find("cannot read the .tsp file"), std::string::npos) << folder.error;
}

}  // namespace
