/*
 * Turns channel messages into bytes and back. A frame is a version byte, a kind byte, two zero
 * bytes and a four-byte big-endian payload length, followed by the payload. ChannelReader gathers
 * received bytes through Append, and Next takes one complete message at a time off the front. The
 * first fault stays in fault_, and from then on the reader reports it and accepts no more input.
 */
#include "service/daemon/channel_message.h"

#include <utility>

namespace {

// Highest byte first: 0x0102 in two bytes is 01 02. Bits above the requested width are dropped.
void PutBigEndian(std::string* out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint32_t GetBigEndian(std::string_view in, std::size_t offset, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already read.
    // The caller makes sure the range lies inside `in`.
    value = (value << 8) | static_cast<unsigned char>(in[offset + i]);
  }
  return value;
}

bool IsKnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(MessageKind::kWake) &&
         kind <= static_cast<std::uint8_t>(MessageKind::kReceived);
}

// Checks a header; empty when it is sound.
std::string HeaderFault(std::string_view header) {
  const auto version = static_cast<std::uint8_t>(header[0]);
  if (version != kChannelVersion) return "unsupported version " + std::to_string(version);
  const auto kind = static_cast<std::uint8_t>(header[1]);
  if (!IsKnownKind(kind)) return "unknown message kind " + std::to_string(kind);
  if (header[2] != 0 || header[3] != 0) return "reserved header bytes not zero";
  const std::uint32_t length = GetBigEndian(header, 4, 4);
  // Tested on the header alone, so an oversized message is refused before its payload is waited
  // for.
  if (length > kMaxPayloadBytes) return "payload of " + std::to_string(length) + " bytes";
  return {};
}

// Reads the payload of a message of `kind`; empty when it is sound.
std::string ParsePayload(MessageKind kind, std::string_view payload, ChannelMessage* message) {
  message->kind = kind;
  if (kind != MessageKind::kCredentials) {
    return payload.empty() ? std::string() : "payload on a message that takes none";
  }
  // A size equal to the fixed part is refused too, since it leaves an empty URL. The test also
  // covers the fixed offsets read below, up to byte 19.
  if (payload.size() <= kCredentialsFixedBytes) return "credentials without a URL";
  message->job.Data1 = GetBigEndian(payload, 0, 4);
  message->job.Data2 = static_cast<std::uint16_t>(GetBigEndian(payload, 4, 2));
  message->job.Data3 = static_cast<std::uint16_t>(GetBigEndian(payload, 6, 2));
  // Data4 is a plain byte array and has no byte order to convert, unlike the three fields before
  // it.
  for (int i = 0; i < 8; ++i) message->job.Data4[i] = static_cast<std::uint8_t>(payload[8 + i]);
  message->file_index = GetBigEndian(payload, 16, 4);
  const std::string_view url = payload.substr(kCredentialsFixedBytes);
  if (url.find('\0') != std::string_view::npos) return "credentials with a NUL in the URL";
  message->url.assign(url);
  return {};
}

std::string Frame(MessageKind kind, std::string_view payload) {
  std::string bytes;
  bytes.reserve(kMessageHeaderBytes + payload.size());
  bytes.push_back(static_cast<char>(kChannelVersion));
  bytes.push_back(static_cast<char>(kind));
  PutBigEndian(&bytes, 0, 2);
  PutBigEndian(&bytes, payload.size(), 4);
  bytes += payload;
  return bytes;
}

}  // namespace

std::string EncodeMessage(MessageKind kind) { return Frame(kind, {}); }

bool CanCarryCredentials(std::string_view url) {
  return !url.empty() && url.size() <= kMaxRemoteUrlBytes &&
         url.find('\0') == std::string_view::npos;
}

// The URL must already satisfy CanCarryCredentials, which is not tested again here; ParsePayload
// refuses an empty URL or one containing NUL.
std::string EncodeCredentials(const GUID& job, std::uint32_t file_index, std::string_view url) {
  std::string payload;
  PutBigEndian(&payload, job.Data1, 4);
  PutBigEndian(&payload, job.Data2, 2);
  PutBigEndian(&payload, job.Data3, 2);
  payload.append(reinterpret_cast<const char*>(job.Data4), 8);
  PutBigEndian(&payload, file_index, 4);
  payload += url;
  return Frame(MessageKind::kCredentials, payload);
}

void ChannelReader::Append(std::string_view bytes) {
  // After a fault new bytes are dropped, so the buffer cannot grow.
  if (fault_.empty()) buffer_.append(bytes);
}

ChannelReader::Status ChannelReader::Next(ChannelMessage* message, std::string* fault) {
  *message = ChannelMessage();
  fault->clear();
  if (fault_.empty() && buffer_.size() >= kMessageHeaderBytes) {
    fault_ = HeaderFault(std::string_view(buffer_).substr(0, kMessageHeaderBytes));
    if (fault_.empty()) {
      const std::size_t length = GetBigEndian(buffer_, 4, 4);
      // Nothing is consumed yet; the header is checked again on the next call, once more bytes
      // have arrived.
      if (buffer_.size() < kMessageHeaderBytes + length) return Status::kNeedMore;
      const auto kind = static_cast<MessageKind>(buffer_[1]);
      fault_ = ParsePayload(kind, std::string_view(buffer_).substr(kMessageHeaderBytes, length),
                            message);
      if (fault_.empty()) {
        // Erasing is possible because ParsePayload copied the URL out of the buffer. Bytes of
        // following messages stay, so the caller repeats Next until it returns kNeedMore.
        buffer_.erase(0, kMessageHeaderBytes + length);
        return Status::kMessage;
      }
      *message = ChannelMessage();
    }
  }
  if (fault_.empty()) return Status::kNeedMore;
  // Nothing after a fault can be trusted to start a message.
  buffer_.clear();
  *fault = fault_;
  return Status::kMalformed;
}

bool ChannelReader::Finish(std::string* fault) {
  fault->clear();
  // Any bytes left count as a cut message, so whole messages must first be drained with Next.
  if (fault_.empty() && !buffer_.empty()) {
    fault_ = "connection ended inside a message (" + std::to_string(buffer_.size()) + " bytes)";
    buffer_.clear();
  }
  *fault = fault_;
  return fault_.empty();
}
