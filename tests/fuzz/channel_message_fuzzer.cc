// The service's reader of its socket's messages on any byte stream, cut into pieces at any
// points (the first byte of an input picks the cuts): the messages found do not depend on the
// cuts, each is one the channel can carry, written again it gives the very bytes it was read
// from, and once the stream has failed it stays failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/channel/channel_message.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

struct Reading {
  std::string encoded;  // every message found, encoded again
  std::vector<std::string> faults;
  bool finished_cleanly = false;
};

std::string Encode(const ChannelMessage& message) {
  if (message.kind == MessageKind::kCredentials) {
    FUZZ_REQUIRE(CanCarryCredentials(message.url.view()) && message.proxy_variable.empty() &&
                 message.proxy_value.empty());
    return EncodeCredentials(message.job, message.file_index, message.url.view());
  }
  if (message.kind == MessageKind::kProxyLogin) {
    FUZZ_REQUIRE(CanCarryProxyLogin(message.proxy_variable, message.proxy_value.view()) &&
                 message.url.empty() && message.file_index == 0);
    return EncodeProxyLogin(message.job, message.proxy_variable, message.proxy_value.view());
  }
  FUZZ_REQUIRE(message.url.empty() && message.file_index == 0 && message.proxy_variable.empty() &&
               message.proxy_value.empty());
  return EncodeMessage(message.kind);
}

void Drain(ChannelReader* reader, Reading* reading) {
  for (;;) {
    ChannelMessage message;
    std::string fault;
    const ChannelReader::Status status = reader->Next(&message, &fault);
    if (status == ChannelReader::Status::kNeedMore) {
      FUZZ_REQUIRE(fault.empty());
      return;
    }
    if (status == ChannelReader::Status::kMalformed) {
      FUZZ_REQUIRE(!fault.empty() && message.url.empty());
      reading->faults.push_back(fault);
      return;
    }
    FUZZ_REQUIRE(fault.empty());
    reading->encoded += Encode(message);
  }
}

// Feeds `stream` in pieces of the sizes `cuts` gives in turn (0 for all at once).
Reading Read(std::string_view stream, std::uint8_t cuts) {
  Reading reading;
  ChannelReader reader;
  std::uint32_t state = cuts;
  // A connection is closed at its first fault.
  while (!stream.empty() && reading.faults.empty()) {
    std::size_t piece = stream.size();
    if (cuts != 0) {
      state = state * 1103515245u + 12345u;
      piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 37);
    }
    reader.Append(stream.substr(0, piece));
    stream.remove_prefix(piece);
    Drain(&reader, &reading);
  }
  std::string fault;
  reading.finished_cleanly = reader.Finish(&fault);
  FUZZ_REQUIRE(reading.finished_cleanly == fault.empty());
  // A failed stream gives nothing more, whatever comes after.
  if (!reading.faults.empty()) {
    reader.Append(EncodeMessage(MessageKind::kWake));
    ChannelMessage message;
    FUZZ_REQUIRE(reader.Next(&message, &fault) == ChannelReader::Status::kMalformed);
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t cuts = input.Byte();
  const std::string_view stream = input.Rest();

  const Reading whole = Read(stream, 0);
  const Reading pieces = Read(stream, cuts);
  FUZZ_REQUIRE(whole.encoded == pieces.encoded);
  FUZZ_REQUIRE(whole.faults.size() <= 1 && whole.faults == pieces.faults);
  FUZZ_REQUIRE(whole.finished_cleanly == pieces.finished_cleanly);
  // What was read is where the stream began, byte for byte: nothing skipped, nothing added.
  FUZZ_REQUIRE(stream.substr(0, whole.encoded.size()) == whole.encoded);
  if (whole.finished_cleanly) FUZZ_REQUIRE(whole.encoded == stream);
  return 0;
}
