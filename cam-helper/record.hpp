#pragma once
// Recordings: one game packet per text line ("<" or ">", a time in milliseconds, the payload in
// hexadecimal). Opening a recording checks every line in one pass and keeps only an index of
// where each game frame's payload lies; a frame's bytes are read back when it is sent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "cam-helper/platform.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"

namespace varnok::cam {

inline constexpr char kInvalidRecordingLine[] = "invalid recording line";
inline constexpr char kInvalidRecordingTimestamp[] = "invalid recording timestamp";
inline constexpr char kInvalidFrameDirection[] = "invalid frame direction";
inline constexpr char kInvalidFramePayload[] = "invalid frame payload";
inline constexpr char kTooManyFrames[] = "recording has too many frames";
inline constexpr char kNoGameFrames[] = "recording contains no game frames";

// A line with its line end.
inline constexpr std::size_t kMaxRecordingLine = 131'072;
inline constexpr std::int64_t kMaxRecordingMillis = 31'536'000'000; // 365 days
inline constexpr std::size_t kMaxFramePayload = 24'590;             // bytes
inline constexpr std::size_t kMaxGameFrames = 2'000'000;

// One game frame ("<" line) of the index. A replay holds one per frame and nothing else, so
// the time and the digit count share one word.
class Frame {
public:
  Frame(std::int64_t millis, std::int64_t offset, int length)
      : offset_(offset), timeAndLength_(static_cast<std::uint64_t>(millis) << kLengthBits |
                                        static_cast<std::uint64_t>(length)) {}
  // The frame's time in milliseconds.
  std::int64_t Millis() const { return static_cast<std::int64_t>(timeAndLength_ >> kLengthBits); }
  // Byte offset in the file of the payload's first hexadecimal digit.
  std::int64_t Offset() const { return offset_; }
  // The number of hexadecimal digits of the payload (twice its byte count).
  int Length() const { return static_cast<int>(timeAndLength_ & kLengthMask); }

private:
  // 2 × 24,590 digits fit in 16 bits; 365 days of milliseconds in the 48 bits above them.
  static constexpr int kLengthBits = 16;
  static constexpr std::uint64_t kLengthMask = (std::uint64_t{1} << kLengthBits) - 1;
  std::int64_t offset_;
  std::uint64_t timeAndLength_;
};
static_assert(2 * kMaxFramePayload < (std::size_t{1} << 16));
static_assert(sizeof(Frame) == 16);

// An opened recording: the file stays open so that frames can be read back; it is closed with
// the record (or by close()).
struct Record {
  cam::File File;
  std::vector<Frame> Frames; // one per "<" line, in file order
  std::int64_t Duration = 0; // time of the last line, of either direction

  // One frame's packet body, read from the file at the frame's offset.
  Result<Bytes> payload(const Frame& frame) const;
  // The bodies of consecutive frames of the index, handed to `each` in order. Neighbouring
  // frames are read from the file together, a block of up to kPayloadBlock bytes at a time.
  // Stops at the first failure, of the file or of `each`.
  Result<> payloads(std::span<const Frame> frames,
                    const std::function<Result<>(std::span<const std::uint8_t>)>& each) const;
  static constexpr std::int64_t kPayloadBlock = 256 * 1024;
  void close() { File.close(); }
};

// Opens and checks the whole recording and indexes its game frames. The first failing check
// ends the call with its message; the file is then closed.
Result<Record> openRecord(const std::filesystem::path& path);

} // namespace varnok::cam
